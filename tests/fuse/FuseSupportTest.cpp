// The status-to-errno table, the extended-attribute convention and the
// trace filter of kelfs-fuse.
#include "platform/status.h"
#include "tools/fuse/errno_map.h"
#include "tools/fuse/trace_filter.h"
#include "tools/fuse/xattr_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Two statuses may share an errno, as B_FILE_EXISTS and B_NAME_IN_USE both give EEXIST, so a
// status cannot be recovered from the errno.
TEST(ErrnoMap, StatusesAProgramMeetsMapToTheirErrno)
{
	struct {
		status_t status;
		int error;
	} const cases[] = {
		{B_OK, 0},
		{B_ENTRY_NOT_FOUND, ENOENT},
		{B_FILE_EXISTS, EEXIST},
		{B_NAME_IN_USE, EEXIST},
		{B_NAME_TOO_LONG, ENAMETOOLONG},
		{B_NOT_A_DIRECTORY, ENOTDIR},
		{B_IS_A_DIRECTORY, EISDIR},
		{B_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
		{B_DEVICE_FULL, ENOSPC},
		{B_READ_ONLY_DEVICE, EROFS},
		{B_PERMISSION_DENIED, EACCES},
		{B_NOT_ALLOWED, EPERM},
		{B_CROSS_DEVICE_LINK, EXDEV},
		{B_LINK_LIMIT, ELOOP},
		{EFBIG_STATUS, EFBIG},
		{B_BAD_VALUE, EINVAL},
		{B_NO_MEMORY, ENOMEM},
		{B_IO_ERROR, EIO},
		{B_BUSY, EBUSY},
		{B_FILE_ERROR, EBADF},
		{B_NO_SUCH_DEVICE, ENODEV},
	};
	for (const auto& entry : cases) {
		// Names the status in a failure, since the loop runs the same expectation for every row.
		SCOPED_TRACE(status_text(entry.status));
		EXPECT_EQ(errno_from_status(entry.status), entry.error);
	}
}

TEST(ErrnoMap, NoFailureBecomesSuccess)
{
	// Unknown codes and the generic error are I/O errors, never 0; a host
	// errno passed through stays what it is.
	EXPECT_EQ(errno_from_status(B_ERROR), EIO);
	// Offsets from the two bases stand in for codes the table does not know; both must fall back
	// to EIO, because a 0 would report a failed request as done.
	EXPECT_EQ(errno_from_status(B_GENERAL_ERROR_BASE + 0x5555), EIO);
	EXPECT_EQ(errno_from_status(B_STORAGE_ERROR_BASE + 0x77), EIO);
	EXPECT_EQ(errno_from_status(ENOENT), ENOENT);
}

TEST(XattrNames, NamesSplitIntoKindAndAttribute)
{
	// The type prefix counts only when complete and followed by a name. "user.kel.typo" is
	// therefore the plain attribute "kel.typo", while "user.kel.type." is foreign rather than an
	// attribute called "kel.type.".
	struct {
		const char* name;
		xattr_kind kind;
		const char* attribute;
	} const cases[] = {
		{"user.color", xattr_kind::value, "color"},
		{"user.kel.type.color", xattr_kind::type, "color"},
		{"user.kel.typo", xattr_kind::value, "kel.typo"},
		{"user.kel.type.", xattr_kind::foreign, ""},
		{"user.", xattr_kind::foreign, ""},
		{"user", xattr_kind::foreign, ""},
		{"security.capability", xattr_kind::foreign, ""},
		{"trusted.user.x", xattr_kind::foreign, ""},
		{"user.with space/and:colon", xattr_kind::value, "with space/and:colon"},
	};
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.name);
		// Starts non-empty so that the foreign rows prove the output is cleared, not just left
		// alone.
		std::string attribute = "left over";
		EXPECT_EQ(parse_xattr_name(entry.name, &attribute), entry.kind);
		EXPECT_EQ(attribute, entry.attribute);
	}
	std::string attribute;
	EXPECT_EQ(parse_xattr_name(nullptr, &attribute), xattr_kind::foreign);
}

TEST(XattrNames, NamesRoundTrip)
{
	// The dot in "a.b" checks that only the prefix is cut off and the rest stays whole.
	std::string attribute;
	ASSERT_EQ(parse_xattr_name(value_xattr_name("a.b").c_str(), &attribute), xattr_kind::value);
	EXPECT_EQ(attribute, "a.b");
	ASSERT_EQ(parse_xattr_name(type_xattr_name("a.b").c_str(), &attribute), xattr_kind::type);
	EXPECT_EQ(attribute, "a.b");
}

TEST(XattrNames, TypeTextRoundTripsAndRejectsAnythingElse)
{
	// 0 and 0xFFFFFFFF are the ends of the range; 0 also needs its leading zeros to reach the
	// fixed text length.
	for (uint32_t type : {kTypeString, kTypeRaw, 0x4C4F4E47u, 0u, 0xFFFFFFFFu}) {
		SCOPED_TRACE(type);
		std::string text = format_type(type);
		EXPECT_EQ(text.size(), kTypeTextLength);
		// Differs from 0, so for type 0 a parse that returns true without storing anything is
		// caught.
		uint32_t parsed = 1;
		ASSERT_TRUE(parse_type(text.data(), text.size(), &parsed));
		EXPECT_EQ(parsed, type);
		// With the terminator a C string carries.
		ASSERT_TRUE(parse_type(text.c_str(), text.size() + 1, &parsed));
		EXPECT_EQ(parsed, type);
	}
	EXPECT_EQ(format_type(0x4C4F4E47), "4C4F4E47");

	// Lower-case digits are read too, although format_type writes upper case.
	uint32_t parsed = 0;
	EXPECT_TRUE(parse_type("4c4f4e47", 8, &parsed));
	EXPECT_EQ(parsed, 0x4C4F4E47u);
	// One digit short, one too many, then texts of the right length that are not all hex digits.
	// strtoul would take the "0x" and the leading space, so a parser built on it alone would fail
	// here.
	for (const char* bad : {"", "4C4F4E4", "4C4F4E470", "LONGLONG", "0x4C4F4E", " C4F4E47"}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(parse_type(bad, strlen(bad), &parsed));
	}
	// A NUL anywhere but right after the digits.
	EXPECT_FALSE(parse_type("4C4F\0E47", 8, &parsed));
	// Only one terminator is allowed: eight digits and two NULs make the length 10.
	EXPECT_FALSE(parse_type("4C4F4E47\0\0", 10, &parsed));
}

TEST(XattrNames, TextDecidesTheInferredType)
{
	// Lengths are given because strlen would stop at an embedded NUL. Some count the literal's own
	// terminator: the "tab" row has 14 characters and a NUL, and "two\0" has three letters, the
	// written NUL and the implied one, which makes 5.
	struct {
		const char* value;
		size_t length;
		bool text;
	} const cases[] = {
		{"red", 3, true},
		{"red", 4, true},  // one NUL at the end
		{"", 0, true},
		{"tab\tand\r\nlines", 15, true},
		{"caf\xc3\xa9", 5, true},  // UTF-8 passes
		{"a\0b", 3, false},
		{"\x01", 1, false},
		{"del\x7f", 4, false},
		{"two\0", 5, false},  // two NULs
	};
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.value);
		EXPECT_EQ(is_text_value(entry.value, entry.length), entry.text);
		EXPECT_EQ(inferred_type(entry.value, entry.length), entry.text ? kTypeString : kTypeRaw);
	}
}

TEST(TraceFilter, TracesAreToldFromReportsAndMessages)
{
	// Near misses sit beside the traces: kel_stat_attr:220 is a trace only with "No such file or
	// directory", and that same text at 203 is a real failure that must be shown.
	struct {
		const char* line;
		bool trace;
	} const cases[] = {
		{"kel: kel_create() name = \"f\", perms = 420, omode = 1537", true},
		{"kel: kel_read_vnode() vnode_id = 1125", true},
		{"kel: kel_walk() could not find 1191:\"g\": No such file or directory", true},
		{"notify_listener: B_ENTRY_CREATED", true},
		{"send_notification... op = 1, name = x, port = 3, token = 4", true},
		{"kel: original mode = 33188, stat->st_mode = 384", true},
		{"kel: kel_stat_attr:220: No such file or directory", true},
		// Failures and messages pass.
		{"kel: kel_stat_attr:220: Input/output error", false},
		{"kel: kel_stat_attr:203: No such file or directory", false},
		{"kel: WriteAt:1: No space left on device", false},
		{"kel: mounted \"Untitled\" (root node at 1026, device = /tmp/image)", false},
		{"kel: () no name", false},
		{"kel:kel_create() no space", false},
		{"OUT OF VNODE!!!", false},
		{"", false},
	};
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.line);
		EXPECT_EQ(is_trace_line(entry.line), entry.trace);
	}
}

// What the filter passes on, fed `input` in pieces of `piece` bytes and
// finished.
std::string filtered(const std::string& input, size_t piece)
{
	int pipes[2];
	// The text returned on failure matches no expected output, so the caller's comparison fails.
	if (pipe(pipes) != 0)
		return "(no pipe)";
	{
		// All output is written before any is read, so it has to fit in the pipe's buffer; a much
		// larger input would block here.
		TraceFilter filter(pipes[1]);
		for (size_t at = 0; at < input.size(); at += piece)
			filter.Feed(input.data() + at, std::min(piece, input.size() - at));
		// Brings out a last line that has no line break, which Feed alone cannot know to be
		// complete.
		filter.Finish();
	}
	// The read loop below ends at end of file, which comes only once the write end is closed; left
	// open, read would wait forever.
	close(pipes[1]);
	std::string out;
	char buffer[256];
	ssize_t got;
	while ((got = read(pipes[0], buffer, sizeof(buffer))) > 0)
		out.append(buffer, size_t(got));
	close(pipes[0]);
	return out;
}

TEST(TraceFilter, PassesEveryOtherLineWholeHoweverTheOutputIsCut)
{
	const std::string input = "kel: mounted \"v\"\n"
		"kel: kel_create() name = \"f\"\n"
		"notify_listener: B_ENTRY_CREATED\n"
		"kel: WriteAt:1: No space left on device\n"
		"kel: kel_unlink() name = \"g\"\n"
		"no line break at the end";
	const std::string expected = "kel: mounted \"v\"\n"
		"kel: WriteAt:1: No space left on device\n"
		"no line break at the end";
	// 1 and 3 cut inside prefixes, 17 is exactly the first line with its break, so that cut falls
	// between two lines, and the full size feeds everything at once.
	for (size_t piece : {size_t(1), size_t(3), size_t(17), input.size()}) {
		SCOPED_TRACE(piece);
		EXPECT_EQ(filtered(input, piece), expected);
	}
}

}  // namespace
