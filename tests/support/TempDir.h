// A scratch directory for one test, removed with everything in it at the end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace kel_test {

class TempDir {
public:
	TempDir()
	{
		const char* base = getenv("TMPDIR");
		std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp")
			+ "/kel-test-XXXXXX";
		if (mkdtemp(&pattern[0]) != nullptr)
			fPath = pattern;
	}

	~TempDir()
	{
		if (!fPath.empty())
			nftw(fPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
	}

	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	// Empty when the directory could not be made.
	const std::string& Path() const { return fPath; }
	std::string File(const char* name) const { return fPath + "/" + name; }

private:
	static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
	{
		::remove(path);
		return 0;
	}

	std::string fPath;
};

}  // namespace kel_test
