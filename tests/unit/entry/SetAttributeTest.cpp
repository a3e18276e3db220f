// Setting a whole attribute in one step (IOCTL_SET_ATTRIBUTE): the value and
// type are replaced together or not at all, the conditions of the request
// are checked before anything changes, and a live query sees one change.
#include "tests/unit/entry/EntryFixture.h"
#include "tests/unit/entry/IndexProbe.h"

#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"

#include <string>
#include <vector>

namespace kel_test {
namespace {

// Set() stores every starting value in the tests below as kText, so a request with kRaw or kLong
// shows whether the type was replaced or kept.
constexpr uint32_t kText = 0x43535452;  // 'CSTR'
constexpr uint32_t kRaw = 0x52415754;   // 'RAWT'
constexpr uint32_t kLong = 0x4C4F4E47;  // 'LONG'

// What one attribute looked like when it was read. A default Value means "no such attribute", and
// it differs from an existing attribute with an empty value because exists is compared too.
struct Value {
	bool exists = false;
	uint32_t type = 0;
	std::string bytes;
	bool operator==(const Value& other) const
	{
		return exists == other.exists && type == other.type && bytes == other.bytes;
	}
};

// googletest calls this to print a Value in a failed comparison. The stream goes back to decimal
// before the byte count, and only the first 20 bytes are shown, so a 5000-byte value stays
// readable.
void PrintTo(const Value& value, std::ostream* out)
{
	if (!value.exists)
		*out << "(none)";
	else
		*out << std::hex << value.type << std::dec << " " << value.bytes.size() << " bytes \""
			 << value.bytes.substr(0, 20) << "\"";
}

class SetAttributeTest : public EntryFixture {
protected:
	int Open(const std::string& name)
	{
		int fd = sys_open(true, -1, P(name).c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
		EXPECT_GE(fd, 0) << name;
		return fd;
	}

	// A null `bytes` asks to keep the present value. An empty string also gives length 0 but
	// passes a non-null pointer, and so asks for an empty value.
	static status_t Set(int fd, const char* name, uint32_t type, const std::string* bytes,
		uint32_t flags)
	{
		set_attribute_request request{};
		request.name = name;
		request.type = type;
		request.value = bytes != nullptr ? bytes->data() : nullptr;
		request.length = bytes != nullptr ? bytes->size() : 0;
		request.flags = flags;
		return sys_ioctl(true, fd, IOCTL_SET_ATTRIBUTE, &request, sizeof(request));
	}

	// Reads through the file system's own hooks, so no descriptor is needed. A missing attribute
	// gives the default Value.
	Value Read(const std::string& file, const char* name)
	{
		Value value;
		Inode* inode = Get(file);
		if (inode == nullptr)
			return value;
		attr_info info{};
		if (fs_entry.stat_attr(fVolume, inode, name, &info) == B_OK) {
			value.exists = true;
			value.type = info.type;
			value.bytes.assign(size_t(info.size), '\0');
			// The length goes in as the room in the buffer and comes back as the bytes read.
			// Cutting the string to it makes a short read show up as a mismatch.
			size_t length = value.bytes.size();
			EXPECT_STATUS(B_OK, fs_entry.read_attr(fVolume, inode, name, 0,
				&value.bytes[0], &length, 0));
			value.bytes.resize(length);
		}
		Put(inode);
		return value;
	}
};

TEST_F(SetAttributeTest, TheValueAndTypeAreReplacedTogetherOrNotAtAll)
{
	const std::string small = "small";
	const std::string large(5000, 'L');  // an attribute inode
	const std::string empty;
	struct Case {
		const char* what;
		const std::string* before;    // null: no attribute
		uint32_t type;
		const std::string* value;     // null: keep the value
		uint32_t flags;
		status_t status;
		Value after;
		const char* name = "note";
	};
	const Value none;
	// In rows that expect an error, `after` repeats the starting state. With KEEP_TYPE, a kText
	// "small" that is sent kRaw and the large bytes ends as kText with the large bytes.
	const Case cases[] = {
		{"small over large", &large, kText, &small, 0, B_OK, {true, kText, small}},
		{"large over small", &small, kRaw, &large, 0, B_OK, {true, kRaw, large}},
		{"empty over large", &large, kRaw, &empty, 0, B_OK, {true, kRaw, empty}},
		{"retype keeps the bytes", &large, kLong, nullptr, 0, B_OK, {true, kLong, large}},
		{"retype of nothing makes it empty", nullptr, kLong, nullptr, 0, B_OK,
			{true, kLong, empty}},
		{"an existing one keeps its type", &small, kRaw, &large,
			KEL_SET_ATTRIBUTE_KEEP_TYPE, B_OK, {true, kText, large}},
		{"a new one takes the type", nullptr, kRaw, &small, KEL_SET_ATTRIBUTE_KEEP_TYPE, B_OK,
			{true, kRaw, small}},
		{"create over an existing one", &small, kText, &large, KEL_SET_ATTRIBUTE_CREATE,
			B_FILE_EXISTS, {true, kText, small}},
		{"replace of a missing one", nullptr, kText, &small, KEL_SET_ATTRIBUTE_REPLACE,
			B_ENTRY_NOT_FOUND, none},
		{"type 0 over small", &small, 0, &large, 0, B_BAD_VALUE, {true, kText, small}},
		{"type 0 over large", &large, 0, nullptr, 0, B_BAD_VALUE, {true, kText, large}},
		{"both conditions", &small, kText, &large,
			KEL_SET_ATTRIBUTE_CREATE | KEL_SET_ATTRIBUTE_REPLACE, B_BAD_VALUE,
			{true, kText, small}},
		{"a name the file system keeps", nullptr, kText, &small, 0, B_NOT_ALLOWED, none,
			"last_modified"},
	};
	int n = 0;
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		// Each case gets its own file, f0, f1 and so on, so no attribute of an earlier case, kept
		// across the remounts, can affect it.
		const std::string file = "f" + std::to_string(n++);
		const char* name = test.name;
		int fd = Open(file);
		if (test.before != nullptr) {
			ASSERT_STATUS(B_OK, Set(fd, name, kText, test.before, 0));
		}
		EXPECT_STATUS(test.status, Set(fd, name, test.type, test.value, test.flags));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		// For the reserved name only the status is checked; the row's `after` is not compared.
		if (test.status == B_NOT_ALLOWED)
			continue;
		EXPECT_EQ(test.after, Read(file, name));
		ASSERT_STATUS(B_OK, Remount());
		EXPECT_EQ(test.after, Read(file, name)) << "after a remount";
	}
}

TEST_F(SetAttributeTest, ALiveQuerySeesOneChangeAndNoneForAFailure)
{
	LiveRecorder recorder;
	// The 3 comes back as the first field of each message from this query.
	void* cookie = recorder.Open("color == red*", 3);
	int fd = Open("f");
	const vnode_id id = Ino("f");
	using M = LiveRecorder::Message;
	const std::string red = "red";
	const std::string reddish(3000, 'r');
	const std::string blue = "blue";
	// Empties the recorder, so each later Take() returns only what the step before it caused.
	recorder.Take();

	ASSERT_STATUS(B_OK, Set(fd, "color", kText, &red, 0));
	EXPECT_EQ((std::vector<M>{{3, B_ENTRY_CREATED, id, "red"}}), recorder.Take());
	// Still a match, now in an attribute inode: nothing leaves, nothing comes.
	std::string longRed = "red" + reddish;
	ASSERT_STATUS(B_OK, Set(fd, "color", kText, &longRed, 0));
	EXPECT_EQ(std::vector<M>{}, recorder.Take());
	// Either call would end the match if it stored "blue", so an empty recorder shows that neither
	// changed anything.
	EXPECT_STATUS(B_BAD_VALUE, Set(fd, "color", 0, &blue, 0));
	EXPECT_STATUS(B_FILE_EXISTS, Set(fd, "color", kText, &blue, KEL_SET_ATTRIBUTE_CREATE));
	EXPECT_EQ(std::vector<M>{}, recorder.Take());
	ASSERT_STATUS(B_OK, Set(fd, "color", kText, &blue, 0));
	std::vector<M> messages = recorder.Take();
	// This must hold before messages[0] is read.
	ASSERT_EQ(1u, messages.size());
	EXPECT_EQ(B_ENTRY_REMOVED, messages[0].op);
	EXPECT_EQ(id, messages[0].node);

	EXPECT_STATUS(B_OK, sys_close(true, fd));
	recorder.Close(cookie);
}

}  // namespace
}  // namespace kel_test
