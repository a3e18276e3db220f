// Small helpers the crash tests share.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kel_test {

// A fresh file for crash images, on a memory file system where there is one
// (the tests mount each image and flush it often), removed with the object.
// Path() is empty when no file could be made.
class ScratchFile {
public:
	explicit ScratchFile(const char* prefix)
	{
		const char* directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
		std::string pattern = std::string(directory != nullptr && directory[0] != '\0'
			? directory : "/tmp") + "/" + prefix + "-XXXXXX";
		int fd = mkstemp(&pattern[0]);
		if (fd >= 0) {
			close(fd);
			fPath = pattern;
		}
	}
	~ScratchFile()
	{
		if (!fPath.empty())
			unlink(fPath.c_str());
	}
	ScratchFile(const ScratchFile&) = delete;
	ScratchFile& operator=(const ScratchFile&) = delete;

	const std::string& Path() const { return fPath; }

private:
	std::string fPath;
};

// A count from the environment (how many cut points or subsets a crash test
// tries), or `fallback` when the variable is unset or not a number.
inline size_t EnvironmentCount(const char* name, size_t fallback)
{
	const char* value = getenv(name);
	if (value == nullptr || value[0] == '\0')
		return fallback;
	char* end = nullptr;
	unsigned long parsed = strtoul(value, &end, 10);
	return end != nullptr && *end == '\0' ? size_t(parsed) : fallback;
}

}  // namespace kel_test
