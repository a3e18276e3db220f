// The daemon's end of the control channel (tools/fuse/ControlProtocol.h):
// queries, live queries and index management for kelfs-query and
// kelfs-index.
//
// Access: a peer may ask only when it could read the volume through the
// mount.  Root and the daemon's own user always may; without allow_other
// Linux lets nobody else into the mount, so nobody else may ask here
// either (and the socket is the daemon user's alone, mode 0600); with
// allow_other (mode 0666) a user may ask when the root directory's mode
// grants it read permission (by its uid, primary and supplementary groups,
// from SO_PEERCRED and SO_PEERGROUPS).  The peer is judged as soon as its
// connection is accepted, before anything is read from it or any thread is
// started for it; one refused gets an `end` record with
// B_PERMISSION_DENIED.  Creating and removing indices changes the volume for
// everybody and is left to root and the daemon's user (the volume itself
// allows it to its owner only).
//
// Bounds: at most `connections` connections are served at once (one more
// is answered B_BUSY and closed); a request must arrive whole within
// `requestTimeoutMs` (else B_TIMED_OUT); a record that cannot be sent within
// `sendTimeoutMs` ends its connection.  A failed accept (out of descriptors)
// waits before the next try instead of spinning, and finished connections
// are closed within a fraction of a second, whether others arrive or not.
//
// Paths of results: a query yields (directory id, name) pairs.  The path of
// a directory is found by walking ".." up to the root and, at each step,
// looking for the child's id among its parent's entries; the paths found
// are kept for the rest of one request (the initial results of a query), not
// across updates of a live query, whose directories may be renamed in
// between.
//
// Live queries: the kernel's notification hook (kernel/notify.h) hands each
// update to the session whose token it carries; the hook only queues it, and
// the session's thread names and sends it.  An update names the entry's
// directory and node; the name it carries is not always the entry's (the
// volume sends the changed key, which is the value of a string attribute, or
// nothing for a removed entry), so the entry's name is looked up by its id
// in its directory.  The session remembers the path it reported for each
// matching node, and an entry that stops matching is reported under that
// path (the name it had when it was renamed away or removed).  An update is
// named on the session's thread while the change behind it may still be
// under way: an entry renamed into a match across directories may then be
// reported under its name in the old directory.  A session that falls more than
// kMaxPendingUpdates behind is ended with B_NO_MEMORY rather than silently
// losing updates.  An entry that changes while the current matches are read
// may be reported among them and again as added.
//
// Threads: one accepting thread and one thread per served connection;
// Stop() ends and joins them all.  Start() sets the notification hook and Stop() clears
// it, so there is one server per process.
#pragma once

#include "tools/fuse/ControlProtocol.h"
#include "tools/fuse/VolumeHost.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <sys/types.h>

class ControlServer {
public:
	ControlServer(VolumeHost* host, bool allowOther) : fHost(host), fAllowOther(allowOther) {}
	~ControlServer() { Stop(); }
	ControlServer(const ControlServer&) = delete;
	ControlServer& operator=(const ControlServer&) = delete;

	struct limits {
		size_t connections = 64;
		int requestTimeoutMs = 3000;
		int sendTimeoutMs = 10000;
		int acceptBackoffMs = 100;
	};
	// Takes effect at the next Start().
	void SetLimits(const limits& limits) { fLimits = limits; }

	// Creates the socket of the mount at `mountPoint` (mounted already: its
	// device number names the socket) and starts serving.  On failure
	// nothing runs and `message` explains.
	status_t Start(const char* mountPoint, char* message, size_t messageSize);
	// Ends every connection (live queries are closed), joins the threads,
	// removes the socket and clears the notification hook.
	void Stop();

	// The most updates a live session may have queued.
	static constexpr size_t kMaxPendingUpdates = 100000;

	struct update {
		int32_t op;
		vnode_id directory;
		vnode_id node;
		std::string name;
	};

	// A live query's queue; the hook fills it, the session's thread empties
	// it.  `wakeup` is an eventfd.
	struct live_session {
		int wakeup = -1;
		std::mutex lock;
		std::deque<update> pending;
		bool overflowed = false;
	};

private:
	struct connection {
		int fd;
		std::thread thread;
		std::atomic<bool> done{false};
	};

	static void NotificationHook(void* data, int32_t port, int32_t token, uint32_t what,
		int32_t op, nspace_id nsida, nspace_id nsidb, vnode_id vnida, vnode_id vnidb,
		vnode_id vnidc, const char* name);

	void AcceptLoop();
	// Judges and starts serving an accepted connection, or refuses it.
	void Admit(int fd);
	// Waits up to `ms` for the stop; answers whether it came.
	bool WaitForStop(int ms);
	void Serve(connection* peer);
	// Joins and closes finished connections (all of them: every one);
	// answers how many are left.
	size_t ReapFinished(bool all);
	bool MayAsk(int fd, bool change);

	using path_map = std::unordered_map<vnode_id, std::string>;

	void RunQuery(int fd, const std::string& text, bool live);
	void RunLiveUpdates(int fd, live_session* session, path_map* reported);
	void ListIndices(int fd);
	void StatIndex(int fd, const std::string& name);
	void ChangeIndex(int fd, const control::request& request);
	status_t CreateIndex(int fd, const std::string& name, uint32_t type);

	status_t DirectoryPath(vnode_id directory, std::string* path);
	status_t NameIn(void* parent, vnode_id child, std::string* name);
	// The path of the entry `name` in `directory`; `cache` (directory paths)
	// may be null.  On failure `path` is the name alone.
	status_t EntryPath(vnode_id directory, const char* name, path_map* cache,
		std::string* path);
	// The path of the node `node` in `directory`, its name looked up there
	// (`fallback` when it is no longer there).
	status_t NodePath(vnode_id directory, vnode_id node, const char* fallback,
		std::string* path);

	VolumeHost* fHost;
	bool fAllowOther;
	limits fLimits;
	std::string fSocketPath;
	ino_t fSocketInode = 0;  // the socket file this server made at fSocketPath
	int fListen = -1;
	int fStopEvent = -1;
	std::thread fAcceptThread;
	bool fHookSet = false;

	// Guards fConnections.
	std::mutex fConnectionLock;
	std::list<std::unique_ptr<connection>> fConnections;

	// Guards fSessions and the counter; the hook takes it with the
	// volume's locks held, so nothing calls into the volume while holding it.
	std::mutex fSessionLock;
	std::unordered_map<int32_t, live_session*> fSessions;
	int32_t fNextToken = 1;
};
