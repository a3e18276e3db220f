// The wire format of kelfs-fuse's control channel, over a socket pair.
#include "platform/status.h"
#include "tests/support/status_assert.h"
#include "tools/fuse/ControlProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Passes control messages through a socket pair on a single thread, so what a test sends before
// its next receive has to fit the socket's buffer. Descriptor 1 is the writing end and descriptor
// 0 the reading end throughout. Valid messages go through the request and record senders, while
// malformed ones are raw headers pushed out with send_all. Tests that cut the stream short close
// the writer last, since nothing can be sent after that. The name and path checks at the end use
// no socket.
class ControlProtocolTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
	void TearDown() override
	{
		close(fds[0]);
		// CloseWriter leaves -1 here; closing the old number a second time could hit a descriptor
		// opened since.
		if (fds[1] >= 0)
			close(fds[1]);
	}
	// Ends the writing side, so that a short message reads as an early end.
	void CloseWriter()
	{
		close(fds[1]);
		fds[1] = -1;
	}

	int fds[2] = {-1, -1};
};

TEST_F(ControlProtocolTest, RequestsAndRecordsArriveWhole)
{
	const std::string query = "(name==*.c)&&(size>1)";
	ASSERT_TRUE(control::send_request(fds[1], control::command::live_query, 7, query));
	control::request request;
	ASSERT_STATUS(B_OK, control::receive_request(fds[0], &request));
	EXPECT_EQ(request.what, control::command::live_query);
	EXPECT_EQ(request.type, 7u);
	EXPECT_EQ(request.text, query);

	// An empty payload, a path, and an end record with a failure.
	ASSERT_TRUE(control::send_record(fds[1], control::record::added, B_OK, "", 0));
	// The length 5 leaves out the terminating NUL, and the received payload must match without
	// one.
	ASSERT_TRUE(control::send_record(fds[1], control::record::entry, B_ENTRY_NOT_FOUND,
		"a/b c", 5));
	// A null payload goes with length 0 and must arrive as an empty string.
	ASSERT_TRUE(control::send_record(fds[1], control::record::end, B_BAD_VALUE, nullptr, 0));
	struct {
		control::record kind;
		int32_t status;
		const char* payload;
	} const expected[] = {
		{control::record::added, B_OK, ""},
		{control::record::entry, B_ENTRY_NOT_FOUND, "a/b c"},
		{control::record::end, B_BAD_VALUE, ""},
	};
	for (const auto& want : expected) {
		SCOPED_TRACE(want.payload);
		control::record kind;
		int32_t status;
		std::string payload;
		ASSERT_STATUS(B_OK, control::receive_record(fds[0], &kind, &status, &payload));
		EXPECT_EQ(kind, want.kind);
		EXPECT_STATUS(want.status, status);
		EXPECT_EQ(payload, want.payload);
	}
}

TEST_F(ControlProtocolTest, MalformedRequestsAreRefused)
{
	struct {
		const char* what;
		control::request_header header;
	} const cases[] = {
		{"wrong magic", {0x12345678, uint32_t(control::command::query), 0, 0}},
		{"unknown command", {control::kMagic, 99, 0, 0}},
		{"command zero", {control::kMagic, 0, 0, 0}},
		{"text too long",
			{control::kMagic, uint32_t(control::command::query), 0, control::kMaxText + 1}},
	};
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.what);
		// Only the header goes out, even where it announces kMaxText + 1 bytes: the refusal must
		// come before any text is awaited, or the receive would block on the open writer. Each
		// refusal must also consume just the header, so that the next case starts on a message
		// boundary.
		ASSERT_TRUE(control::send_all(fds[1], &entry.header, sizeof(entry.header)));
		control::request request;
		EXPECT_STATUS(B_BAD_VALUE, control::receive_request(fds[0], &request));
	}
	// A header that promises more text than comes.
	control::request_header header{control::kMagic, uint32_t(control::command::index_stat), 0,
		10};
	ASSERT_TRUE(control::send_all(fds[1], &header, sizeof(header)));
	ASSERT_TRUE(control::send_all(fds[1], "abc", 3));
	// Of the 10 bytes announced 3 were sent; without the close the receiver would wait for the
	// other 7 forever.
	CloseWriter();
	control::request request;
	EXPECT_STATUS(B_IO_ERROR, control::receive_request(fds[0], &request));
}

TEST_F(ControlProtocolTest, MalformedRecordsAreRefused)
{
	control::record_header unknown{42, 0, 0};
	control::record_header huge{uint32_t(control::record::entry), 0, control::kMaxText + 1};
	ASSERT_TRUE(control::send_all(fds[1], &unknown, sizeof(unknown)));
	ASSERT_TRUE(control::send_all(fds[1], &huge, sizeof(huge)));
	control::record kind;
	int32_t status;
	std::string payload;
	EXPECT_STATUS(B_BAD_VALUE, control::receive_record(fds[0], &kind, &status, &payload));
	EXPECT_STATUS(B_BAD_VALUE, control::receive_record(fds[0], &kind, &status, &payload));
	// The length is refused before the one-byte payload is read. Nothing may reach the socket
	// either, as the last receive expects a bare end of stream.
	EXPECT_FALSE(control::send_record(fds[1], control::record::entry, 0, "x",
		control::kMaxText + 1));
	CloseWriter();
	EXPECT_STATUS(B_IO_ERROR, control::receive_record(fds[0], &kind, &status, &payload));
}

TEST(ControlNames, TypesRoundTripAndSocketsAreNamedByDevice)
{
	for (const char* name : {"string", "int32", "uint32", "int64", "uint64", "float", "double"}) {
		SCOPED_TRACE(name);
		uint32_t type = 0;
		ASSERT_TRUE(control::type_from_name(name, &type));
		EXPECT_EQ(control::type_name(type), name);
	}
	uint32_t type = 0;
	EXPECT_FALSE(control::type_from_name("colour", &type));
	EXPECT_FALSE(control::type_from_name("", &type));
	// A code without a name comes out as eight lower-case hex digits with no prefix.
	EXPECT_EQ(control::type_name(0x12ab34cd), "12ab34cd");
	EXPECT_EQ(control::socket_path("/run/kelfs", makedev(0, 41)), "/run/kelfs/0:41.sock");
	// Major 259 exceeds 8 bits and minor 70000 exceeds 16, so a truncated device number would show
	// in the path.
	EXPECT_EQ(control::socket_path("/x", makedev(259, 70000)), "/x/259:70000.sock");
}

}  // namespace
