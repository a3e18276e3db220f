// A fresh volume mounted at "/myfs" through the kernel emulation, with
// helpers that go through its system calls.
#pragma once

#include "core/Inode.h"
#include "kernel/fsproto.h"
#include "tests/unit/inode/InodeFixture.h"

#include <string>
#include <vector>

namespace kel_test {

class EntryFixture : public InodeFixture {
protected:
	void SetUp() override;
	void TearDown() override;

	static std::string P(const std::string& name) { return "/myfs/" + name; }

	// Writes `data` to a new (or truncated) file; closes it.
	status_t WriteFile(const std::string& name, const std::vector<uint8_t>& data);
	// The whole file; empty on failure (with a test failure).
	std::vector<uint8_t> ReadFile(const std::string& name);
	vnode_id Ino(const std::string& name, bool eatlink = false);
	kernel::stat Stat(const std::string& name, bool eatlink = false);
	// The names of a directory in the order read, with the ids.
	std::vector<std::pair<std::string, vnode_id>> List(const std::string& directory);

	status_t Remount();

	// The node of `name`, with a reference the caller gives back with Put.
	Inode* Get(const std::string& name);
	void Put(Inode* inode);

	// Whether the index `index` holds `id` under `key`.
	bool IndexHolds(const char* index, const void* key, uint16_t length, vnode_id id);

	// The notification names printed while `action` runs.
	template<typename Action>
	std::vector<std::string> Notifications(Action action);
	static std::vector<std::string> NotificationLines(const std::string& output);
};

template<typename Action>
std::vector<std::string> EntryFixture::Notifications(Action action)
{
	fflush(stdout);
	testing::internal::CaptureStdout();
	action();
	fflush(stdout);
	return NotificationLines(testing::internal::GetCapturedStdout());
}

// Acts as another caller while in scope.
class AsCaller {
public:
	AsCaller(int64_t uid, int64_t gid);
	~AsCaller();
};

std::vector<uint8_t> Pattern(size_t size, uint32_t seed);

}  // namespace kel_test
