// What the indices and queries of a mounted volume answer, read without
// going through the code under test where that can be avoided: the raw
// entries of an index tree, the answers of one-shot queries through the
// system calls, and the messages of live queries as they arrive.
#pragma once

#include "core/Volume.h"
#include "kernel/fsproto.h"

#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kel_test {

// Every (key bytes, node id) pair of the index `name`; empty when there is
// no such index.
using IndexContents = std::multiset<std::pair<std::string, off_t>>;
IndexContents index_contents(Volume* volume, const char* name);
// The names of every index, in the indices directory's order.
std::vector<std::string> index_names(Volume* volume);
// Whether any index holds an entry for `id`.
bool any_index_names(Volume* volume, off_t id);

// The ids a one-shot query on "/myfs" delivers (a multiset: an or-query may
// deliver a node twice); `status` receives the opening's status.
std::multiset<off_t> run_query(const char* query, status_t* status = nullptr);

// Collects the messages of live queries through the kernel's notification
// hook for its lifetime (one recorder at a time, opened before any live query).
class LiveRecorder {
public:
	struct Message {
		int32_t token;
		int32_t op;
		off_t node;
		std::string name;
		bool operator==(const Message& other) const
		{
			return token == other.token && op == other.op && node == other.node
				&& name == other.name;
		}
		bool operator<(const Message& other) const;
	};

	LiveRecorder();
	~LiveRecorder();
	LiveRecorder(const LiveRecorder&) = delete;
	LiveRecorder& operator=(const LiveRecorder&) = delete;

	// Opens a live query on "/myfs" whose messages carry `token`.
	void* Open(const char* query, int32_t token);
	void Close(void* cookie);
	// The messages since the last call, in arrival order; Sorted in order.
	std::vector<Message> Take();
	std::vector<Message> Sorted();

private:
	static void Hook(void* data, int32_t port, int32_t token, uint32_t what, int32_t op,
		nspace_id, nspace_id, vnode_id, vnode_id, vnode_id node, const char* name);

	std::mutex fLock;
	std::vector<Message> fMessages;
};

std::string to_string(const LiveRecorder::Message& message);
void PrintTo(const LiveRecorder::Message& message, std::ostream* out);

}  // namespace kel_test
