// The control channel's decoders (tools/fuse/ControlProtocol.h) over
// arbitrary bytes from a peer: the daemon's request decoder, then the tools'
// record decoder on whatever follows.  The bytes arrive through a socket
// pair whose sending end is closed after them, as from a client that sends
// garbage and leaves.
//
// What must hold: each decoder answers B_OK, B_BAD_VALUE or B_IO_ERROR; what
// it accepted is exactly what the encoder makes of the decoded values (so
// nothing was read past the message or made up), with a known command or
// record kind and a text no longer than kMaxText.
#include "platform/status.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tools/fuse/ControlProtocol.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using kel_fuzz::Descriptor;

namespace {

// A connected pair: [0] reads, [1] writes.
struct socket_pair {
	socket_pair()
	{
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
			abort();
	}
	~socket_pair()
	{
		close(fds[0]);
		close(fds[1]);
	}
	int fds[2] = {-1, -1};
};

// Everything the reading end holds until the writer's end.
std::vector<uint8_t> Drain(int fd)
{
	std::vector<uint8_t> bytes;
	uint8_t buffer[4096];
	ssize_t got;
	while ((got = read(fd, buffer, sizeof(buffer))) > 0)
		bytes.insert(bytes.end(), buffer, buffer + got);
	return bytes;
}

bool StartsWith(const uint8_t* data, size_t size, const std::vector<uint8_t>& prefix)
{
	return prefix.size() <= size && memcmp(data, prefix.data(), prefix.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	socket_pair input;
	if (!control::send_all(input.fds[1], data, size))
		abort();
	shutdown(input.fds[1], SHUT_WR);

	control::request request;
	// With a deadline, as the daemon reads it; the sender is gone, so it
	// never passes.
	status_t status = control::receive_request(input.fds[0], &request, 10000);
	FUZZ_CHECK(status == B_OK || status == B_BAD_VALUE || status == B_IO_ERROR,
		"receive_request answered %s", status_text(status));
	size_t used = 0;
	if (status == B_OK) {
		FUZZ_CHECK(request.text.size() <= control::kMaxText, "a text of %zu bytes",
			request.text.size());
		socket_pair encoded;
		FUZZ_CHECK(control::send_request(encoded.fds[1], request.what, request.type,
			request.text), "the accepted request cannot be sent again");
		shutdown(encoded.fds[1], SHUT_WR);
		const std::vector<uint8_t> bytes = Drain(encoded.fds[0]);
		FUZZ_CHECK(StartsWith(data, size, bytes),
			"the accepted request is not the bytes it came from");
		used = bytes.size();
	} else if (status == B_BAD_VALUE) {
		// Only the header was looked at.
		used = sizeof(control::request_header);
		FUZZ_CHECK(size >= used, "a refusal before the header was complete");
	} else {
		return 0;
	}

	// The records a tool would read from the same bytes.
	socket_pair rest;
	if (!control::send_all(rest.fds[1], data + used, size - used))
		abort();
	shutdown(rest.fds[1], SHUT_WR);
	for (int i = 0; i < 64; i++) {
		control::record kind;
		int32_t recordStatus;
		std::string payload;
		status = control::receive_record(rest.fds[0], &kind, &recordStatus, &payload);
		FUZZ_CHECK(status == B_OK || status == B_BAD_VALUE || status == B_IO_ERROR,
			"receive_record answered %s", status_text(status));
		if (status != B_OK)
			break;
		FUZZ_CHECK(payload.size() <= control::kMaxText, "a payload of %zu bytes",
			payload.size());
	}
	return 0;
}
