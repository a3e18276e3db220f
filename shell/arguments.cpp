/*
 * Builds bounded path strings and converts typed numbers for shell commands. Both path functions
 * format first and then check the length, handing anything cut short to one shared refusal.
 */
#include "shell/arguments.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

static bool refuse(char* path, size_t size, const char* text, const char* command)
{
	// With size 0 there is no byte to write, not even the NUL.
	if (size > 0)
		path[0] = '\0';
	printf("%s: name too long: %s\n", command, text);
	return false;
}

bool volume_path(char* path, size_t size, const char* name, const char* command)
{
	int length = snprintf(path, size, "/myfs/%s", name);
	// snprintf answers the untruncated length without the NUL, so equality is already too long:
	// with size 16, "/myfs/" leaves room for 9 characters.
	if (length < 0 || static_cast<size_t>(length) >= size)
		return refuse(path, size, name, command);
	return true;
}

bool copy_path(char* path, size_t size, const char* text, const char* command)
{
	int length = snprintf(path, size, "%s", text);
	if (length < 0 || static_cast<size_t>(length) >= size)
		return refuse(path, size, text, command);
	return true;
}

unsigned long numeric_argument(int argc, char** argv, int index, unsigned long fallback)
{
	if (index >= argc || argv[index][0] < '0' || argv[index][0] > '9')
		return fallback;
	return strtoul(argv[index], nullptr, 0);
}

bool parse_offset(const char* text, off_t* value)
{
	// strtoull sets errno only on failure, so an old ERANGE must be cleared first.
	errno = 0;
	unsigned long long converted = strtoull(text, nullptr, 0);
	if (errno == ERANGE || converted > static_cast<unsigned long long>(INT64_MAX))
		return false;
	*value = static_cast<off_t>(converted);
	return true;
}
