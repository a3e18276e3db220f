// Running the project's programs (mkkelfs, kel_shell, kelfs_host) from a
// test: a command line through the shell, its output kept in files of a
// scratch directory and read back.
#pragma once

#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace kel_test {

struct run_result {
	int exit_code;  // -1 when the program did not exit normally
	std::string out;
	std::string err;
};

inline std::string read_file(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// Runs `command` through the shell, in the directory `dir`, with standard
// input from `input` (a path), and its output kept in `dir`.
inline run_result run_in(const TempDir& dir, const std::string& command,
	const std::string& input = "/dev/null")
{
	std::string out = dir.File("stdout");
	std::string err = dir.File("stderr");
	int status = system(("cd '" + dir.Path() + "' && " + command + " <'" + input + "' >'" + out
		+ "' 2>'" + err + "'").c_str());
	run_result result;
	result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	result.out = read_file(out);
	result.err = read_file(err);
	return result;
}

}  // namespace kel_test
