// The control channel's daemon side: access checks, queries, live updates
// and index management over the mounted volume.
#include "tools/fuse/ControlServer.h"

#include "kernel/notify.h"
#include "kernel/syscalls.h"
#include "platform/status.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// The port live queries are opened with: any port that is not negative
// asks the volume for updates; the token tells the sessions apart.
constexpr int32_t kLivePort = 1;

// How often the accepting thread closes finished connections while any are
// open.
constexpr int kReapIntervalMs = 200;

// Deeper than this a directory chain can only be a loop in a damaged volume.
constexpr int kMaxDepth = 4096;

// Room for one record with the longest name.
constexpr size_t kDirentSize = dirent_size(B_FILE_NAME_LENGTH);

// Read bits of a mode by class of user. MayAsk tests exactly one of them, chosen by who the peer
// is relative to the root directory.
constexpr uint32_t kOwnerRead = 0400;
constexpr uint32_t kGroupRead = 0040;
constexpr uint32_t kOtherRead = 0004;

// Undoes the octal escapes of /proc/self/mountinfo (space, tab, newline,
// backslash).
std::string unescape_mount_field(const std::string& field)
{
	// The kernel writes each escape as a backslash and three octal digits. For "/mnt/my\040disk"
	// the digits "040" give 32, a space; i then moves past the digits, so the result is "/mnt/my
	// disk". A backslash with fewer than three characters after it is copied as it stands.
	std::string out;
	for (size_t i = 0; i < field.size(); i++) {
		if (field[i] == '\\' && i + 3 < field.size() && isdigit(field[i + 1])) {
			out.push_back(char(strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
			i += 3;
		} else {
			out.push_back(field[i]);
		}
	}
	return out;
}

// The device number of the topmost mount at `mountPoint`, from the kernel's
// table: stat() of the mount point would ask this very daemon.
bool mount_device(const std::string& mountPoint, dev_t* device)
{
	std::ifstream table("/proc/self/mountinfo");
	std::string line;
	bool found = false;
	// The loop does not stop at the first match: where several mounts are stacked on one
	// directory, the last matching line overwrites the earlier ones. In a line starting "41 28
	// 0:52 / /mnt/vol", the third field gives major 0 and minor 52, and the fifth is compared with
	// the mount point.
	while (std::getline(table, line)) {
		std::istringstream fields(line);
		std::string id, parent, numbers, root, where;
		if (!(fields >> id >> parent >> numbers >> root >> where))
			continue;
		unsigned major = 0, minor = 0;
		if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
			continue;
		if (unescape_mount_field(where) == mountPoint) {
			*device = makedev(major, minor);
			found = true;
		}
	}
	return found;
}

// Every directory lists itself and its parent under these names, so a search by id has to pass
// over them or it could take one for a child's name.
bool is_dot_or_dot_dot(const char* name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Sends the payload-free record that closes a reply. False means the peer could not be reached,
// and callers then send nothing more.
bool send_end(int fd, status_t status)
{
	return control::send_record(fd, control::record::end, status, nullptr, 0);
}

// The answer to a connection that is not served: one small record to a
// fresh socket, which never waits for a peer that does not read.
void send_end_now(int fd, status_t status)
{
	control::record_header header{uint32_t(control::record::end), status, 0};
	ssize_t sent = send(fd, &header, sizeof(header), MSG_NOSIGNAL | MSG_DONTWAIT);
	(void)sent;
}

}  // namespace

status_t ControlServer::Start(const char* mountPoint, char* message, size_t messageSize)
{
	char resolved[PATH_MAX];
	if (realpath(mountPoint, resolved) == nullptr) {
		snprintf(message, messageSize, "%s: %s", mountPoint, strerror(errno));
		return B_ENTRY_NOT_FOUND;
	}
	dev_t device = 0;
	if (!mount_device(resolved, &device)) {
		snprintf(message, messageSize, "%s is not in the mount table", resolved);
		return B_ENTRY_NOT_FOUND;
	}
	const std::string dir = control::daemon_runtime_dir();
	if (dir.empty()) {
		snprintf(message, messageSize,
			"no runtime directory for the control socket (set XDG_RUNTIME_DIR)");
		return B_ENTRY_NOT_FOUND;
	}
	// Who may ask is checked per peer; without allow_other only the daemon's
	// user (and root) may reach the socket at all.
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
		snprintf(message, messageSize, "cannot make %s: %s", dir.c_str(), strerror(errno));
		return B_ERROR;
	}
	const std::string path = control::socket_path(dir, device);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	if (path.size() >= sizeof(address.sun_path)) {
		snprintf(message, messageSize, "the socket path %s is too long", path.c_str());
		return B_NAME_TOO_LONG;
	}
	memcpy(address.sun_path, path.c_str(), path.size() + 1);

	fListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	fStopEvent = eventfd(0, EFD_CLOEXEC);
	if (fListen < 0 || fStopEvent < 0) {
		snprintf(message, messageSize, "cannot make the control socket: %s", strerror(errno));
		Stop();
		return B_ERROR;
	}
	// A socket of this name belongs to an earlier mount that had the same
	// device number and is gone now (a daemon killed before it could clean up).
	unlink(path.c_str());
	if (bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
		|| chmod(path.c_str(), fAllowOther ? 0666 : 0600) != 0 || listen(fListen, 16) != 0) {
		snprintf(message, messageSize, "cannot serve %s: %s", path.c_str(), strerror(errno));
		Stop();
		return B_ERROR;
	}
	fSocketPath = path;
	struct stat made;
	if (lstat(path.c_str(), &made) == 0)
		fSocketInode = made.st_ino;

	status_t status = set_notification_hook(&ControlServer::NotificationHook, this);
	if (status != B_OK) {
		snprintf(message, messageSize, "cannot take live-query updates: %s",
			status_text(status));
		Stop();
		return status;
	}
	fHookSet = true;
	fAcceptThread = std::thread(&ControlServer::AcceptLoop, this);
	return B_OK;
}

void ControlServer::Stop()
{
	if (fStopEvent >= 0) {
		uint64_t one = 1;
		ssize_t written = write(fStopEvent, &one, sizeof(one));
		(void)written;
	}
	if (fAcceptThread.joinable())
		fAcceptThread.join();
	ReapFinished(true);
	if (fHookSet) {
		// Every live query is closed: no update is on its way any more.
		// Clearing the hook cannot fail.
		ignore_status(set_notification_hook(nullptr, nullptr));
		fHookSet = false;
	}
	if (!fSocketPath.empty()) {
		// The device number, and with it the socket's name, may already
		// belong to the next mount, whose daemon made a socket of its own
		// there: only ours is removed.
		struct stat current;
		if (lstat(fSocketPath.c_str(), &current) == 0 && current.st_ino == fSocketInode)
			unlink(fSocketPath.c_str());
		fSocketPath.clear();
	}
	if (fListen >= 0)
		close(fListen);
	if (fStopEvent >= 0)
		close(fStopEvent);
	fListen = -1;
	fStopEvent = -1;
}

void ControlServer::AcceptLoop()
{
	while (true) {
		// While connections are served, the loop wakes now and then to close
		// the finished ones: their descriptors must not wait for the next
		// client.
		const size_t open = ReapFinished(false);
		pollfd fds[2] = {{fListen, POLLIN, 0}, {fStopEvent, POLLIN, 0}};
		if (poll(fds, 2, open > 0 ? kReapIntervalMs : -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if ((fds[1].revents & POLLIN) != 0)
			return;
		if ((fds[0].revents & POLLIN) == 0)
			continue;
		int fd = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd >= 0) {
			Admit(fd);
			continue;
		}
		// Out of descriptors or memory, the connection stays queued and the
		// socket readable: trying again at once would spin.
		if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
			&& WaitForStop(fLimits.acceptBackoffMs))
			return;
	}
}

bool ControlServer::WaitForStop(int ms)
{
	pollfd stop = {fStopEvent, POLLIN, 0};
	int ready;
	while ((ready = poll(&stop, 1, ms)) < 0 && errno == EINTR) {
	}
	return ready != 0;
}

void ControlServer::Admit(int fd)
{
	// A peer that may not ask costs nothing more than this answer.
	if (!MayAsk(fd, false)) {
		send_end_now(fd, B_PERMISSION_DENIED);
		close(fd);
		return;
	}
	// Connections that just ended make room first.
	std::unique_ptr<connection> peer;
	if (ReapFinished(false) < fLimits.connections)
		peer.reset(new (std::nothrow) connection);
	if (!peer) {
		send_end_now(fd, B_BUSY);
		close(fd);
		return;
	}
	// A peer that stops reading must not hold its thread for good.
	timeval timeout = {fLimits.sendTimeoutMs / 1000, (fLimits.sendTimeoutMs % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
	peer->fd = fd;
	connection* raw = peer.get();
	std::lock_guard<std::mutex> locker(fConnectionLock);
	// Out of threads, the peer is refused like one over the bound; the
	// failure must not leave this thread.
	try {
		raw->thread = std::thread(&ControlServer::Serve, this, raw);
	} catch (const std::system_error&) {
		send_end_now(fd, B_NO_MORE_THREADS);
		close(fd);
		return;
	}
	fConnections.push_back(std::move(peer));
}

size_t ControlServer::ReapFinished(bool all)
{
	std::list<std::unique_ptr<connection>> finished;
	{
		std::lock_guard<std::mutex> locker(fConnectionLock);
		for (auto it = fConnections.begin(); it != fConnections.end();) {
			if (all || (*it)->done.load()) {
				// Wakes a thread waiting on its peer (a live query).
				if (all)
					shutdown((*it)->fd, SHUT_RDWR);
				finished.splice(finished.end(), fConnections, it++);
			} else {
				++it;
			}
		}
	}
	for (auto& peer : finished) {
		if (peer->thread.joinable())
			peer->thread.join();
		close(peer->fd);
	}
	std::lock_guard<std::mutex> locker(fConnectionLock);
	return fConnections.size();
}

void ControlServer::Serve(connection* peer)
{
	const int fd = peer->fd;
	control::request request;
	status_t status = control::receive_request(fd, &request, fLimits.requestTimeoutMs);
	if (status != B_OK) {
		if (status == B_BAD_VALUE || status == B_TIMED_OUT)
			send_end(fd, status);
		peer->done = true;
		return;
	}
	// Whether the peer may ask at all was decided when it was accepted.
	const bool change = request.what == control::command::index_create
		|| request.what == control::command::index_remove;
	if (change && !MayAsk(fd, true)) {
		send_end(fd, B_NOT_ALLOWED);
		peer->done = true;
		return;
	}
	switch (request.what) {
		case control::command::query:
		case control::command::live_query:
			RunQuery(fd, request.text, request.what == control::command::live_query);
			break;
		case control::command::index_list:
			ListIndices(fd);
			break;
		case control::command::index_stat:
			StatIndex(fd, request.text);
			break;
		case control::command::index_create:
		case control::command::index_remove:
			ChangeIndex(fd, request);
			break;
	}
	peer->done = true;
}

// Decides in steps from the strongest right to the weakest: root and the daemon's user first, then
// the refusal of changes and of others without allow_other, then the root directory's mode.
// Whatever cannot be found out, such as the credentials or the root's stat, counts as a refusal.
bool ControlServer::MayAsk(int fd, bool change)
{
	ucred credentials{};
	socklen_t length = sizeof(credentials);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
		return false;
	if (credentials.uid == 0 || credentials.uid == geteuid())
		return true;
	if (change || !fAllowOther)
		return false;

	VnodeRef root(fHost);
	kernel::stat st{};
	if (root.SetTo(fHost->RootID()) != B_OK || fHost->Ops().rstat == nullptr
		|| fHost->Ops().rstat(fHost->Cookie(), root.Node(), &st) != B_OK)
		return false;
	// As in the usual UNIX check, one class alone decides. An owner without the owner bit is
	// refused even if others may read, and with mode 0704 a member of the group is refused while a
	// stranger is admitted.
	if (st.st_uid == credentials.uid)
		return (st.st_mode & kOwnerRead) != 0;

	bool member = st.st_gid == credentials.gid;
	// The buffer has room for the most groups a process can have. The call sets groupsLength to
	// the bytes it filled, so 12 bytes mean three groups of four bytes each. If it fails, the peer
	// is judged by its primary group alone.
	std::vector<gid_t> groups(NGROUPS_MAX);
	socklen_t groupsLength = socklen_t(groups.size() * sizeof(gid_t));
	if (!member
		&& getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupsLength) == 0) {
		for (size_t i = 0; i < groupsLength / sizeof(gid_t); i++)
			member = member || groups[i] == st.st_gid;
	}
	return (st.st_mode & (member ? kGroupRead : kOtherRead)) != 0;
}

// #pragma mark - paths

status_t ControlServer::NameIn(void* parent, vnode_id child, std::string* name)
{
	// Reads the directory one record at a time until an entry has the wanted id, so the cost grows
	// with the directory's size. `name` is written only on success; NodePath depends on this to
	// keep its fallback.
	const vnode_ops& ops = fHost->Ops();
	if (ops.opendir == nullptr || ops.readdir == nullptr)
		return B_NOT_ALLOWED;
	void* cookie = nullptr;
	status_t status = ops.opendir(fHost->Cookie(), parent, &cookie);
	if (status != B_OK)
		return status;
	alignas(kernel::dirent) char buffer[kDirentSize];
	kernel::dirent* record = reinterpret_cast<kernel::dirent*>(buffer);
	bool found = false;
	while (!found) {
		long count = 1;
		status = ops.readdir(fHost->Cookie(), parent, cookie, &count, record, sizeof(buffer));
		// A count of 0 with B_OK is the end of the directory and becomes B_ENTRY_NOT_FOUND below;
		// an error status is returned as it is. Both leave by way of the cleanup of the cookie.
		if (status != B_OK || count <= 0)
			break;
		buffer[sizeof(buffer) - 1] = '\0';
		if (record->d_ino == child && !is_dot_or_dot_dot(record->d_name)) {
			name->assign(record->d_name);
			found = true;
		}
	}
	if (ops.closedir != nullptr)
		ops.closedir(fHost->Cookie(), parent, cookie);
	if (ops.free_dircookie != nullptr)
		ops.free_dircookie(fHost->Cookie(), parent, cookie);
	if (status != B_OK)
		return status;
	return found ? B_OK : B_ENTRY_NOT_FOUND;
}

// Gathers names from the directory upwards and joins them in reverse. Names "b", then "a" give
// "a/b/"; the root itself gives an empty path. The trailing slash lets EntryPath append the
// entry's name directly.
status_t ControlServer::DirectoryPath(vnode_id directory, std::string* path)
{
	if (fHost->Ops().walk == nullptr)
		return B_NOT_ALLOWED;
	std::vector<std::string> names;
	vnode_id current = directory;
	for (int depth = 0; current != fHost->RootID(); depth++) {
		if (depth >= kMaxDepth)
			return B_LINK_LIMIT;
		VnodeRef node(fHost);
		status_t status = node.SetTo(current);
		vnode_id parent = invalid_vnid;
		if (status == B_OK)
			status = fHost->Ops().walk(fHost->Cookie(), node.Node(), "..", nullptr, &parent);
		if (status != B_OK)
			return status;
		// The walk's reference moves into a scoped holder.
		VnodeRef parentNode(fHost);
		// The holder takes its own reference before the walk's is given back, so the parent stays
		// referenced throughout. The walk's reference is released even if the holder fails, or it
		// would leak.
		status = parentNode.SetTo(parent);
		fHost->ReleaseID(parent);
		if (status != B_OK)
			return status;
		// Only the root may be its own parent, and the loop has already ended for the root, so
		// going on would just repeat this step.
		if (parent == current)
			return B_ENTRY_NOT_FOUND;
		std::string name;
		status = NameIn(parentNode.Node(), current, &name);
		if (status != B_OK)
			return status;
		names.push_back(name);
		current = parent;
	}
	path->clear();
	for (auto it = names.rbegin(); it != names.rend(); ++it) {
		path->append(*it);
		path->push_back('/');
	}
	return B_OK;
}

// Joins the directory's path and the name: "a/b/" and "c" give "a/b/c". Only successful lookups
// enter the cache, so a directory that could not be named is tried again for its next entry.
status_t ControlServer::EntryPath(vnode_id directory, const char* name, path_map* cache,
	std::string* path)
{
	status_t status = B_OK;
	if (cache != nullptr && cache->count(directory) != 0) {
		*path = (*cache)[directory];
	} else {
		status = DirectoryPath(directory, path);
		if (status == B_OK && cache != nullptr)
			(*cache)[directory] = *path;
	}
	if (status != B_OK)
		path->clear();
	path->append(name);
	return status;
}

status_t ControlServer::NodePath(vnode_id directory, vnode_id node, const char* fallback,
	std::string* path)
{
	std::string name = fallback;
	VnodeRef dir(fHost);
	if (dir.SetTo(directory) == B_OK) {
		// The update's name is the entry's when it came from the name
		// index; otherwise the entry is looked for by its id.
		vnode_id found = invalid_vnid;
		const bool named = name[0] != '\0' && strlen(name.c_str()) < B_FILE_NAME_LENGTH
			&& fHost->Ops().walk != nullptr
			&& fHost->Ops().walk(fHost->Cookie(), dir.Node(), name.c_str(), nullptr, &found)
				== B_OK;
		if (named)
			fHost->ReleaseID(found);
		// A string attribute's value may happen to equal the name of some other entry. The walk
		// then succeeds but yields a different id, and the directory is searched for the right
		// one. If that search fails, `name` still holds the fallback.
		if (!named || found != node)
			NameIn(dir.Node(), node, &name);
	}
	// No cache is passed, because a directory may have been renamed since an earlier update.
	return EntryPath(directory, name.c_str(), nullptr, path);
}

// #pragma mark - queries

void ControlServer::NotificationHook(void* data, int32_t /*port*/, int32_t token,
	uint32_t what, int32_t op, nspace_id /*nsida*/, nspace_id /*nsidb*/, vnode_id vnida,
	vnode_id /*vnidb*/, vnode_id vnidc, const char* name)
{
	ControlServer* server = static_cast<ControlServer*>(data);
	if (what != uint32_t(B_QUERY_UPDATE))
		return;
	if (op != B_ENTRY_CREATED && op != B_ENTRY_REMOVED)
		return;
	// Held until the wakeup is written: the session lives on the stack of RunQuery, which has to
	// take this lock to unregister it and so cannot destroy it in the middle of this call. The
	// session's own lock is taken inside this one.
	std::lock_guard<std::mutex> locker(server->fSessionLock);
	auto found = server->fSessions.find(token);
	if (found == server->fSessions.end())
		return;
	live_session* session = found->second;
	{
		std::lock_guard<std::mutex> queue(session->lock);
		// With 100000 updates waiting, the next one is dropped and the session marked. The wakeup
		// below is still written, so the thread gets to see the mark.
		if (session->pending.size() >= kMaxPendingUpdates) {
			session->overflowed = true;
		} else {
			session->pending.push_back(update{op, vnida, vnidc, name != nullptr ? name : ""});
		}
	}
	uint64_t one = 1;
	ssize_t written = write(session->wakeup, &one, sizeof(one));
	(void)written;
}

void ControlServer::RunQuery(int fd, const std::string& text, bool live)
{
	live_session session;
	int32_t token = 0;
	if (live) {
		session.wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (session.wakeup < 0) {
			send_end(fd, B_NO_MORE_FDS);
			return;
		}
		// Registered before the query opens, so that no update is missed.
		std::lock_guard<std::mutex> locker(fSessionLock);
		token = fNextToken++;
		if (fNextToken <= 0)
			fNextToken = 1;
		fSessions[token] = &session;
	}

	const char* volume = VolumeHost::MountPath();
	void* cookie = nullptr;
	status_t status = sys_open_query(true, -1, volume, text.c_str(), live ? B_LIVE_QUERY : 0,
		live ? kLivePort : -1, token, &cookie);
	bool connected = true;
	path_map reported;
	if (status == B_OK) {
		path_map paths;
		alignas(kernel::dirent) char buffer[kDirentSize];
		kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
		while (connected) {
			int count = sys_read_query(true, -1, volume, cookie, entry, sizeof(buffer), 1);
			if (count < 0)
				status = count;
			if (count <= 0)
				break;
			buffer[sizeof(buffer) - 1] = '\0';
			std::string path;
			status_t named = EntryPath(entry->d_pino, entry->d_name, &paths, &path);
			if (live && named == B_OK)
				reported[entry->d_ino] = path;
			connected = control::send_record(fd, control::record::entry, named, path.data(),
				path.size());
		}
	}
	if (connected)
		connected = send_end(fd, status);
	if (live && status == B_OK && connected)
		RunLiveUpdates(fd, &session, &reported);

	// Best effort: the session is over; the query's cookie is freed either way.
	if (cookie != nullptr)
		ignore_status(sys_close_query(true, -1, volume, cookie));
	if (live) {
		// The query is gone: no update for this token comes any more.
		{
			std::lock_guard<std::mutex> locker(fSessionLock);
			fSessions.erase(token);
		}
		close(session.wakeup);
	}
}

// Sleeps until the peer or the hook has something, then takes the whole queue at once and sends it
// in order. It returns when the peer is gone, a send fails or the session has overflowed; RunQuery
// does the cleanup.
void ControlServer::RunLiveUpdates(int fd, live_session* session, path_map* reported)
{
	while (true) {
		pollfd fds[2] = {{fd, POLLIN, 0}, {session->wakeup, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// The tool sends nothing after its request: anything readable is
		// its end (or a stop of the daemon).
		if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
			return;
		if ((fds[1].revents & POLLIN) == 0)
			continue;
		uint64_t count;
		// Reading resets the event to zero and has to come before the queue is taken. The hook
		// queues first and writes afterwards, so an update that misses the swap leaves the event
		// readable for the next poll; in the other order its wakeup could be lost. A wakeup that
		// finds an empty queue does no harm.
		ssize_t got = read(session->wakeup, &count, sizeof(count));
		(void)got;
		std::deque<update> updates;
		bool overflowed;
		{
			std::lock_guard<std::mutex> locker(session->lock);
			// Swapping keeps the lock short. Naming an update calls into the volume and sending
			// may block, while the hook needs this lock with the volume's locks held.
			updates.swap(session->pending);
			overflowed = session->overflowed;
		}
		for (const update& change : updates) {
			const bool added = change.op == B_ENTRY_CREATED;
			std::string path;
			status_t named = B_OK;
			auto known = reported->find(change.node);
			// After "docs/a" is renamed to "docs/b" and stops matching, the directory no longer
			// holds the old name, so the remembered "docs/a" is sent and forgotten. A removal of a
			// node not remembered is named like an addition.
			if (!added && known != reported->end()) {
				path = known->second;
				reported->erase(known);
			} else {
				named = NodePath(change.directory, change.node, change.name.c_str(), &path);
				if (added && named == B_OK)
					(*reported)[change.node] = path;
			}
			if (!control::send_record(fd, added ? control::record::added
					: control::record::removed, named, path.data(), path.size()))
				return;
		}
		// Checked after the queue is sent, so the tool gets the updates from before the gap and
		// then learns that the list is no longer complete.
		if (overflowed) {
			send_end(fd, B_NO_MEMORY);
			return;
		}
	}
}

// #pragma mark - indices

void ControlServer::ListIndices(int fd)
{
	const vnode_ops& ops = fHost->Ops();
	if (ops.open_indexdir == nullptr || ops.read_indexdir == nullptr) {
		send_end(fd, B_NOT_ALLOWED);
		return;
	}
	void* cookie = nullptr;
	status_t status = ops.open_indexdir(fHost->Cookie(), &cookie);
	bool connected = true;
	if (status == B_OK) {
		alignas(kernel::dirent) char buffer[kDirentSize];
		kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
		while (connected) {
			long count = 1;
			status = ops.read_indexdir(fHost->Cookie(), cookie, &count, entry, sizeof(buffer));
			if (status != B_OK || count <= 0)
				break;
			buffer[sizeof(buffer) - 1] = '\0';
			connected = control::send_record(fd, control::record::index, B_OK, entry->d_name,
				strlen(entry->d_name));
		}
		// Reached after a lost connection or a read error as well, so an opened cookie is closed
		// and freed in each case.
		if (ops.close_indexdir != nullptr)
			ops.close_indexdir(fHost->Cookie(), cookie);
		if (ops.free_indexdircookie != nullptr)
			ops.free_indexdircookie(fHost->Cookie(), nullptr, cookie);
	}
	if (connected)
		send_end(fd, status);
}

// Sends the description and then `end`; on failure `end` comes alone with the reason.
void ControlServer::StatIndex(int fd, const std::string& name)
{
	const vnode_ops& ops = fHost->Ops();
	if (ops.stat_index == nullptr) {
		send_end(fd, B_NOT_ALLOWED);
		return;
	}
	// A name has to leave room for its terminator, so B_FILE_NAME_LENGTH - 1 bytes is the longest
	// accepted.
	if (name.empty() || name.size() >= B_FILE_NAME_LENGTH) {
		send_end(fd, name.empty() ? B_BAD_VALUE : B_NAME_TOO_LONG);
		return;
	}
	index_info info{};
	status_t status = ops.stat_index(fHost->Cookie(), name.c_str(), &info);
	if (status == B_OK) {
		// Cleared first because the struct goes out as raw bytes: `reserved` is not set below and
		// is sent as 0.
		control::index_description description{};
		description.type = info.type;
		description.uid = info.uid;
		description.gid = info.gid;
		description.size = info.size;
		description.modification_time = info.modification_time;
		description.creation_time = info.creation_time;
		if (!control::send_record(fd, control::record::index_stat, B_OK, &description,
				sizeof(description)))
			return;
	}
	send_end(fd, status);
}

// Creating an index fills it from the values that exist already, which on a
// large volume takes a while: the creation runs on a thread of its own, and
// the client hears how far the index has grown every half second.
status_t ControlServer::CreateIndex(int fd, const std::string& name, uint32_t type)
{
	const vnode_ops& ops = fHost->Ops();
	std::mutex lock;
	std::condition_variable changed;
	bool done = false;
	status_t status = B_ERROR;
	std::thread creator([&] {
		status_t result = ops.create_index(fHost->Cookie(), name.c_str(), int(type), 0);
		std::lock_guard<std::mutex> locked(lock);
		status = result;
		done = true;
		changed.notify_all();
	});

	std::unique_lock<std::mutex> locked(lock);
	while (!changed.wait_for(locked, std::chrono::milliseconds(500), [&] { return done; })) {
		locked.unlock();
		index_info info{};
		if (ops.stat_index != nullptr
			&& ops.stat_index(fHost->Cookie(), name.c_str(), &info) == B_OK) {
			const int64_t size = info.size;
			control::send_record(fd, control::record::progress, B_OK, &size, sizeof(size));
		}
		locked.lock();
	}
	locked.unlock();
	creator.join();
	return status;
}

void ControlServer::ChangeIndex(int fd, const control::request& request)
{
	const vnode_ops& ops = fHost->Ops();
	const bool create = request.what == control::command::index_create;
	if ((create && ops.create_index == nullptr) || (!create && ops.remove_index == nullptr)) {
		send_end(fd, B_NOT_ALLOWED);
		return;
	}
	const std::string& name = request.text;
	if (name.empty() || name.size() >= B_FILE_NAME_LENGTH) {
		send_end(fd, name.empty() ? B_BAD_VALUE : B_NAME_TOO_LONG);
		return;
	}
	if (fHost->ReadOnly()) {
		send_end(fd, B_READ_ONLY_DEVICE);
		return;
	}
	status_t status = create ? CreateIndex(fd, name, request.type)
		: ops.remove_index(fHost->Cookie(), name.c_str());
	// The change is in the log; write it home so the tool's success holds.
	if (status == B_OK && ops.sync != nullptr)
		status = ops.sync(fHost->Cookie());
	send_end(fd, status);
}
