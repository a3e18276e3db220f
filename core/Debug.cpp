// The debug dumps of the on-disk records.

#include "core/Debug.h"

#include "core/Volume.h"
#include "core/port.h"

#include <cstdio>

// Prints the on-disk records (super block, inode, data stream, B+tree header and node) as labelled
// text. The text passes through out(), which hands it to the installed printer or, when none is
// set, to kel_vprint, so a printer has to be installed before the dump it should receive. The
// larger dumps are built from the smaller ones: an inode includes its data stream, and block runs
// share one format. The node dump checks the counts and lengths stored in the node before
// following them, and falls back to a plain hex dump when they do not fit.
static dump_print_func sPrinter = nullptr;

// Passing nullptr returns the output to kel_vprint. The result is never null, so a caller can keep
// it and hand it back later to restore the earlier output.
dump_print_func set_dump_printer(dump_print_func printer)
{
	dump_print_func previous = sPrinter != nullptr ? sPrinter : kel_vprint;
	sPrinter = printer;
	return previous;
}

// The attribute lets the compiler check every call's arguments against its format string, which is
// why the callers cast their fields to the exact type a conversion expects.
static void out(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void out(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	if (sPrinter != nullptr)
		sPrinter(format, args);
	else
		kel_vprint(format, args);
	va_end(args);
}

// Values print as the old 32-bit target printed them: 32-bit fields with
// %ld/%lu keep their 32-bit meaning, 64-bit fields use long long.
static unsigned long u32(int64_t value) { return (unsigned long)uint32_t(value); }
// Cuts to the low 32 bits and then extends the sign: 0xFFFFFFFF prints as -1 here, but as
// 4294967295 through u32().
static long s32(int64_t value) { return long(int32_t(value)); }
static long long s64(int64_t value) { return (long long)value; }
static unsigned long long u64(int64_t value) { return (unsigned long long)value; }

// Turns a 32-bit code into four characters, highest byte first whatever the host byte order:
// 0x41424300 gives "ABC.". The result lives in one static buffer that the next call overwrites, so
// a single out() call must not use it twice.
const char* get_tupel(uint32_t value)
{
	static char tupel[5];
	for (int i = 0; i < 4; i++) {
		uint8_t c = uint8_t(value >> (24 - 8 * i));
		tupel[i] = (c < 32 || c > 128) ? '.' : char(c);
	}
	tupel[4] = '\0';
	return tupel;
}

// Only labels the field. A wrong magic does not stop a dump, so the rest of a damaged record can
// still be read.
static const char* valid_text(int64_t value, int64_t expected)
{
	return value == expected ? "valid" : "INVALID";
}

void dump_block_run(const char* prefix, const block_run& run)
{
	out("%s(%ld, %d, %d)\n", prefix, s32(run.allocation_group), int(run.start), int(run.length));
}

void dump_super_block(const disk_super_block* superBlock)
{
	char name[KEL_SUPER_BLOCK_NAME_LENGTH + 1];
	// The copy has one byte more than the field, so a name that fills the field completely still
	// ends in a terminator.
	memcpy(name, superBlock->name, KEL_SUPER_BLOCK_NAME_LENGTH);
	name[KEL_SUPER_BLOCK_NAME_LENGTH] = '\0';

	// A damaged shift must not become an undefined shift.
	int64_t groupSize = superBlock->ag_shift >= 0 && superBlock->ag_shift < 63
		? int64_t(1) << superBlock->ag_shift : 0;

	out("disk_super_block:\n");
	out("  name           = %s\n", name);
	out("  magic1         = %#08lx (%s) %s\n", u32(superBlock->magic1),
		get_tupel(uint32_t(superBlock->magic1)), valid_text(superBlock->magic1, SUPER_MAGIC1));
	out("  fs_byte_order  = %#08lx (%s)\n", u32(superBlock->fs_byte_order),
		get_tupel(uint32_t(superBlock->fs_byte_order)));
	out("  block_size     = %lu\n", u32(superBlock->block_size));
	out("  block_shift    = %lu\n", u32(superBlock->block_shift));
	out("  num_blocks     = %llu\n", u64(superBlock->num_blocks));
	out("  used_blocks    = %llu\n", u64(superBlock->used_blocks));
	out("  inode_size     = %lu\n", u32(superBlock->inode_size));
	out("  magic2         = %#08lx (%s) %s\n", u32(superBlock->magic2),
		get_tupel(uint32_t(superBlock->magic2)), valid_text(superBlock->magic2, SUPER_MAGIC2));
	out("  blocks_per_ag  = %lu\n", u32(superBlock->blocks_per_ag));
	out("  ag_shift       = %lu (%ld bytes)\n", u32(superBlock->ag_shift), long(groupSize));
	out("  num_ags        = %lu\n", u32(superBlock->num_ags));
	out("  flags          = %#08lx (%s)\n", u32(superBlock->flags),
		get_tupel(uint32_t(superBlock->flags)));
	dump_block_run("  log_blocks     = ", superBlock->log_blocks);
	out("  log_start      = %llu\n", u64(superBlock->log_start));
	out("  log_end        = %llu\n", u64(superBlock->log_end));
	out("  magic3         = %#08lx (%s) %s\n", u32(superBlock->magic3),
		get_tupel(uint32_t(superBlock->magic3)), valid_text(superBlock->magic3, SUPER_MAGIC3));
	dump_block_run("  root_dir       = ", superBlock->root_dir);
	dump_block_run("  indices        = ", superBlock->indices);
}

void dump_data_stream(const data_stream* stream)
{
	out("data_stream:\n");
	for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS; i++) {
		// Unused entries are skipped, but the printed number stays the index in the array, so gaps
		// remain visible.
		if (!stream->direct[i].IsZero()) {
			out("  direct[%02d]                = ", int(i));
			dump_block_run("", stream->direct[i]);
		}
	}
	out("  max_direct_range          = %llu\n", u64(stream->max_direct_range));
	if (!stream->indirect.IsZero())
		dump_block_run("  indirect                  = ", stream->indirect);
	out("  max_indirect_range        = %llu\n", u64(stream->max_indirect_range));
	if (!stream->double_indirect.IsZero())
		dump_block_run("  double_indirect           = ", stream->double_indirect);
	out("  max_double_indirect_range = %llu\n", u64(stream->max_double_indirect_range));
	out("  size                      = %llu\n", u64(stream->size));
}

void dump_inode(const kel_inode* inode)
{
	// The inline target is bounded by its field, terminated or not.
	char symlink[KEL_SHORT_SYMLINK_LENGTH + 1] = "-";
	// The field is read as text only for a symlink without the long flag; any other inode shows
	// "-".
	if ((inode->mode & S_IFMT_MASK) == S_SYMLINK && (inode->flags & INODE_LONG_SYMLINK) == 0) {
		memcpy(symlink, inode->short_symlink, KEL_SHORT_SYMLINK_LENGTH);
		symlink[KEL_SHORT_SYMLINK_LENGTH] = '\0';
	}

	out("inode:\n");
	out("  magic1             = %08lx (%s) %s\n", u32(inode->magic1),
		get_tupel(uint32_t(inode->magic1)), valid_text(inode->magic1, INODE_MAGIC));
	dump_block_run("  inode_num          = ", inode->inode_num);
	out("  uid                = %lu\n", u32(inode->uid));
	out("  gid                = %lu\n", u32(inode->gid));
	out("  mode               = %08lx\n", u32(inode->mode));
	out("  flags              = %08lx\n", u32(inode->flags));
	// Times print twice: the raw stored value, then the value with its low KEL_TIME_SHIFT bits
	// dropped.
	out("  create_time        = %lld (%lld)\n", s64(inode->create_time),
		s64(inode->create_time >> KEL_TIME_SHIFT));
	out("  last_modified_time = %lld (%lld)\n", s64(inode->last_modified_time),
		s64(inode->last_modified_time >> KEL_TIME_SHIFT));
	dump_block_run("  parent             = ", inode->parent);
	dump_block_run("  attributes         = ", inode->attributes);
	out("  type               = %lu\n", u32(inode->type));
	out("  inode_size         = %lu\n", u32(inode->inode_size));
	out("  etc                = %#08lx\n", u32(inode->etc));
	out("  short_symlink      = %s\n", symlink);
	dump_data_stream(&inode->data);
	out("  --\n  pad[0]             = %08lx\n", u32(inode->pad[0]));
	out("  pad[1]             = %08lx\n", u32(inode->pad[1]));
	out("  pad[2]             = %08lx\n", u32(inode->pad[2]));
	out("  pad[3]             = %08lx\n", u32(inode->pad[3]));
}

void dump_bplustree_header(const bplustree_header* header)
{
	out("bplustree_header:\n");
	out("  magic                = %#08lx (%s) %s\n", u32(header->magic),
		get_tupel(header->magic), valid_text(header->magic, BTREE_MAGIC));
	out("  node_size            = %lu\n", u32(header->node_size));
	out("  max_number_of_levels = %lu\n", u32(header->max_number_of_levels));
	out("  data_type            = %lu\n", u32(header->data_type));
	out("  root_node_pointer    = %lld\n", s64(header->root_node_pointer));
	out("  free_node_pointer    = %lld\n", s64(header->free_node_pointer));
	out("  maximum_size         = %llu\n", u64(header->maximum_size));
}

// Prints the key without a line end; dump_value() finishes the line. The length must not exceed
// BPLUSTREE_MAX_KEY_LENGTH, since the string case copies that many bytes into a fixed buffer; the
// node dump checks this first.
static void dump_key(const uint8_t* key, uint16_t length, uint32_t dataType)
{
	switch (dataType) {
		case BPLUSTREE_STRING_TYPE: {
			char text[BPLUSTREE_MAX_KEY_LENGTH + 1];
			memcpy(text, key, length);
			text[length] = '\0';
			out("\"%s\"", text);
			break;
		}
		case BPLUSTREE_INT32_TYPE: {
			int32_t value = 0;
			// A key shorter than the integer fills only its first bytes and the others stay zero;
			// a longer one is cut. Copying also avoids reading an integer from an unaligned key
			// position.
			memcpy(&value, key, length < sizeof(value) ? length : sizeof(value));
			out("int32 = %ld (0x%lx)", long(value), u32(value));
			break;
		}
		case BPLUSTREE_UINT32_TYPE: {
			uint32_t value = 0;
			memcpy(&value, key, length < sizeof(value) ? length : sizeof(value));
			out("uint32 = %lu (0x%lx)", u32(value), u32(value));
			break;
		}
		case BPLUSTREE_INT64_TYPE: {
			int64_t value = 0;
			memcpy(&value, key, length < sizeof(value) ? length : sizeof(value));
			out("int64 = %lld (0x%llx)", s64(value), u64(value));
			break;
		}
		default:
			out("???");
			break;
	}
}

static void dump_value(int64_t link, uint16_t keyLength, int32_t agShift)
{
	// Keeps the low 62 bits as the number to print. The link type further down is taken from the
	// unmasked link, because the top two bits are gone from this value.
	int64_t value = int64_t(uint64_t(link) & 0x3FFFFFFFFFFFFFFFull);
	out(" (%d bytes) -> %lld", int(keyLength), s64(value));
	// Splits the value into allocation group and block within it. With agShift 13, the value 8200
	// prints as (1, 8), since 8200 = 1 * 8192 + 8. A negative shift means it is unknown and leaves
	// this part out.
	if (agShift >= 0)
		out(" (%ld, %d)", long(value >> agShift), int(value & ((int64_t(1) << agShift) - 1)));

	uint32_t type = bplustree_node::LinkType(link);
	if (type == BPLUSTREE_LINK_DUPLICATE_FRAGMENT)
		out(" (duplicate fragment %lld)\n", s64(bplustree_node::FragmentIndex(link)));
	else if (type == BPLUSTREE_LINK_DUPLICATE_NODE)
		out(" (duplicate node)\n");
	else
		out("\n");
}

void dump_bplustree_node(const bplustree_node* node, const bplustree_header* header,
	Volume* volume)
{
	// Without a volume the shift is unknown, and -1 tells dump_value() to leave out the group and
	// block pair.
	int32_t agShift = volume != nullptr ? int32_t(volume->AllocationGroupShift()) : -1;
	dump_bplustree_node(node, header, agShift);
}

void dump_bplustree_node(const bplustree_node* node, const bplustree_header* header,
	int32_t agShift)
{
	out("bplustree_node:\n");
	out("  left_link      = %lld\n", s64(node->left_link));
	out("  right_link     = %lld\n", s64(node->right_link));
	out("  overflow_link  = %lld\n", s64(node->overflow_link));
	out("  all_key_count  = %u\n", unsigned(node->all_key_count));
	out("  all_key_length = %u\n", unsigned(node->all_key_length));

	// The header supplies the node size and key type, so without one only the fixed fields can be
	// shown.
	if (header == nullptr)
		return;

	// A node is never larger than the trees' node size, whatever a damaged
	// header claims; nothing beyond it is read.
	uint32_t nodeSize = header->node_size < uint32_t(BPLUSTREE_NODE_SIZE)
		? header->node_size : uint32_t(BPLUSTREE_NODE_SIZE);
	uint32_t count = node->all_key_count;
	// Each key needs at least 10 bytes besides its text: 2 for its end offset and 8 for its value.
	// With a node size of 1024, 102 keys pass and 103 do not. A total key length below the count
	// would mean an empty key. This must come before the offset array is read; an empty node also
	// ends up in the hex dump.
	if (node->all_key_length < count || count * 10 > nodeSize || count == 0
		|| node->KeyLengthsOffset() + 2 * count > nodeSize) {
		out("\n");
		dump_block(node, nodeSize);
		return;
	}

	out("\n");
	const uint16_t* ends = node->KeyLengths();
	for (uint32_t i = 0; i < count; i++) {
		// The array holds the end of each key, not its length: ends of 5 and 9 give key 1 start 5
		// and length 4. If the ends run backwards, as in 9 then 5, the 16-bit length wraps to
		// 65532 and shows up as far too long in the test below.
		uint16_t start = i == 0 ? 0 : ends[i - 1];
		uint16_t length = uint16_t(ends[i] - start);
		if (length > BPLUSTREE_MAX_KEY_LENGTH || length == 0
			|| bplustree_node::kHeadSize + uint32_t(start) + length > nodeSize) {
			out("  %2ld. Invalid length (%u)!!\n", long(i), unsigned(length));
			dump_block(node, nodeSize);
			return;
		}
		// The value slots are 8 bytes each, so slot i must end inside the node before ValueAt()
		// reads it.
		if (node->ValuesOffset() + 8 * (i + 1) > nodeSize) {
			out("  %2ld. Invalid Offset!!\n", long(i));
			continue;
		}
		out("  %2ld. ", long(i));
		dump_key(node->Keys() + start, length, header->data_type);
		dump_value(node->ValueAt(int32_t(i)), length, agShift);
	}
}

// Writes 16 bytes per line, in hex groups of four followed by the same bytes as text. A size of
// zero prints nothing.
void dump_block(const void* buffer, size_t size)
{
	const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
	for (size_t line = 0; line < size; line += 16) {
		for (size_t i = 0; i < 16; i++) {
			if ((i & 3) == 0)
				out(" ");
			// Missing bytes on a short last line become blanks, so the text column stays aligned.
			// For a size of 20, the second line has 4 bytes, 12 blank places and 4 characters.
			if (line + i < size)
				out("%02x", unsigned(bytes[line + i]));
			else
				out("  ");
		}
		out("  ");
		for (size_t i = 0; i < 16 && line + i < size; i++) {
			uint8_t c = bytes[line + i];
			out("%c", (c < 30 || c > 127) ? '.' : char(c));
		}
		out("\n");
	}
}
