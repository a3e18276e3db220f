// Reading a shared object's dynamic symbols and needed libraries with the
// toolchain's nm and readelf, for the packaging tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <sstream>
#include <string>
#include <vector>

namespace kel_test {

struct dynamic_symbol {
	std::string name;       // as linked (mangled), without a version
	std::string version;    // "GLIBC_2.14" for "memcpy@GLIBC_2.14", else empty
	std::string demangled;  // "new_vnode(int, long, void*)"
	std::string base_name;  // "new_vnode", "platform::vdprintf"
	char type;              // nm's letter
	bool defined;
	bool weak;              // an undefined weak reference
};

inline std::string demangle(const std::string& name)
{
	int status = 0;
	char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
	if (status != 0 || text == nullptr)
		return name;
	std::string result = text;
	free(text);
	return result;
}

// Runs `command` and collects its standard output; false with a reason when
// it cannot be run or fails.
inline bool run_command(const std::string& command, std::string* output, std::string* error)
{
	FILE* pipe = popen(command.c_str(), "r");
	if (pipe == nullptr) {
		*error = "cannot run " + command;
		return false;
	}
	char buffer[4096];
	size_t count;
	output->clear();
	while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
		output->append(buffer, count);
	int status = pclose(pipe);
	if (status != 0) {
		*error = command + " failed with status " + std::to_string(status);
		return false;
	}
	return true;
}

inline std::string quoted(const char* path)
{
	return std::string("'") + path + "'";
}

// Parses one line of `nm -D`: "ADDRESS TYPE NAME" or "TYPE NAME".
inline bool parse_nm_line(const std::string& line, dynamic_symbol* symbol)
{
	std::istringstream fields(line);
	std::vector<std::string> parts;
	std::string part;
	while (fields >> part)
		parts.push_back(part);
	if (parts.size() != 2 && parts.size() != 3)
		return false;
	const std::string& type = parts[parts.size() - 2];
	const std::string& full = parts.back();
	if (type.size() != 1)
		return false;

	symbol->type = type[0];
	symbol->defined = strchr("Uwv", symbol->type) == nullptr;
	symbol->weak = !symbol->defined && symbol->type != 'U';
	size_t at = full.find('@');
	symbol->name = full.substr(0, at);
	symbol->version.clear();
	if (at != std::string::npos)
		symbol->version = full.substr(full.find_first_not_of('@', at));
	symbol->demangled = demangle(symbol->name);
	symbol->base_name = symbol->demangled.substr(0, symbol->demangled.find('('));
	return true;
}

inline bool read_dynamic_symbols(const char* path, std::vector<dynamic_symbol>* symbols,
	std::string* error)
{
	std::string output;
	if (!run_command(std::string(NM_PATH) + " -D " + quoted(path), &output, error))
		return false;
	symbols->clear();
	std::istringstream lines(output);
	std::string line;
	while (std::getline(lines, line)) {
		dynamic_symbol symbol;
		if (parse_nm_line(line, &symbol))
			symbols->push_back(symbol);
	}
	return true;
}

// The linked name of the defined symbol whose base name is `base`, or "".
inline std::string mangled_name_of(const std::vector<dynamic_symbol>& symbols,
	const std::string& base)
{
	for (const dynamic_symbol& symbol : symbols) {
		if (symbol.defined && symbol.base_name == base)
			return symbol.name;
	}
	return "";
}

// The paths of the libraries the dynamic loader would bind `path` to, as
// ldd resolves its NEEDED entries.
inline bool read_resolved_libraries(const char* path, std::vector<std::string>* libraries,
	std::string* error)
{
	std::string output;
	if (!run_command("ldd " + quoted(path), &output, error))
		return false;
	libraries->clear();
	std::istringstream lines(output);
	std::string line;
	while (std::getline(lines, line)) {
		size_t arrow = line.find("=> /");
		if (arrow == std::string::npos)
			continue;
		size_t start = arrow + 3;
		libraries->push_back(line.substr(start, line.find(" (", start) - start));
	}
	return true;
}

// The NEEDED entries of the object's dynamic section.
inline bool read_needed_libraries(const char* path, std::vector<std::string>* needed,
	std::string* error)
{
	std::string output;
	if (!run_command(std::string(READELF_PATH) + " -d " + quoted(path), &output, error))
		return false;
	needed->clear();
	std::istringstream lines(output);
	std::string line;
	while (std::getline(lines, line)) {
		if (line.find("(NEEDED)") == std::string::npos)
			continue;
		size_t open = line.find('[');
		size_t close = line.find(']', open);
		if (open != std::string::npos && close != std::string::npos)
			needed->push_back(line.substr(open + 1, close - open - 1));
	}
	return true;
}

}  // namespace kel_test
