/*
 * Exercises typed attributes kept in a host file's extended attributes. SetUp opens one file as
 * both fFile and fFD, since the calls take either, and skips the test where user attributes are
 * not supported. The tests write through fs_write_attr, or through fsetxattr to imitate other
 * tools, and read back with ReadAll and List. The type is kept in a second host attribute beside
 * the value, which listing has to hide.
 */
#include "platform/hostattr.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kStringType = 0x43535452;  // 'CSTR'
constexpr uint32_t kInt32Type = 0x4c4f4e47;   // 'LONG'

class HostAttrTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(fDir.Path().empty());
		fPath = fDir.File("file");
		fFile = fopen(fPath.c_str(), "w+");
		ASSERT_NE(fFile, nullptr);
		fFD = fileno(fFile);
		// Support depends on the file system that holds the temporary directory, so it is tried
		// out first.
		if (fsetxattr(fFD, "user.probe", "x", 1, 0) != 0)
			GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
		// Left in place, the probe would turn up in List().
		fremovexattr(fFD, "user.probe");
	}

	void TearDown() override
	{
		if (fFile != nullptr)
			fclose(fFile);
	}

	// Asks with type 0 and still gets values of every type used here. A value longer than 1024
	// bytes would come back cut.
	std::vector<uint8_t> ReadAll(const char* name, off_t pos = 0)
	{
		std::vector<uint8_t> buffer(1024);
		ssize_t read = fs_read_attr(fFD, name, 0, pos, buffer.data(), buffer.size());
		EXPECT_GE(read, 0) << name;
		buffer.resize(read > 0 ? size_t(read) : 0);
		return buffer;
	}

	// Gathers names into a set, so the checks do not depend on the order in which the host lists
	// them.
	std::set<std::string> List()
	{
		std::set<std::string> names;
		host_attr_dir* dir = fs_fopen_attr_dir(fFile);
		EXPECT_NE(dir, nullptr);
		if (dir == nullptr)
			return names;
		while (host_attr_entry* entry = fs_read_attr_dir(dir))
			names.insert(entry->d_name);
		EXPECT_EQ(fs_close_attr_dir(dir), 0);
		return names;
	}

	kel_test::TempDir fDir;
	std::string fPath;
	FILE* fFile = nullptr;
	int fFD = -1;
};

TEST_F(HostAttrTest, ValuesAndTypesRoundTrip)
{
	const struct {
		const char* name;
		uint32_t type;
		std::vector<uint8_t> value;
	} cases[] = {
		{"title", kStringType, {'n', 'o', 't', 'e', 's'}},
		{"count", kInt32Type, {0x00, 0x01, 0x00, 0x00}},
		{"blob", HOST_ATTR_RAW_TYPE, {0xff, 0x00, 0x7f, 0x0a}},
		{"terminated", kStringType, {'a', 'b', '\0'}},
		{"empty", kStringType, {}},
	};
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.name);
		ASSERT_EQ(fs_write_attr(fFD, entry.name, entry.type, 0, entry.value.data(),
			entry.value.size()), ssize_t(entry.value.size()));
	}
	// A separate pass after all the writes, so a value that disturbed another attribute would be
	// noticed.
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.name);
		host_attr_info info;
		ASSERT_EQ(fs_stat_attr(fFD, entry.name, &info), 0);
		EXPECT_EQ(info.type, entry.type);
		EXPECT_EQ(info.size, off_t(entry.value.size()));
		// Every byte comes back, the last one and any NUL included.
		EXPECT_EQ(ReadAll(entry.name), entry.value);
	}
	EXPECT_EQ(List(), (std::set<std::string>{"title", "count", "blob", "terminated", "empty"}));
}

TEST_F(HostAttrTest, ReadsStartAtTheGivenPosition)
{
	const char text[] = "0123456789";
	ASSERT_EQ(fs_write_attr(fFD, "digits", kStringType, 0, text, 10), 10);
	EXPECT_EQ(ReadAll("digits", 4), (std::vector<uint8_t>{'4', '5', '6', '7', '8', '9'}));
	// A read at the very end is an empty success, while a negative position is an error.
	EXPECT_TRUE(ReadAll("digits", 10).empty());
	char small[3];
	EXPECT_EQ(fs_read_attr(fFD, "digits", kStringType, 2, small, sizeof(small)), 3);
	EXPECT_EQ(std::string(small, 3), "234");
	EXPECT_EQ(fs_read_attr(fFD, "digits", kStringType, -1, small, sizeof(small)), -1);
	EXPECT_EQ(errno, EINVAL);
}

// Attributes set by other host tools carry no type record.
TEST_F(HostAttrTest, UntypedValuesAreTextOrRaw)
{
	// A single NUL at the end still counts as text, as does a newline. A NUL in the middle or
	// other control bytes make the value raw.
	const struct {
		const char* name;
		std::vector<uint8_t> value;
		uint32_t type;
	} cases[] = {
		{"user.plain", {'h', 'i', '\n'}, kStringType},
		{"user.cstring", {'h', 'i', '\0'}, kStringType},
		{"user.binary", {0x01, 0x02, 0x03}, HOST_ATTR_RAW_TYPE},
		{"user.inner", {'a', '\0', 'b'}, HOST_ATTR_RAW_TYPE},
	};
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.name);
		ASSERT_EQ(fsetxattr(fFD, entry.name, entry.value.data(), entry.value.size(), 0), 0);
		host_attr_info info;
		// Skips the five characters of "user.", which the fs_ calls leave out of their names.
		ASSERT_EQ(fs_stat_attr(fFD, entry.name + 5, &info), 0);
		EXPECT_EQ(info.type, entry.type);
		EXPECT_EQ(info.size, off_t(entry.value.size()));
	}
}

TEST_F(HostAttrTest, TypeRecordsAreNotListed)
{
	ASSERT_EQ(fs_write_attr(fFD, "mime", kStringType, 0, "text/plain", 10), 10);
	char hostNames[1024];
	ssize_t length = flistxattr(fFD, hostNames, sizeof(hostNames));
	ASSERT_GT(length, 0);
	std::set<std::string> host;
	// The host returns the names back to back, each ended by a NUL: "user.mime" takes 9
	// characters, so the name after it starts 10 further on.
	for (ssize_t at = 0; at < length; at += strlen(hostNames + at) + 1)
		host.insert(hostNames + at);
	EXPECT_EQ(host, (std::set<std::string>{"user.mime", "user.kel.type.mime"}));
	EXPECT_EQ(List(), (std::set<std::string>{"mime"}));

	host_attr_dir* dir = fs_open_attr_dir(fPath.c_str());
	ASSERT_NE(dir, nullptr);
	host_attr_entry* entry = fs_read_attr_dir(dir);
	ASSERT_NE(entry, nullptr);
	EXPECT_STREQ(entry->d_name, "mime");
	EXPECT_EQ(fs_read_attr_dir(dir), nullptr);
	EXPECT_EQ(fs_close_attr_dir(dir), 0);
}

TEST_F(HostAttrTest, MissingAttributesAndBadCalls)
{
	host_attr_info info;
	EXPECT_EQ(fs_stat_attr(fFD, "absent", &info), -1);
	EXPECT_EQ(errno, ENODATA);
	char buffer[4];
	EXPECT_EQ(fs_read_attr(fFD, "absent", 0, 0, buffer, sizeof(buffer)), -1);
	// A value is written whole, from position 0; any other offset is refused.
	EXPECT_EQ(fs_write_attr(fFD, "offset", kStringType, 1, "x", 1), -1);
	EXPECT_EQ(errno, EINVAL);
	std::string tooLong(300, 'a');
	EXPECT_EQ(fs_write_attr(fFD, tooLong.c_str(), kStringType, 0, "x", 1), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(fs_fopen_attr_dir(nullptr), nullptr);
	// None of the refused writes left an attribute behind.
	EXPECT_TRUE(List().empty());
}

}  // namespace
