/*
 * Reads a mounted volume's index trees directly and drives queries through the system calls, so
 * that a test can compare the two. The index helpers build on one another: the indices directory's
 * tree gives names and node ids, an id gives the index's inode, and that inode's tree gives the
 * entries. Query helpers address the volume by the path "/myfs" rather than by pointer. The
 * recorder's hook fills a list under a lock, and taking the messages empties it again. A live
 * query needs the recorder constructed first and its cookie closed afterwards.
 */
#include "tests/unit/entry/IndexProbe.h"

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/QueryRun.h"
#include "kernel/notify.h"
#include "kernel/syscalls.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace kel_test {

static IndexContents tree_contents(BPlusTree* tree)
{
	IndexContents contents;
	TreeIterator iterator(tree);
	// Keys are raw bytes with a separate length, so the string is built from both and may contain
	// zero bytes.
	uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
	uint16_t length;
	off_t value;
	while (iterator.GetNextEntry(key, &length, sizeof(key), &value) == B_OK)
		contents.insert({std::string(reinterpret_cast<char*>(key), length), value});
	return contents;
}

static std::vector<std::pair<std::string, off_t>> index_nodes(Volume* volume)
{
	std::vector<std::pair<std::string, off_t>> indices;
	Inode* root = volume->IndicesNode();
	BPlusTree* tree;
	// A failure here looks the same to callers as a volume without indices: an empty list.
	if (root == nullptr || root->GetTree(&tree) != B_OK)
		return indices;
	for (const auto& entry : tree_contents(tree))
		indices.push_back(entry);
	return indices;
}

IndexContents index_contents(Volume* volume, const char* name)
{
	for (const auto& index : index_nodes(volume)) {
		if (index.first != name)
			continue;
		void* node = nullptr;
		// The reference taken here keeps the inode and its tree alive while they are read;
		// put_vnode below must balance it even when GetTree fails.
		if (get_vnode(volume->ID(), index.second, &node) != B_OK)
			return {};
		IndexContents contents;
		BPlusTree* tree;
		if (static_cast<Inode*>(node)->GetTree(&tree) == B_OK)
			contents = tree_contents(tree);
		EXPECT_EQ(B_OK, put_vnode(volume->ID(), index.second));
		return contents;
	}
	return {};
}

std::vector<std::string> index_names(Volume* volume)
{
	std::vector<std::string> names;
	for (const auto& index : index_nodes(volume))
		names.push_back(index.first);
	return names;
}

bool any_index_names(Volume* volume, off_t id)
{
	for (const std::string& name : index_names(volume)) {
		for (const auto& entry : index_contents(volume, name.c_str())) {
			if (entry.second == id)
				return true;
		}
	}
	return false;
}

std::multiset<off_t> run_query(const char* query, status_t* _status)
{
	std::multiset<off_t> ids;
	void* cookie = nullptr;
	status_t status = sys_open_query(true, -1, "/myfs", query, 0, -1, 0, &cookie);
	// Stored before the early return, so a refused query reports its status along with an empty
	// set.
	if (_status != nullptr)
		*_status = status;
	if (status != B_OK)
		return ids;
	// Holds one record with a name of maximum length; the alignment is needed for the cast to
	// dirent.
	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	while (sys_read_query(true, -1, "/myfs", cookie, dirent, sizeof(buffer), 1) == 1)
		ids.insert(dirent->d_ino);
	EXPECT_STATUS(B_OK, sys_close_query(true, -1, "/myfs", cookie));
	return ids;
}

bool LiveRecorder::Message::operator<(const Message& other) const
{
	return std::tie(token, op, node, name)
		< std::tie(other.token, other.op, other.node, other.name);
}

LiveRecorder::LiveRecorder()
{
	EXPECT_STATUS(B_OK, set_notification_hook(&LiveRecorder::Hook, this));
}

LiveRecorder::~LiveRecorder()
{
	EXPECT_EQ(B_OK, set_notification_hook(nullptr, nullptr));
}

void* LiveRecorder::Open(const char* query, int32_t token)
{
	void* cookie = nullptr;
	EXPECT_STATUS(B_OK,
		sys_open_query(true, -1, "/myfs", query, QUERY_LIVE, 1, token, &cookie)) << query;
	return cookie;
}

void LiveRecorder::Close(void* cookie)
{
	if (cookie != nullptr) {
		EXPECT_STATUS(B_OK, sys_close_query(true, -1, "/myfs", cookie));
	}
}

std::vector<LiveRecorder::Message> LiveRecorder::Take()
{
	std::lock_guard<std::mutex> locker(fLock);
	std::vector<Message> messages;
	// Swapping under the lock hands over each message once, even if Hook runs concurrently.
	messages.swap(fMessages);
	return messages;
}

std::vector<LiveRecorder::Message> LiveRecorder::Sorted()
{
	std::vector<Message> messages = Take();
	std::sort(messages.begin(), messages.end());
	return messages;
}

void LiveRecorder::Hook(void* data, int32_t /*port*/, int32_t token, uint32_t /*what*/,
	int32_t op, nspace_id, nspace_id, vnode_id, vnode_id, vnode_id node, const char* name)
{
	LiveRecorder* recorder = static_cast<LiveRecorder*>(data);
	std::lock_guard<std::mutex> locker(recorder->fLock);
	// Constructing a std::string from a null pointer is undefined, so a message without a name
	// gets a visible placeholder.
	recorder->fMessages.push_back({token, op, node, name != nullptr ? name : "(null)"});
}

std::string to_string(const LiveRecorder::Message& message)
{
	return std::to_string(message.token) + (message.op == B_ENTRY_CREATED ? " +" : " -")
		+ std::to_string(message.node) + " \"" + message.name + "\"";
}

}  // namespace kel_test

namespace kel_test {

// GoogleTest finds this by argument-dependent lookup, which is why it lives in the message's
// namespace.
void PrintTo(const LiveRecorder::Message& message, std::ostream* out)
{
	*out << to_string(message);
}

}  // namespace kel_test
