// Writes the seed corpora of the fuzz targets into <directory>/<target>/:
// query texts with nodes, shell lines and sessions, logs written the way the
// journal writes them over the image builder's volume, and the overlay bytes
// of a fresh formatted volume.  The layouts are those the targets read (see
// the comment at the top of each target).
//
// Usage: kel_fuzz_seeds <corpus directory>
#include "core/kel.h"
#include "tools/Formatter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Set once by main before the first seed is made; Write puts it in front of each path.
std::string gRoot;

void Append(Bytes& bytes, const void* data, size_t size)
{
	const uint8_t* start = static_cast<const uint8_t*>(data);
	bytes.insert(bytes.end(), start, start + size);
}

// The 0 byte is what ByteReader::Text stops at, so a terminated text must hold no 0 byte of its
// own, or the reader would take its tail for the next field.
void AppendText(Bytes& bytes, const std::string& text, bool terminate)
{
	Append(bytes, text.data(), text.size());
	if (terminate)
		bytes.push_back(0);
}

// Copies the value as it lies in memory. ByteReader::Integer takes the low byte first, so both
// sides agree on a little-endian host.
template<typename T>
void AppendValue(Bytes& bytes, T value)
{
	Append(bytes, &value, sizeof(value));
}

// Makes one seed file or ends the program with status 1. An existing file of the same name is
// replaced.
void Write(const char* target, const std::string& name, const Bytes& bytes)
{
	std::string directory = gRoot + "/" + target;
	// The results are ignored because the directories usually exist already; a real failure shows
	// up at fopen. Only these two levels are made, so the parent of gRoot must exist.
	mkdir(gRoot.c_str(), 0755);
	mkdir(directory.c_str(), 0755);
	std::string path = directory + "/" + name;
	FILE* file = fopen(path.c_str(), "wb");
	if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
		fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
		exit(1);
	}
	fclose(file);
}

// #pragma mark - query_fuzzer

void QuerySeed(const std::string& name, const std::string& query, uint8_t selector,
	const std::string& nodeName, int64_t size, int64_t seconds, uint8_t control,
	const Bytes& value)
{
	Bytes bytes;
	AppendText(bytes, query, true);
	bytes.push_back(selector);
	AppendText(bytes, nodeName, true);
	AppendValue(bytes, size);
	// The stored time keeps the seconds above the low KEL_TIME_SHIFT bits.
	AppendValue(bytes, seconds << KEL_TIME_SHIFT);
	bytes.push_back(control);
	// The value comes last, with neither a length nor a terminator added, so it is simply the rest
	// of the input.
	Append(bytes, value.data(), value.size());
	Write("query_fuzzer", name, bytes);
}

void QuerySeeds()
{
	// The 0 is part of this value, since QuerySeed adds none behind it.
	const Bytes text = {'t', 'e', 'x', 't', 0};
	const Bytes number = {0x10, 0, 0, 0, 0, 0, 0, 0};
	QuerySeed("name_pattern_and_size", "name == \"*.txt\" && size > 1000", 0, "a.txt", 2000,
		1700000000, 0x20, text);
	QuerySeed("or_and_precedence", "name == foo || name == bar && size > 0", 1, "bar", 1, 0,
		0x21, number);
	QuerySeed("negated_group", "!(a == 1 && b > 2)", 2, "n", 0, 0, 0x34, number);
	QuerySeed("blank_attribute_and_value", "my attr == some value", 3, "x", 0, 0, 0x25, text);
	QuerySeed("quoted_value_with_operators", "kind == \"a && b || c\" || count >= 0x10", 4,
		"q", 0, 0, 0x26, number);
	QuerySeed("single_quote_unclosed", "kind == 'open", 5, "q", 0, 0, 0, text);
	QuerySeed("classes_and_escapes", "name == \"[a-c]x*\\\\*\" || name != \"[^a-c]?\"", 6,
		"bx*", 0, 0, 0x27, text);
	QuerySeed("last_modified_range", "last_modified >= 1600000000 && last_modified < 1800000000",
		7, "t", 0, 1700000000, 0x28, number);
	QuerySeed("bad_class", "name == [--x]", 8, "x", 0, 0, 0, text);
	QuerySeed("nested_groups", "((a == 1) || (b == 2 && (c < 3 || d <= 4)))", 9, "x", 0, 0,
		0x2b, number);
	QuerySeed("float_and_double", "ratio > 0.5 && weight <= 1e3", 10, "x", 0, 0, 0x2e,
		Bytes{0, 0, 0x80, 0x3f, 0, 0, 0, 0});
	// A \x escape swallows every hex digit after it. Here a ?, an x, a backslash or a star ends
	// each one; a letter from a to f in that place would change the byte.
	QuerySeed("utf8_name", "name == \"\xc3\xa4?\xe2\x82\xac*\"", 11, "\xc3\xa4x\xe2\x82\xac",
		0, 0, 0x20, text);
	QuerySeed("trailing_text", "a == 1 )", 12, "x", 0, 0, 0, text);
}

// #pragma mark - shell targets

void ShellSeeds()
{
	const struct {
		const char* name;
		const char* line;
	} lines[] = {
		{"plain_words", "mv one two\n"},
		{"quotes_and_escapes", "cp \"a b\" 'c d' e\\ f \"g\\\"h\" \\\n"},
		{"unclosed_quote", "wrattr \"name with blanks\n"},
		{"tabs_and_trailing_backslash", "\tls\t\tdir \\"},
		{"many_arguments",
			"a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2 3 4 5 6 7 8 9 0\n"},
	};
	// strlen leaves the terminating 0 out of the seed, so an input ends with its last visible
	// character or newline.
	for (const auto& line : lines)
		Write("shell_argv_fuzzer", line.name, Bytes(line.line, line.line + strlen(line.line)));

	const struct {
		const char* name;
		const char* script;
	} sessions[] = {
		{"make_write_read", "make f\nwrtest 100\nseek 0\nrdtest 50\nclose\nls\nquit\n"},
		{"directories", "mkdir d\nmake d/f\nclose\nmv d/f d/g\nls d\nrm d/g\nrmdir d\nls\n"},
		{"truncate_and_stream", "make big\nwrstream 3\ntrunc big 100\nopen big\nrdtest 200\n"},
		{"errors", "open missing\nrdtest\nrm\nrmdir x\nmv a\ntrunc\nseek\ncp a b\n\"\"\nzzz\n"},
		{"abbreviations_and_help", "he\n?\nsy\nio 14200\nma x\nfc 10002\ncl\nrmall\nexit\n"},
		{"pending_commands", "wrattr a\nrdattr a\nquery name==x\nlsquery\nchkkel\n"},
	};
	for (const auto& session : sessions) {
		Write("shell_loop_fuzzer", session.name,
			Bytes(session.script, session.script + strlen(session.script)));
	}
}

// #pragma mark - journal_replay_fuzzer

constexpr uint32_t kBlockSize = 1024;

// One log entry as the journal writes it: the block list (count, then the
// home blocks), then the blocks' contents (here short, the rest of each block
// stays zero in the log).
void AppendEntry(Bytes& log, const std::vector<int64_t>& homes, int64_t claimed)
{
	// The count takes the first 8 bytes, which leaves room for (1024 - 8) / 8 = 127 homes; the
	// caller must not pass more.
	Bytes list(kBlockSize, 0);
	// The claimed count is independent of homes.size(), so that a seed can lie about its length.
	memcpy(list.data(), &claimed, sizeof(claimed));
	memcpy(list.data() + 8, homes.data(), homes.size() * sizeof(int64_t));
	Append(log, list.data(), list.size());
	for (size_t i = 0; i < homes.size(); i++) {
		Bytes data(kBlockSize, 0);
		// The pattern starts at the low byte of the home block, which tells the copies apart: home
		// 300 gives 44, 45 and so on, home 301 starts at 45.
		for (size_t j = 0; j < 16; j++)
			data[j] = uint8_t(homes[i] + j);
		// Only the last block of the input may stop short.
		size_t used = i + 1 == homes.size() ? 16 : kBlockSize;
		Append(log, data.data(), used);
	}
}

// `flags` is the target's mode byte, not the flags value on disk: bits 0-1 choose that value and
// bit 3 asks for a read-only volume. Bit 2 must stay clear, because the positions are written as
// single signed bytes here. `claimAdjust` is added to the count of each entry.
void JournalSeed(const std::string& name, uint8_t flags, int8_t start, int8_t end,
	const std::vector<std::vector<int64_t>>& entries, int64_t claimAdjust = 0)
{
	Bytes bytes;
	bytes.push_back(flags);
	bytes.push_back(uint8_t(start));
	bytes.push_back(uint8_t(end));
	for (size_t i = 0; i < entries.size(); i++) {
		Bytes entry;
		AppendEntry(entry, entries[i], int64_t(entries[i].size()) + claimAdjust);
		// Entries before the last one are written whole.
		if (i + 1 < entries.size())
			entry.resize((entries[i].size() + 1) * kBlockSize, 0);
		// Padding keeps the next block list on a block boundary: in {{300}, {302, 700}} the first
		// entry grows from 1040 to 2048 bytes.
		Append(bytes, entry.data(), entry.size());
	}
	Write("journal_replay_fuzzer", name, bytes);
}

void JournalSeeds()
{
	JournalSeed("one_entry_dirty", 0, 0, 3, {{300, 301}});
	JournalSeed("one_entry_marked_clean", 1, 5, 8, {{400, 900}});
	JournalSeed("two_entries_wrapping", 0, 45, 2, {{300}, {302, 700}});
	JournalSeed("count_too_large", 0, 0, 3, {{300, 301}}, 100);
	JournalSeed("unsorted_homes", 0, 0, 3, {{301, 300}});
	JournalSeed("home_in_the_log", 0, 0, 3, {{10, 300}});
	JournalSeed("read_only_dirty", 8, 0, 2, {{500}});
	// Replayed in memory: the later entry's copy of block 300 must win.
	JournalSeed("read_only_two_entries", 8, 45, 2, {{300}, {300, 302}});
	JournalSeed("empty_log", 0, 7, 7, {});
	Bytes wide = {4};
	AppendValue(wide, int64_t(1) << 40);
	AppendValue(wide, int64_t(-1));
	Write("journal_replay_fuzzer", "positions_out_of_range", wide);
}

// #pragma mark - mount_fuzzer

void MountSeeds()
{
	// Block size, name, time and number of blocks repeat those of the mount target's own image.
	// The overlay carries no block numbers, so with another layout its bytes would land in the
	// wrong blocks.
	format_parameters parameters;
	parameters.block_size = kBlockSize;
	parameters.name = "fuzz";
	parameters.time = 1700000000;
	VolumeImage formatted;
	const off_t numBlocks = 2048;
	if (formatted.Build(numBlocks, parameters) != B_OK) {
		fprintf(stderr, "cannot build the volume\n");
		exit(1);
	}
	int fd = memfd_create("seed", 0);
	// Setting the full size first makes unwritten blocks read as zeros and lets the pread below
	// return the whole image.
	if (fd < 0 || ftruncate(fd, numBlocks * kBlockSize) != 0 || formatted.WriteTo(fd) != B_OK) {
		fprintf(stderr, "cannot write the volume\n");
		exit(1);
	}
	Bytes image(size_t(numBlocks) * kBlockSize);
	if (pread(fd, image.data(), image.size(), 0) != ssize_t(image.size()))
		exit(1);
	close(fd);

	// The overlay order of the target: the super block's half of block 0,
	// then the first node blocks behind the bitmap and the log.
	const disk_super_block& superBlock = formatted.SuperBlock();
	// Block 0, the bitmap and the log come before this block. The target scans from the end of the
	// bitmap instead, but skips zero blocks, so the order is the same as long as the fresh log is
	// all zero.
	const off_t firstNode = 1 + off_t(superBlock.num_ags) * superBlock.blocks_per_ag
		+ superBlock.log_blocks.length;
	Bytes overlay(image.begin() + KEL_SUPER_BLOCK_OFFSET, image.begin() + kBlockSize);
	// 3584 is the 512 bytes from block 0 plus three whole blocks.
	for (off_t block = firstNode; block < numBlocks && overlay.size() < 3584; block++) {
		auto start = image.begin() + block * kBlockSize;
		// Zero blocks are left out because the target's overlay has no place for them; including
		// one would shift everything behind it.
		bool zero = true;
		for (auto it = start; it != start + kBlockSize && zero; ++it)
			zero = *it == 0;
		if (!zero)
			overlay.insert(overlay.end(), start, start + kBlockSize);
	}
	// Pads with zeros if fewer than three blocks were found.
	overlay.resize(3584);

	for (uint8_t mode : {0, 1}) {
		// The braces make a vector of one byte holding the mode, not a vector of that size. Bit 1
		// is clear in both modes, which selects the overlay reading.
		Bytes bytes = {mode};
		Append(bytes, overlay.data(), overlay.size());
		Write("mount_fuzzer", mode == 0 ? "fresh_volume" : "fresh_volume_read_only", bytes);
	}

	// A dirty super block whose log holds nothing: the replay must refuse it.
	disk_super_block dirty;
	// The overlay begins at the super block, so its copy starts at byte 0.
	memcpy(&dirty, overlay.data(), sizeof(dirty));
	dirty.flags = SUPER_BLOCK_DIRTY;
	dirty.log_end = 3;
	Bytes bytes = {0};
	// The input ends after the super block; the target keeps its fresh image for the rest.
	Append(bytes, &dirty, sizeof(dirty));
	Write("mount_fuzzer", "dirty_empty_log", bytes);
}

}  // namespace

// Returns 2 on wrong usage. A failure while making seeds exits with 1 and leaves the files written
// so far in place.
int main(int argc, char** argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
		return 2;
	}
	gRoot = argv[1];
	QuerySeeds();
	ShellSeeds();
	JournalSeeds();
	MountSeeds();
	return 0;
}
