// Attributes of files on a mounted volume: the small-data area, attribute
// inodes, listing, removal, damaged areas and what survives a remount.
#include "core/Attribute.h"
#include "core/BPlusTree.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Volume.h"
#include "core/kel.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "tests/support/status_assert.h"
#include "tests/unit/inode/InodeFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kel_test {
namespace {

constexpr uint32_t kRawType = 0x52415754;  // 'RAWT', a type no index knows

// The bytes of one value of each type code.
template<typename T>
std::vector<uint8_t> bytes_of(T value)
{
	// Copies the value as it lies in memory, so the bytes are in the host's order. Text has to
	// arrive as a std::string to select the overload below: a bare literal would deduce a pointer
	// type here, and the pointer's own bytes would be copied instead of the characters.
	std::vector<uint8_t> bytes(sizeof(T));
	memcpy(bytes.data(), &value, sizeof(T));
	return bytes;
}

std::vector<uint8_t> bytes_of(const std::string& text)
{
	return std::vector<uint8_t>(text.begin(), text.end());
}

// Byte i is seed + 7 * i modulo 256, so seed 4 gives 4, 11, 18 and so on. As 7 is odd, the
// sequence repeats only after 256 bytes, and a value shifted by less than that compares as
// different.
std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
	std::vector<uint8_t> bytes(length);
	for (size_t i = 0; i < length; i++)
		bytes[i] = uint8_t(seed + i * 7);
	return bytes;
}

// A copy of one directory record, needed because List() reads each record into the same buffer.
struct Listed {
	std::string name;
	int64_t ino;
	uint16_t reclen;
};

// The helpers call the file system's entry points directly on one file, fFile, so each test sees
// the status and length these return. The fixture holds one reference to that file from
// CreateFile() or Remount() until Put(). The reference belongs to the current mount, so it has to
// be given back before an unmount, and an Inode pointer from before a remount must not be used
// after it.
class AttributeTest : public InodeFixture {
protected:
	void SetUp() override
	{
		InodeFixture::SetUp();
		// A failed ASSERT in the base SetUp() returns only from that function, so it has to be
		// asked for here before mounting.
		if (HasFatalFailure())
			return;
		ASSERT_STATUS(B_OK, Mount());
	}

	void TearDown() override
	{
		// The file's reference goes back first, while the fixture still has its volume. After a
		// test that already called Put() this does nothing.
		Put();
		InodeFixture::TearDown();
	}

	// Creates a file in the root; the test keeps a reference (fFile).
	void CreateFile(const char* name)
	{
		Transaction transaction(fVolume, fVolume->RootNode()->BlockNumber());
		ASSERT_TRUE(transaction.IsStarted());
		off_t id = -1;
		Inode* inode = nullptr;
		ASSERT_STATUS(B_OK, Inode::Create(&transaction, fVolume->RootNode(), name,
			S_FILE | 0644, 0, 0, &id, &inode));
		EXPECT_STATUS(B_OK, transaction.Done());
		// The reference that came with the new inode is now the fixture's, and Put() releases it.
		fFile = inode;
		fFileID = id;
	}

	void Put()
	{
		if (fFile != nullptr && fVolume != nullptr) {
			EXPECT_STATUS(B_OK, put_vnode(fVolume->ID(), fFileID));
		}
		// Clearing the pointer makes a second call harmless, such as the one from TearDown().
		// fFileID is kept on purpose, because Remount() and Damage() use it to load the file
		// again.
		fFile = nullptr;
	}

	// Unmounts and mounts again, taking the file up by its id.
	void Remount()
	{
		// The order matters: the reference is dropped before the volume goes away, and get_vnode()
		// takes a new one on the new mount. What the tests read afterwards therefore comes from
		// what reached the image.
		Put();
		ASSERT_STATUS(B_OK, Unmount());
		ASSERT_STATUS(B_OK, Mount());
		void* node = nullptr;
		ASSERT_STATUS(B_OK, get_vnode(fVolume->ID(), fFileID, &node));
		fFile = static_cast<Inode*>(node);
	}

	status_t Write(const char* name, uint32_t type, const std::vector<uint8_t>& value,
		off_t pos = 0)
	{
		size_t length = value.size();
		// data() of an empty vector may be null, so an empty value is passed as the address of a
		// real byte with length 0.
		const uint8_t empty = 0;
		status_t status = fs_entry.write_attr(fVolume, fFile, name, int(type),
			value.empty() ? &empty : value.data(), &length, pos);
		if (status == B_OK) {
			// The length goes in as the wanted size and comes back as the written size. A
			// successful write that stored only part of the value fails here.
			EXPECT_EQ(value.size(), length);
		}
		return status;
	}

	// Reads up to `capacity` bytes; the result is cut to what was read.
	status_t Read(const char* name, std::vector<uint8_t>& value, size_t capacity = 4096,
		off_t pos = 0)
	{
		// The filler shows a read that reports more bytes than it delivered: the surplus stays
		// 0xEE and the caller's comparison fails.
		value.assign(capacity, 0xEE);
		size_t length = capacity;
		status_t status = fs_entry.read_attr(fVolume, fFile, name, 0, value.data(), &length,
			pos);
		// After an error the vector is empty, so a caller cannot take the filler for data.
		value.resize(status == B_OK ? length : 0);
		return status;
	}

	status_t Stat(const char* name, attr_info& info)
	{
		return fs_entry.stat_attr(fVolume, fFile, name, &info);
	}

	status_t Remove(const char* name) { return fs_entry.remove_attr(fVolume, fFile, name); }

	// The whole listing, one call per record.
	status_t List(std::vector<Listed>& listed)
	{
		listed.clear();
		void* cookie = nullptr;
		status_t status = fs_entry.open_attrdir(fVolume, fFile, &cookie);
		if (status != B_OK)
			return status;
		alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
		kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
		while (true) {
			// Set to a value that is neither 0 nor 1, so a call that succeeds without setting the
			// count fails the check below instead of passing for a record or the end.
			long num = -1;
			status = fs_entry.read_attrdir(fVolume, fFile, cookie, &num, dirent, sizeof(buffer));
			// The end of the listing is B_OK with a count of 0. Any other status is an error,
			// which is returned after the cookie has been closed and freed, along with the records
			// read so far.
			if (status != B_OK || num == 0)
				break;
			EXPECT_EQ(1, num);
			listed.push_back({dirent->d_name, dirent->d_ino, dirent->d_reclen});
		}
		EXPECT_STATUS(B_OK, fs_entry.close_attrdir(fVolume, fFile, cookie));
		EXPECT_STATUS(B_OK, fs_entry.free_attrdircookie(fVolume, fFile, cookie));
		return status;
	}

	bool InSmallData(const char* name)
	{
		// The lock covers the whole search. Only the comparison with null leaves the function,
		// since the entry may move once the lock is gone.
		SimpleLocker locker(fFile->SmallDataLock());
		return fFile->FindSmallData(name) != nullptr;
	}

	// The index `name`'s entry for `key`: its value, or -1 when absent.
	off_t IndexEntry(const char* name, const std::vector<uint8_t>& key)
	{
		// Besides -1 for an absent key, -2 means that the index or its tree could not be opened,
		// and -3 that the key was found but its entry could not be read. A test that expects -1
		// thus does not pass just because the index is missing.
		Index index(fVolume);
		BPlusTree* tree;
		if (index.SetTo(name) != B_OK || index.Node()->GetTree(&tree) != B_OK)
			return -2;
		// Index trees hold duplicates: found through an iterator.
		TreeIterator iterator(tree);
		// Long values are looked up by their first 256 bytes: a title of 300 'o' is searched as
		// 256 'o'. Two values that differ only behind that point would be the same key here.
		size_t length = key.size() < 256 ? key.size() : 256;
		if (iterator.Find(key.data(), uint16_t(length)) != B_OK)
			return -1;
		uint8_t found[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t foundLength;
		off_t value = -1;
		// Only the first entry of the key is fetched, which is enough because the tests give each
		// key to a single file.
		if (iterator.GetNextEntry(found, &foundLength, sizeof(found), &value) != B_OK)
			return -3;
		return value;
	}

	// Called before the first write of the attribute, so that the write finds the index and enters
	// its key.
	void CreateIndex(const char* name, uint32_t type)
	{
		Transaction transaction(fVolume, off_t(0));
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.Create(&transaction, name, type));
		EXPECT_STATUS(B_OK, transaction.Done());
	}

	// Null while no reference is held.
	Inode* fFile = nullptr;
	// Outlives the reference. It also serves as the block number of the inode in the damage tests.
	off_t fFileID = -1;
};

// #pragma mark - values of every type

TEST_F(AttributeTest, EveryTypeIsWrittenReadListedStatedAndSurvivesARemount)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("typed"));

	struct Typed {
		const char* name;
		uint32_t type;
		std::vector<uint8_t> value;
	};
	const std::vector<Typed> values = {
		{"string", KEL_STRING_TYPE, bytes_of(std::string("a string value"))},
		{"int32", KEL_INT32_TYPE, bytes_of(int32_t(-123456))},
		{"uint32", KEL_UINT32_TYPE, bytes_of(uint32_t(0xFEDCBA98))},
		{"int64", KEL_INT64_TYPE, bytes_of(int64_t(-0x123456789ALL))},
		{"uint64", KEL_UINT64_TYPE, bytes_of(uint64_t(0xFEDCBA9876543210ULL))},
		{"float", KEL_FLOAT_TYPE, bytes_of(3.25f)},
		{"double", KEL_DOUBLE_TYPE, bytes_of(-2.5e100)},
		{"mime", KEL_MIME_STRING_TYPE, bytes_of(std::string("text/plain"))},
		{"raw", kRawType, pattern(100, 1)},
	};
	for (const Typed& t : values) {
		SCOPED_TRACE(t.name);
		ASSERT_STATUS(B_OK, Write(t.name, t.type, t.value));
	}
	// A 100-byte value and the others all fit in the inode.
	EXPECT_TRUE(fFile->Attributes().IsZero());

	// The first round checks the mounted volume and then remounts, so the second repeats the same
	// checks on what was stored.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "mounted" : "after a remount");
		for (const Typed& t : values) {
			SCOPED_TRACE(t.name);
			std::vector<uint8_t> read;
			ASSERT_STATUS(B_OK, Read(t.name, read));
			EXPECT_EQ(t.value, read);
			attr_info info = {};
			ASSERT_STATUS(B_OK, Stat(t.name, info));
			EXPECT_EQ(t.type, info.type);
			EXPECT_EQ(off_t(t.value.size()), info.size);
		}

		// Area order, never the name entry; ids are the positions.
		std::vector<Listed> listed;
		ASSERT_STATUS(B_OK, List(listed));
		ASSERT_EQ(values.size(), listed.size());
		for (size_t i = 0; i < values.size(); i++) {
			EXPECT_EQ(values[i].name, listed[i].name);
			EXPECT_EQ(int64_t(i), listed[i].ino);
			// The record length grows with the name and leaves out the value: "int32" has to
			// report 28 + 5 = 33.
			EXPECT_EQ(28 + strlen(values[i].name), listed[i].reclen);
		}
		if (round == 0) {
			ASSERT_NO_FATAL_FAILURE(Remount());
		}
	}
}

TEST_F(AttributeTest, ListingAFileWithoutAttributesEndsAtOnce)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("bare"));
	std::vector<Listed> listed;
	// The file's name entry lies in the same area as its attributes, so a listing that failed to
	// hide it would return one record here.
	EXPECT_STATUS(B_OK, List(listed));
	EXPECT_TRUE(listed.empty());
	attr_info info;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Stat("missing", info));
	std::vector<uint8_t> read;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Read("missing", read));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Remove("missing"));
}

// #pragma mark - moving to an attribute inode

TEST_F(AttributeTest, ValueLargerThanTheAreaMovesToAnInodeWithoutShadow)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("large"));
	const std::vector<uint8_t> small = pattern(100, 3);
	// Three blocks can never fit the area, which is only the part of a single block behind the
	// inode structure.
	const std::vector<uint8_t> large = pattern(3 * kBlockSize, 9);

	ASSERT_STATUS(B_OK, Write("data", kRawType, small));
	ASSERT_TRUE(InSmallData("data"));
	ASSERT_STATUS(B_OK, Write("data", kRawType, large));

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "mounted" : "after a remount");
		// The move has to take the old 100 bytes out of the area as well. A copy left behind would
		// be a second value under the same name, and would show up here or as a second record in
		// the listing below.
		EXPECT_FALSE(InSmallData("data"));
		EXPECT_FALSE(fFile->Attributes().IsZero());
		std::vector<uint8_t> read;
		// The buffer is twice the value's size, so surplus bytes would be returned and noticed.
		ASSERT_STATUS(B_OK, Read("data", read, 2 * large.size()));
		EXPECT_EQ(large, read);
		attr_info info = {};
		ASSERT_STATUS(B_OK, Stat("data", info));
		EXPECT_EQ(kRawType, info.type);
		EXPECT_EQ(off_t(large.size()), info.size);

		std::vector<Listed> listed;
		ASSERT_STATUS(B_OK, List(listed));
		ASSERT_EQ(1u, listed.size());
		EXPECT_EQ("data", listed[0].name);
		if (round == 0) {
			ASSERT_NO_FATAL_FAILURE(Remount());
		}
	}
}

TEST_F(AttributeTest, GrowingPastTheFreeSpaceMovesTheValueAndTheMoveIsLogged)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("grow"));
	CreateIndex("title", KEL_STRING_TYPE);
	const size_t area = kBlockSize - sizeof(kel_inode);

	const std::vector<uint8_t> oldTitle(300, 'o');
	ASSERT_STATUS(B_OK, Write("title", KEL_STRING_TYPE, oldTitle));
	ASSERT_STATUS(B_OK, Write("filler", kRawType, pattern(300, 5)));
	ASSERT_EQ(fFileID, IndexEntry("title", oldTitle));

	// Fits the area on its own, not beside the filler.
	const std::vector<uint8_t> newTitle(area - 100, 'n');
	ASSERT_STATUS(B_OK, Write("title", KEL_STRING_TYPE, newTitle));
	EXPECT_FALSE(InSmallData("title"));
	EXPECT_TRUE(InSmallData("filler"));

	// The index follows the value: the old key is gone, the new one there.
	EXPECT_EQ(-1, IndexEntry("title", oldTitle));
	EXPECT_EQ(fFileID, IndexEntry("title", newTitle));

	ASSERT_NO_FATAL_FAILURE(Remount());
	EXPECT_FALSE(InSmallData("title"));
	std::vector<uint8_t> read;
	ASSERT_STATUS(B_OK, Read("title", read));
	EXPECT_EQ(newTitle, read);
	attr_info info = {};
	ASSERT_STATUS(B_OK, Stat("title", info));
	EXPECT_EQ(KEL_STRING_TYPE, info.type);
	EXPECT_EQ(off_t(newTitle.size()), info.size);
	ASSERT_STATUS(B_OK, Read("filler", read));
	EXPECT_EQ(pattern(300, 5), read);
}

TEST_F(AttributeTest, EmptyValueOverAnIndexedOneRemovesItsKey)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("emptied"));
	CreateIndex("tag", KEL_STRING_TYPE);
	const std::vector<uint8_t> value = bytes_of(std::string("keyword"));

	ASSERT_STATUS(B_OK, Write("tag", KEL_STRING_TYPE, value));
	ASSERT_EQ(fFileID, IndexEntry("tag", value));
	ASSERT_STATUS(B_OK, Write("tag", KEL_STRING_TYPE, {}));
	EXPECT_EQ(-1, IndexEntry("tag", value));

	attr_info info = {};
	// The attribute still exists with a size of 0. Only its index key is gone, as empty values are
	// not indexed.
	ASSERT_STATUS(B_OK, Stat("tag", info));
	EXPECT_EQ(0, info.size);

	// Removing an indexed attribute takes its key out too.
	ASSERT_STATUS(B_OK, Write("tag", KEL_STRING_TYPE, value));
	ASSERT_EQ(fFileID, IndexEntry("tag", value));
	ASSERT_STATUS(B_OK, Remove("tag"));
	EXPECT_EQ(-1, IndexEntry("tag", value));
}

TEST_F(AttributeTest, LongerNameMovesOutTheFirstLargerAttribute)
{
	// The one-letter file name is part of the arithmetic below, because the name entry shares the
	// area with the attributes.
	ASSERT_NO_FATAL_FAILURE(CreateFile("n"));
	const size_t area = kBlockSize - sizeof(kel_inode);
	// name entry (1 + 1 + 12) + 12 + 200 + 1 + rest: the area is full.
	const size_t used = 14 + 213;
	// The 13 bytes are what "b" needs besides its value. Its record is then area - 227, and with
	// the 227 bytes of the name entry and "a" the area is filled to the last byte.
	const size_t rest = area - used - 13;
	ASSERT_STATUS(B_OK, Write("a", kRawType, pattern(200, 1)));
	ASSERT_STATUS(B_OK, Write("b", kRawType, pattern(rest, 2)));
	std::vector<uint8_t> probe;
	ASSERT_STATUS(B_OK, Read("b", probe));
	ASSERT_TRUE(InSmallData("b"));
	// Nothing is left for a third one.
	ASSERT_STATUS(B_OK, Write("c", kRawType, pattern(1, 3)));
	EXPECT_FALSE(InSmallData("c"));

	{
		Transaction transaction(fVolume, fFile->BlockNumber());
		// 150 bytes more than "n": "a" (213 bytes) is the first larger one.
		std::string longer(151, 'x');
		ASSERT_STATUS(B_OK, fFile->SetName(&transaction, longer.c_str()));
		// SetName() changes the inode, and the change has to be written back within the same
		// transaction before Done() ends it.
		ASSERT_STATUS(B_OK, fFile->WriteBack(&transaction));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	// Moving "a" out frees 213 bytes, of which the longer name takes 150. One move is enough, so
	// "b" has to stay where it is.
	EXPECT_FALSE(InSmallData("a"));
	EXPECT_TRUE(InSmallData("b"));
	char name[B_FILE_NAME_LENGTH];
	ASSERT_STATUS(B_OK, fFile->GetName(name));
	EXPECT_EQ(std::string(151, 'x'), name);

	ASSERT_NO_FATAL_FAILURE(Remount());
	std::vector<uint8_t> read;
	ASSERT_STATUS(B_OK, Read("a", read));
	EXPECT_EQ(pattern(200, 1), read);
	ASSERT_STATUS(B_OK, Read("b", read));
	EXPECT_EQ(pattern(rest, 2), read);
	attr_info info = {};
	ASSERT_STATUS(B_OK, Stat("a", info));
	EXPECT_EQ(kRawType, info.type);
	EXPECT_EQ(200, info.size);

	// Small data first, then the attribute inodes in key order.
	std::vector<Listed> listed;
	ASSERT_STATUS(B_OK, List(listed));
	ASSERT_EQ(3u, listed.size());
	EXPECT_EQ("b", listed[0].name);
	EXPECT_EQ("a", listed[1].name);
	EXPECT_EQ("c", listed[2].name);
}

// #pragma mark - reading

TEST_F(AttributeTest, ReadsAtAndPastTheEndGiveNothing)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("ends"));
	const std::vector<uint8_t> small = pattern(50, 4);
	const std::vector<uint8_t> large = pattern(2000, 6);
	ASSERT_STATUS(B_OK, Write("small", kRawType, small));
	ASSERT_STATUS(B_OK, Write("large", kRawType, large));
	ASSERT_TRUE(InSmallData("small"));
	ASSERT_FALSE(InSmallData("large"));

	struct Where {
		const char* name;
		const std::vector<uint8_t>& value;
	};
	for (const Where& w : {Where{"small", small}, Where{"large", large}}) {
		SCOPED_TRACE(w.name);
		const off_t size = off_t(w.value.size());
		std::vector<uint8_t> read;
		// A position at or behind the end is no error: the read succeeds with a length of 0, for
		// both kinds of storage.
		ASSERT_STATUS(B_OK, Read(w.name, read, 4096, size));
		EXPECT_TRUE(read.empty());
		ASSERT_STATUS(B_OK, Read(w.name, read, 4096, size + 100));
		EXPECT_TRUE(read.empty());
		ASSERT_STATUS(B_OK, Read(w.name, read, 4096, size - 10));
		EXPECT_EQ(std::vector<uint8_t>(w.value.end() - 10, w.value.end()), read);
		// A short buffer gets what fits.
		ASSERT_STATUS(B_OK, Read(w.name, read, 7, 3));
		EXPECT_EQ(std::vector<uint8_t>(w.value.begin() + 3, w.value.begin() + 10), read);
	}
}

TEST_F(AttributeTest, WriteBehindTheStartOfASmallValueKeepsItsOtherBytes)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("patched"));
	ASSERT_STATUS(B_OK, Write("text", kRawType, bytes_of(std::string("hello world"))));
	// A write at a position above 0 patches the value: "XY" replaces the "lo" of "hello" and the
	// length stays 11. At position 0 the value is replaced as a whole, which is how the empty
	// write in the tag test ends with size 0.
	ASSERT_STATUS(B_OK, Write("text", kRawType, bytes_of(std::string("XY")), 3));
	std::vector<uint8_t> read;
	ASSERT_STATUS(B_OK, Read("text", read));
	EXPECT_EQ(bytes_of(std::string("helXY world")), read);

	// The value ends at 11 and the write starts at 13, so bytes 11 and 12 have to be filled with
	// zeros and the new length is 14.
	ASSERT_STATUS(B_OK, Write("text", kRawType, bytes_of(std::string("!")), 13));
	ASSERT_STATUS(B_OK, Read("text", read));
	std::vector<uint8_t> expected = bytes_of(std::string("helXY world"));
	expected.push_back(0);
	expected.push_back(0);
	expected.push_back('!');
	EXPECT_EQ(expected, read);

	// Far behind the area: the value moves out with its bytes.
	const off_t far = 3 * kBlockSize;
	ASSERT_STATUS(B_OK, Write("text", kRawType, bytes_of(std::string("end")), far));
	EXPECT_FALSE(InSmallData("text"));
	ASSERT_STATUS(B_OK, Read("text", read, 4 * kBlockSize));
	// The size counts from the start of the value through the gap to the last byte written, not
	// just the bytes stored so far.
	ASSERT_EQ(size_t(far + 3), read.size());
	EXPECT_TRUE(std::equal(expected.begin(), expected.end(), read.begin()));
	EXPECT_EQ('e', read[far]);
}

// #pragma mark - refused names and arguments

TEST_F(AttributeTest, NamesTheFileSystemKeepsAreNeitherWrittenNorRemoved)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("kept"));
	// The reserved name is a single byte, which needs a terminator to be passed as a C string.
	const char nameEntry[2] = {KEL_NAME_ENTRY_NAME, '\0'};
	for (const char* name : {nameEntry, "name", "size", "last_modified"}) {
		SCOPED_TRACE(name[0] == KEL_NAME_ENTRY_NAME ? "name entry" : name);
		EXPECT_STATUS(B_NOT_ALLOWED, Write(name, KEL_STRING_TYPE, bytes_of(std::string("x"))));
		EXPECT_STATUS(B_NOT_ALLOWED, Remove(name));
	}
	char stored[B_FILE_NAME_LENGTH];
	// The refused writes and removals must not have touched the file's own name, which is stored
	// under the reserved entry.
	ASSERT_STATUS(B_OK, fFile->GetName(stored));
	EXPECT_STREQ("kept", stored);

	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fs_entry.rename_attr(fVolume, fFile, "a", "b"));
	EXPECT_STATUS(B_BAD_VALUE, Write("", kRawType, bytes_of(std::string("x"))));
	EXPECT_STATUS(B_BAD_VALUE, Write("typeless", 0, bytes_of(std::string("x"))));
}

TEST_F(AttributeTest, NamesOf256BytesOrMoreAreRefused)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("long"));
	// Each length is tried with a value small enough for the area and with one that needs an
	// attribute inode, so the limit is checked on both ways of storing.
	for (size_t length : {size_t(256), size_t(300)}) {
		const std::string name(length, 'q');
		SCOPED_TRACE(length);
		EXPECT_STATUS(B_NAME_TOO_LONG, Write(name.c_str(), kRawType, pattern(10, 1)));
		EXPECT_STATUS(B_NAME_TOO_LONG, Write(name.c_str(), kRawType, pattern(3000, 1)));
	}
	// 255 bytes is the longest name, listed whole.
	const std::string longest(255, 'z');
	ASSERT_STATUS(B_OK, Write(longest.c_str(), kRawType, pattern(10, 1)));
	std::vector<Listed> listed;
	ASSERT_STATUS(B_OK, List(listed));
	ASSERT_EQ(1u, listed.size());
	EXPECT_EQ(longest, listed[0].name);
	EXPECT_TRUE(fFile->Attributes().IsZero());
}

TEST_F(AttributeTest, ListingRespectsTheCallersBuffer)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("buffer"));
	const std::string name(200, 'm');
	ASSERT_STATUS(B_OK, Write(name.c_str(), kRawType, pattern(4, 1)));

	void* cookie = nullptr;
	ASSERT_STATUS(B_OK, fs_entry.open_attrdir(fVolume, fFile, &cookie));
	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH + 16];
	// The known filler makes a write past the announced buffer size visible.
	memset(buffer, 0x55, sizeof(buffer));
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	long num = -1;

	// Not even a record with a one-byte name.
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.read_attrdir(fVolume, fFile, cookie, &num, dirent, 8));
	// Room for a record, not for this name: nothing is written past it.
	const size_t small = offsetof(kernel::dirent, d_name) + 20;
	EXPECT_STATUS(B_BAD_VALUE,
		fs_entry.read_attrdir(fVolume, fFile, cookie, &num, dirent, small));
	for (size_t i = small; i < sizeof(buffer); i++)
		ASSERT_EQ(0x55, uint8_t(buffer[i])) << "byte " << i;

	// Starts again from the first record, so the reads below do not depend on where the two
	// refused calls left the cookie.
	ASSERT_STATUS(B_OK, fs_entry.rewind_attrdir(fVolume, fFile, cookie));
	ASSERT_STATUS(B_OK,
		fs_entry.read_attrdir(fVolume, fFile, cookie, &num, dirent, sizeof(buffer)));
	EXPECT_EQ(1, num);
	EXPECT_EQ(name, std::string(dirent->d_name));
	EXPECT_EQ(28 + name.size(), dirent->d_reclen);
	EXPECT_EQ(fVolume->ID(), dirent->d_dev);
	ASSERT_STATUS(B_OK,
		fs_entry.read_attrdir(fVolume, fFile, cookie, &num, dirent, sizeof(buffer)));
	EXPECT_EQ(0, num);
	EXPECT_STATUS(B_OK, fs_entry.free_attrdircookie(fVolume, fFile, cookie));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.free_attrdircookie(fVolume, fFile, nullptr));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.rewind_attrdir(fVolume, fFile, nullptr));
}

// #pragma mark - listing while attributes change

TEST_F(AttributeTest, ListingNeitherSkipsNorRepeatsWhenEntriesChange)
{
	ASSERT_NO_FATAL_FAILURE(CreateFile("changing"));
	for (const char* name : {"a", "b", "c", "d"})
		ASSERT_STATUS(B_OK, Write(name, kRawType, pattern(8, 1)));

	// The iterator is used directly so that attributes can change between two steps of the same
	// listing.
	AttributeIterator iterator(fFile);
	char name[B_FILE_NAME_LENGTH];
	size_t length;
	uint32_t type;
	vnode_id id;
	std::vector<std::string> seen;
	for (int i = 0; i < 2; i++) {
		ASSERT_STATUS(B_OK, iterator.GetNext(name, &length, &type, &id));
		seen.push_back(name);
	}
	// One already returned goes, one not yet returned comes.
	ASSERT_STATUS(B_OK, Remove("a"));
	ASSERT_STATUS(B_OK, Write("e", kRawType, pattern(8, 1)));
	status_t status;
	while ((status = iterator.GetNext(name, &length, &type, &id)) == B_OK)
		seen.push_back(name);
	// The loop stops on any error, so the regular end has to be told apart from a failure.
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, status);
	EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), seen);
}

// #pragma mark - freeing

TEST_F(AttributeTest, RemovingAttributesAndTheFileGivesBackEveryBlock)
{
	const off_t usedBefore = fVolume->UsedBlocks();
	ASSERT_NO_FATAL_FAILURE(CreateFile("owner"));
	const off_t withFile = fVolume->UsedBlocks();

	// The last attribute inode takes the attribute directory with it.
	ASSERT_STATUS(B_OK, Write("big", kRawType, pattern(3000, 1)));
	EXPECT_GT(fVolume->UsedBlocks(), withFile);
	ASSERT_STATUS(B_OK, Remove("big"));
	EXPECT_TRUE(fFile->Attributes().IsZero());
	EXPECT_EQ(withFile, fVolume->UsedBlocks());

	ASSERT_STATUS(B_OK, Write("one", kRawType, pattern(3000, 1)));
	// A new attribute inode keeps its node and the blocks its value needs,
	// not the preallocation its growth took.
	const off_t withOne = fVolume->UsedBlocks();
	ASSERT_STATUS(B_OK, Write("two", kRawType, pattern(5000, 2)));
	const off_t blockSize = off_t(fVolume->BlockSize());
	// One block for the attribute's inode and the value's size rounded up to blocks. With blocks
	// of 1024 bytes, 5000 bytes take 6023 / 1024 = 5, so 6 in all.
	EXPECT_EQ(withOne + 1 + (5000 + blockSize - 1) / blockSize, fVolume->UsedBlocks());
	ASSERT_STATUS(B_OK, Write("small", kRawType, pattern(10, 3)));
	EXPECT_GT(fVolume->UsedBlocks(), withFile + 3);

	{
		Transaction transaction(fVolume, fVolume->RootNode()->BlockNumber());
		// This takes the name out of the root directory. The test still holds its reference, so
		// the blocks are freed only by Put() below.
		ASSERT_STATUS(B_OK, fVolume->RootNode()->Remove(&transaction, "owner", nullptr, false));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	// The last reference frees the file, its attribute inodes and directory.
	Put();
	EXPECT_EQ(usedBefore, fVolume->UsedBlocks());
	ASSERT_STATUS(B_OK, Unmount());
	ASSERT_STATUS(B_OK, Mount());
	EXPECT_EQ(usedBefore, fVolume->UsedBlocks());
}

// #pragma mark - damaged small data

class DamagedSmallDataTest : public AttributeTest {
protected:
	// Writes attributes, unmounts, lets `damage` change the inode block on
	// the image, and mounts again.
	template<typename Fn>
	void Damage(Fn damage)
	{
		ASSERT_NO_FATAL_FAILURE(CreateFile("victim"));
		ASSERT_STATUS(B_OK, Write("first", kRawType, pattern(20, 1)));
		ASSERT_STATUS(B_OK, Write("second", kRawType, pattern(20, 2)));
		// The image is changed only while nothing is mounted. Otherwise a cached block could hide
		// the damage or overwrite it.
		Put();
		ASSERT_STATUS(B_OK, Unmount());

		std::vector<uint8_t> block = ReadBlock(fFileID);
		// The small data begins right behind the inode structure, with the name entry as its first
		// record.
		uint8_t* start = block.data() + sizeof(kel_inode);
		damage(block, start);
		WriteBlock(fFileID, block);

		ASSERT_STATUS(B_OK, Mount());
		void* node = nullptr;
		// Loading the inode has to succeed despite the damage. The errors are expected later, from
		// the calls that walk the area.
		ASSERT_STATUS(B_OK, get_vnode(fVolume->ID(), fFileID, &node));
		fFile = static_cast<Inode*>(node);
	}

	// Every entry point that walks the area answers an error, never reads
	// past the block (the sanitizers watch that).
	void ExpectErrorsEverywhere(bool nameEntryDamaged)
	{
		std::vector<uint8_t> read;
		EXPECT_STATUS(B_ERROR, Read("second", read));
		// Adding a new attribute and replacing an existing one both have to fail, as neither may
		// change an area whose records cannot be followed.
		EXPECT_STATUS(B_ERROR, Write("third", kRawType, pattern(5, 1)));
		EXPECT_STATUS(B_ERROR, Write("second", kRawType, pattern(5, 1)));
		std::vector<Listed> listed;
		EXPECT_STATUS(B_ERROR, List(listed));
		attr_info info;
		EXPECT_NE(B_OK, Stat("second", info));
		// The name entry before the damage is still read.
		char name[B_FILE_NAME_LENGTH];
		if (nameEntryDamaged) {
			EXPECT_NE(B_OK, fFile->GetName(name));
		} else {
			EXPECT_STATUS(B_OK, fFile->GetName(name));
		}
	}
};

TEST_F(DamagedSmallDataTest, RecordSizeRunningPastTheBlockIsAnError)
{
	ASSERT_NO_FATAL_FAILURE(Damage([](std::vector<uint8_t>&, uint8_t* start) {
		// The name entry claims a value reaching far past the block.
		small_data* item = reinterpret_cast<small_data*>(start);
		// This is 65520 bytes. The damaged record is the name entry itself, so the name cannot be
		// read either, hence the true passed below.
		item->data_size = 0xFFF0;
	}));
	ExpectErrorsEverywhere(true);
}

TEST_F(DamagedSmallDataTest, RecordHeaderAtTheVeryEndIsAnError)
{
	ASSERT_NO_FATAL_FAILURE(Damage([](std::vector<uint8_t>& block, uint8_t*) {
		// The list runs on to a record whose header fits in the last 8 bytes
		// but whose name and data would not.
		small_data* last = reinterpret_cast<small_data*>(block.data() + block.size() - 8);
		uint8_t* start = block.data() + sizeof(kel_inode);
		small_data* item = reinterpret_cast<small_data*>(start);
		// Stretch the name entry's value up to the last header.
		const size_t size = size_t(block.data() + block.size() - 8 - start);
		// The clearing comes before the fields are set, because it covers the name entry and the
		// final header alike.
		memset(start, 0, block.size() - sizeof(kel_inode));
		item->type = KEL_STRING_TYPE;
		item->name_size = 1;
		// A record spans 12 bytes plus name and value, so this makes the entry end exactly where
		// the last header starts. For a size of 700 the value is 687, and 12 + 1 + 687 is 700
		// again.
		item->data_size = uint16_t(size - 12 - 1);
		item->Name()[0] = KEL_NAME_ENTRY_NAME;
		last->type = kRawType;
		// With a two-byte name the record claims 14 bytes where only 8 are left. The name entry
		// before it ends inside the block, so GetName() still works.
		last->name_size = 2;
		last->data_size = 0;
	}));
	ExpectErrorsEverywhere(false);
}

TEST_F(DamagedSmallDataTest, OverlongNameOnTheImageIsNotCopiedIntoTheListing)
{
	ASSERT_NO_FATAL_FAILURE(Damage([](std::vector<uint8_t>& block, uint8_t* start) {
		// One record of 300 name bytes and no terminator, inside the block.
		small_data* name = reinterpret_cast<small_data*>(start);
		small_data* item = name->Next();
		uint8_t* at = reinterpret_cast<uint8_t*>(item);
		// Wipes "first" and "second" too, so the zeros behind the new record end the list.
		memset(at, 0, block.data() + block.size() - at);
		item->type = kRawType;
		item->name_size = 300;
		item->data_size = 2;
		// Fills the 300 name bytes and the three after them, so a copy that looked for a
		// terminator would run past the name.
		memset(item->Name(), 'w', 303);
	}));
	std::vector<Listed> listed;
	// The sizes are consistent, 12 + 300 + 2 = 314 bytes, so walking the area succeeds. The
	// listing is refused for the name's length, not as a damaged area.
	EXPECT_STATUS(B_NAME_TOO_LONG, List(listed));
	EXPECT_TRUE(listed.empty());
	std::vector<uint8_t> read;
	// The search passes over the long record without an error and does not find "first", which was
	// wiped above.
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Read("first", read));
}

}  // namespace
}  // namespace kel_test
