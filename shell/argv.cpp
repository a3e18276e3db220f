#include "shell/argv.h"

#include <cstdlib>
#include <cstring>

static const int kInitialArguments = 16;

static bool is_separator(char c)
{
	return c == ' ' || c == '\t' || c == '\n';
}

// Drops the backslash at `p`: the rest of the string, with its NUL, moves one
// character to the left.
static void remove_escape(char* p)
{
	memmove(p, p + 1, strlen(p + 1) + 1);
}

// Scans one argument that starts at `p` (behind its opening quote, if any)
// and terminates it.  Answers where the scan goes on: behind the character that
// ended the argument, or at the string's NUL.
static char* end_argument(char* p, char quote)
{
	while (*p != '\0') {
		if (*p == '\\') {
			remove_escape(p);
			// A backslash at the very end escapes nothing; the NUL that moved
			// under `p` ends the argument and must not be stepped over.
			if (*p == '\0')
				break;
			p++;
			continue;
		}
		bool ends = quote != '\0' ? *p == quote : is_separator(*p);
		if (ends) {
			*p = '\0';
			return p + 1;
		}
		p++;
	}
	return p;
}

// Doubles the table; frees the old one either way.
static char** grow_table(char** table, int& size)
{
	char** bigger = static_cast<char**>(calloc(size * 2, sizeof(char*)));
	if (bigger != nullptr)
		memcpy(bigger, table, size * sizeof(char*));
	free(table);
	size *= 2;
	return bigger;
}

char** build_argv(char* str, int* argc)
{
	if (argc != nullptr)
		*argc = 0;
	int size = kInitialArguments;
	char** table = static_cast<char**>(calloc(size, sizeof(char*)));
	if (table == nullptr)
		return nullptr;

	int count = 0;
	char* p = str;
	for (;;) {
		while (is_separator(*p))
			p++;
		if (*p == '\0')
			break;

		char quote = '\0';
		if (*p == '"' || *p == '\'')
			quote = *p++;
		char* start = p;
		p = end_argument(p, quote);

		table[count++] = start;
		if (count == size - 1) {
			table = grow_table(table, size);
			if (table == nullptr)
				return nullptr;
		}
	}

	if (argc != nullptr)
		*argc = count;
	return table;
}
