// The control channel of kelfs-fuse: how kelfs-query and kelfs-index ask the
// daemon serving a mount for queries and index changes.
//
// Transport: a UNIX stream socket the daemon creates once the volume is
// mounted, named after the device number Linux gave the mount:
//     RUNTIME_DIR/MAJOR:MINOR.sock
// A tool finds it from stat(MOUNTPOINT).st_dev alone, so every way of naming
// the mount point (symbolic links, relative paths) leads to the same socket,
// and a stale socket of an earlier mount is never taken for this one's (a
// live mount's device number is unique; the daemon replaces a stale socket).
// RUNTIME_DIR is $KELFS_RUNTIME_DIR when set, else /run/kelfs for root, else
// $XDG_RUNTIME_DIR/kelfs; a tool tries $KELFS_RUNTIME_DIR, /run/kelfs and
// $XDG_RUNTIME_DIR/kelfs in that order.
//
// Who may ask is decided by the daemon from the peer's credentials
// (SO_PEERCRED, SO_PEERGROUPS), never by the socket's mode.
//
// Messages: one request per connection, then records until an `end` record
// (a live query goes on sending `added`/`removed` records after its `end`
// until the tool closes the connection).  Numbers are in the host's byte
// order: both ends run on the same machine.
//     request: request_header, then `length` bytes of text (a query or an
//              index name, without terminator)
//     record:  record_header, then `length` bytes of payload
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace control {

constexpr uint32_t kMagic = 0x4b4c4331;	// 'KLC1'
// The longest text or payload either side accepts.
constexpr uint32_t kMaxText = 64 * 1024;

enum class command : uint32_t {
	query = 1,			// text: the query; entry records
	live_query = 2,		// the same, then added/removed records
	index_list = 3,		// index records
	index_create = 4,	// text: the name, `type` the type code
	index_remove = 5,	// text: the name
	index_stat = 6,		// text: the name; one index_stat record
};

enum class record : uint32_t {
	// A matching entry: its path below the mount point (no leading "/").
	// `status` is not B_OK when its directory could not be named; the
	// payload is then the entry's name alone.
	entry = 1,
	added = 2,		// live: starts matching (payload as for entry)
	removed = 3,	// live: stops matching
	index = 4,		// an index name
	index_stat = 5,	// an index_description
	// The request is done (live: the current matches are all sent);
	// `status` is its result, B_OK or the failure's status_t.  A live query
	// that fell too far behind ends with a second `end` (B_NO_MEMORY).
	end = 6,
	// While an index is being created over existing values: the int64
	// number of bytes its tree has grown to so far.
	progress = 7,
};

struct request_header {
	uint32_t magic;
	uint32_t command;
	uint32_t type;
	uint32_t length;
};

struct record_header {
	uint32_t kind;
	int32_t status;
	uint32_t length;
};

struct index_description {
	uint32_t type;
	uint32_t uid;
	uint32_t gid;
	uint32_t reserved;
	int64_t size;
	int64_t modification_time;
	int64_t creation_time;
};

struct request {
	command what;
	uint32_t type;
	std::string text;
};

// Sends every byte or answers false (errno tells why).  SIGPIPE is not
// raised for a peer that went away.
bool send_all(int fd, const void* data, size_t size);
// Reads exactly `size` bytes; false at an early end (errno 0) or an error.
bool receive_all(int fd, void* data, size_t size);

bool send_request(int fd, command what, uint32_t type, const std::string& text);
// Reads and checks a request: B_OK, B_BAD_VALUE for a wrong magic, an unknown
// command or a text longer than kMaxText (told from the header alone, before
// anything else is read or allocated), B_IO_ERROR when the connection ended
// or failed first, B_TIMED_OUT when the whole request did not arrive within
// `timeoutMs` milliseconds (negative: no limit).
status_t receive_request(int fd, request* out, int timeoutMs = -1);

bool send_record(int fd, record kind, int32_t status, const void* payload, size_t length);
// Reads one record: B_OK, B_BAD_VALUE for an unknown kind or a payload
// longer than kMaxText, B_IO_ERROR when the connection ended or failed.
status_t receive_record(int fd, record* kind, int32_t* status, std::string* payload);

// The directory the daemon puts its socket in (empty when there is none).
std::string daemon_runtime_dir();
// The socket's name for a mount with device number `device` in `dir`.
std::string socket_path(const std::string& dir, dev_t device);

// Connects to the daemon serving the mount at `mountPoint`; answers the
// socket, or -1 with the reason in `error`.
int connect_to_mount(const char* mountPoint, std::string* error);

// Index type names ("string", "int32", "uint32", "int64", "uint64",
// "float", "double") and their type codes; false for an unknown one.
bool type_from_name(const std::string& name, uint32_t* type);
// The name of a code, or its 8 hexadecimal digits when it has none.
std::string type_name(uint32_t type);

}  // namespace control
