// A mounted fresh volume with a flat set of files in its root directory, the
// changes the index code sees (create, rename, resize, touch, attribute
// writes, remove), and the reference answers the tests compare with: a scan
// of every node, and a walk of every entry of an index tree.
#pragma once

#include "core/Index.h"
#include "core/Query.h"
#include "core/QueryRun.h"
#include "tests/unit/inode/InodeFixture.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kel_test {

class IndexFixture : public InodeFixture {
protected:
	void SetUp() override;

	// A file (mode S_FILE | 0644) in the root, entered into the indices.
	off_t CreateFile(const char* name);
	// A directory in the root (entered into "name" only).
	off_t CreateDirectory(const char* name);
	// Renames the root's entry `from` to `to`, as the name-space code does:
	// the directory entry, the name entry and the "name" index.
	void Rename(const char* from, const char* to);
	// Sets the data size and moves the "size" entry.
	void Resize(off_t id, off_t size);
	// Sets a new modification time (seconds) and moves "last_modified".
	void Touch(off_t id, int64_t seconds);
	// Writes attribute `name` of `type` from offset 0.
	void WriteAttribute(off_t id, const char* name, uint32_t type, const void* data,
		size_t length);
	void Remove(const char* name);
	// Creates an index as the super-user.
	void CreateIndex(const char* name, uint32_t type);

	// Every node in the root directory by name (without "." and "..").
	std::map<std::string, off_t> Entries();
	// The ids whose node satisfies `query` (evaluated on a fresh parse).
	std::multiset<off_t> Scan(const char* query);
	// The ids a query run delivers, in delivery order.
	std::vector<off_t> Run(const char* query, uint32_t flags = 0, status_t* status = nullptr);
	// Every (key, id) entry of index `name`; keys as raw bytes.
	std::multiset<std::pair<std::string, off_t>> IndexEntries(const char* name);

	// Lines that send_notification printed while `action` ran.
	template<typename Action>
	std::vector<std::string> Notifications(Action action);
};

// The raw bytes of an int64 key.
std::string int64_key(int64_t value);
// Splits printed output into the send_notification lines.
std::vector<std::string> notification_lines(const std::string& output);

template<typename Action>
std::vector<std::string> IndexFixture::Notifications(Action action)
{
	testing::internal::CaptureStdout();
	action();
	return notification_lines(testing::internal::GetCapturedStdout());
}

}  // namespace kel_test
