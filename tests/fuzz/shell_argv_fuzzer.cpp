// The shell's argument splitter on arbitrary text: the table it answers must
// hold exactly the count it reports, be terminated by a null pointer, and
// point only at terminated strings inside the line it split; then the command
// table's lookup on every argument.
#include "shell/argv.h"
#include "shell/kelcli.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The loop reads lines of at most 511 characters; longer texts only make the
// splitter's backslash removal slower, not different.
constexpr size_t kMaxLine = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > kMaxLine)
		size = kMaxLine;
	std::vector<char> line(data, data + size);
	line.push_back('\0');
	const size_t length = strlen(line.data());
	const char* begin = line.data();
	const char* end = begin + length;

	int argc = -1;
	char** argv = build_argv(line.data(), &argc);
	FUZZ_CHECK(argv != nullptr, "build_argv failed without running out of memory");
	FUZZ_CHECK(argc >= 0, "negative count %d", argc);
	FUZZ_CHECK(argv[argc] == nullptr, "table not terminated behind %d arguments", argc);
	for (int i = 0; i < argc; i++) {
		FUZZ_CHECK(argv[i] != nullptr, "argument %d of %d is null", i, argc);
		FUZZ_CHECK(argv[i] >= begin && argv[i] <= end, "argument %d outside the line", i);
		// Terminated inside the line: strlen must not leave it.
		const char* zero = static_cast<const char*>(memchr(argv[i], 0, end - argv[i] + 1));
		FUZZ_CHECK(zero != nullptr, "argument %d runs past the line", i);
		if (i > 0)
			FUZZ_CHECK(argv[i] > argv[i - 1], "arguments %d and %d out of order", i - 1, i);
		find_command(argv[i]);
		is_quit_word(argv[i]);
	}
	free(argv);

	// Without a count pointer the table is the same shape.
	std::vector<char> again(data, data + size);
	again.push_back('\0');
	char** second = build_argv(again.data(), nullptr);
	FUZZ_CHECK(second != nullptr, "build_argv without a count failed");
	int count = 0;
	while (second[count] != nullptr)
		count++;
	FUZZ_CHECK(count == argc, "%d arguments without the count pointer, %d with it", count, argc);
	free(second);
	return 0;
}
