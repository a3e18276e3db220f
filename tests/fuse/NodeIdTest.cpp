// FUSE node ids on a volume of the real add-on, without FUSE: requests made
// the way the daemon makes them (load by id, let go when done; a lookup is
// counted before its walk's reference ends; a removal holds what it removes
// across the removal) against a model of the Linux kernel.  The model keeps
// inodes by number with their lookup counts, evicts them at random (their
// forgets reach the host late and in any order, as they do from the kernel's
// forget queue), asks for the attributes of any number it knows, and locks
// the directory for creates and removals as the kernel does.  Every file gets
// a serial number of its own in an attribute when it is made: a number the
// kernel knows must always lead to the file it was handed out for.  Run
// under ThreadSanitizer by CI.
#include "tools/fuse/VolumeHost.h"

#include "kernel/fsproto.h"
#include "platform/debug.h"
#include "tests/fuse/FreshImage.h"
#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using kel_test::TempDir;

constexpr int kTableSize = 128;
constexpr int kNames = 400;
constexpr int kWorkers = 4;
constexpr int kRoundsPerWorker = 2500;
// Unlinked inodes the kernel keeps using at most at a time.
constexpr int kKeptUnlinked = 16;
constexpr const char* kSerialAttribute = "serial";
constexpr int kSerialType = 0x4C4C4E47;

std::atomic<int> sPanics{0};

void count_panic(const char* /*message*/)
{
	sPanics.fetch_add(1);
}

// The Linux kernel's side: the inodes it holds, by number.
struct kernel_model {
	struct inode {
		int64_t serial;
		uint64_t nlookup;
		// Requests using it right now: it is not evicted meanwhile.
		int pinned;
		// Its name is gone: it is evicted as soon as nobody uses it.
		bool unlinked;
		// Unlinked and still used (an open file, a working directory)
		// until an eviction picks it.
		bool kept;
	};
	struct forget {
		vnode_id id;
		uint64_t count;
	};

	std::mutex lock;
	std::unordered_map<vnode_id, inode> inodes;
	// Forgets on their way to the host.
	std::vector<forget> forgets;
	// The serials each number was seen with over the run.
	std::unordered_map<vnode_id, std::set<int64_t>> serials;
	std::vector<std::string> failures;
	size_t mostKnown = 0;
	int kept = 0;
	int keptStats = 0;
};

class NodeIdTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(make_fresh_image(fDir, "4M", &fImage));
		sPanics = 0;
		fOldHook = set_debugger_hook(count_panic);
		char message[256] = "";
		fHost.SetTableSize(kTableSize);
		ASSERT_STATUS(B_OK, fHost.Start(KELFS_PATH, fImage.c_str(), false, message,
			sizeof(message))) << message;
		fStarted = true;
	}

	void TearDown() override
	{
		if (fStarted) {
			char message[256] = "";
			EXPECT_STATUS(B_OK, fHost.Stop(message, sizeof(message))) << message;
		}
		set_debugger_hook(fOldHook);
	}

	void Fail(const std::string& what)
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		fModel.failures.push_back(what);
	}

	// The serial the node `id` carries; false when it cannot be loaded.
	bool SerialOf(vnode_id id, int64_t* serial)
	{
		VnodeRef node(&fHost);
		if (node.SetTo(id) != B_OK)
			return false;
		size_t length = sizeof(*serial);
		return fHost.Ops().read_attr(fHost.Cookie(), node.Node(), kSerialAttribute, kSerialType,
			serial, &length, 0) == B_OK && length == sizeof(*serial);
	}

	// The kernel takes an entry for `id` (its walk's or create's reference
	// still held) carrying `serial`.
	void Entry(vnode_id id, int64_t serial)
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		fHost.AddLookup(id);
		auto inserted = fModel.inodes.emplace(id, kernel_model::inode{serial, 0, 0, false, false});
		kernel_model::inode& inode = inserted.first->second;
		if (inode.serial != serial) {
			fModel.failures.push_back("number " + std::to_string(id) + " of serial "
				+ std::to_string(inode.serial) + " now leads to serial "
				+ std::to_string(serial));
		}
		inode.nlookup++;
		fModel.serials[id].insert(serial);
		if (fModel.inodes.size() > fModel.mostKnown)
			fModel.mostKnown = fModel.inodes.size();
	}

	void Lookup(const std::string& name)
	{
		std::shared_lock<std::shared_mutex> dir(fDirLock);
		VnodeRef root(&fHost);
		vnode_id id;
		if (root.SetTo(fHost.RootID()) != B_OK
			|| fHost.Ops().walk(fHost.Cookie(), root.Node(), name.c_str(), nullptr, &id) != B_OK)
			return;
		int64_t serial = -1;
		if (SerialOf(id, &serial))
			Entry(id, serial);
		else
			Fail("no serial on the walked " + name);
		fHost.ReleaseID(id);
	}

	void Create(const std::string& name)
	{
		std::unique_lock<std::shared_mutex> dir(fDirLock);
		VnodeRef root(&fHost);
		if (root.SetTo(fHost.RootID()) != B_OK)
			return;
		const vnode_ops& ops = fHost.Ops();
		vnode_id id;
		void* cookie = nullptr;
		if (ops.create(fHost.Cookie(), root.Node(), name.c_str(),
				OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_READ_WRITE, 0644, &id, &cookie) != B_OK)
			return;
		const int64_t serial = fNextSerial.fetch_add(1);
		VnodeRef node(&fHost);
		status_t status = node.SetTo(id);
		if (status == B_OK) {
			ops.close(fHost.Cookie(), node.Node(), cookie);
			ops.free_cookie(fHost.Cookie(), node.Node(), cookie);
			size_t length = sizeof(serial);
			status = ops.write_attr(fHost.Cookie(), node.Node(), kSerialAttribute, kSerialType,
				&serial, &length, 0);
		}
		if (status == B_OK)
			Entry(id, serial);
		else
			Fail("cannot make " + name);
		fHost.ReleaseID(id);
	}

	void Remove(const std::string& name)
	{
		std::unique_lock<std::shared_mutex> dir(fDirLock);
		VnodeRef root(&fHost);
		vnode_id id;
		if (root.SetTo(fHost.RootID()) != B_OK
			|| fHost.Ops().walk(fHost.Cookie(), root.Node(), name.c_str(), nullptr, &id) != B_OK)
			return;
		if (fHost.Ops().unlink(fHost.Cookie(), root.Node(), name.c_str()) == B_OK) {
			fHost.Removed(id);
			std::lock_guard<std::mutex> locker(fModel.lock);
			auto found = fModel.inodes.find(id);
			if (found != fModel.inodes.end()) {
				found->second.unlinked = true;
				// Every other one stays in use for a while, a few at a time
				// (each holds a vnode record, as an open file does).
				if (fModel.kept < kKeptUnlinked && found->second.serial % 2 == 0) {
					found->second.kept = true;
					fModel.kept++;
				}
				EvictIfUnused(found);
			}
		}
		fHost.ReleaseID(id);
	}

	// fModel.lock held: an unlinked inode goes once nobody uses it.
	void EvictIfUnused(std::unordered_map<vnode_id, kernel_model::inode>::iterator inode)
	{
		if (!inode->second.unlinked || inode->second.kept || inode->second.pinned > 0)
			return;
		fModel.forgets.push_back({inode->first, inode->second.nlookup});
		fModel.inodes.erase(inode);
	}

	// Asks for the node of a number the kernel holds, as getattr does.
	void Stat(std::minstd_rand* random)
	{
		vnode_id id = invalid_vnid;
		int64_t expected = 0;
		{
			std::lock_guard<std::mutex> locker(fModel.lock);
			if (fModel.inodes.empty())
				return;
			auto it = fModel.inodes.begin();
			std::advance(it, (*random)() % fModel.inodes.size());
			id = it->first;
			expected = it->second.serial;
			it->second.pinned++;
			fModel.keptStats += it->second.kept ? 1 : 0;
		}
		int64_t serial = -1;
		if (!SerialOf(id, &serial))
			Fail("number " + std::to_string(id) + " of serial " + std::to_string(expected)
				+ " cannot be loaded");
		else if (serial != expected)
			Fail("number " + std::to_string(id) + " of serial " + std::to_string(expected)
				+ " reads serial " + std::to_string(serial));
		std::lock_guard<std::mutex> locker(fModel.lock);
		auto found = fModel.inodes.find(id);
		found->second.pinned--;
		EvictIfUnused(found);
	}

	// The kernel evicts an inode nobody uses; its forget goes on the queue.
	void Evict(std::minstd_rand* random)
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		if (fModel.inodes.empty())
			return;
		auto it = fModel.inodes.begin();
		std::advance(it, (*random)() % fModel.inodes.size());
		if (it->second.pinned > 0)
			return;
		fModel.kept -= it->second.kept ? 1 : 0;
		fModel.forgets.push_back({it->first, it->second.nlookup});
		fModel.inodes.erase(it);
	}

	// Hands one queued forget, any of them, to the host; false when none.
	bool DeliverForget(std::minstd_rand* random)
	{
		kernel_model::forget forget;
		{
			std::lock_guard<std::mutex> locker(fModel.lock);
			if (fModel.forgets.empty())
				return false;
			const size_t pick = (*random)() % fModel.forgets.size();
			forget = fModel.forgets[pick];
			fModel.forgets[pick] = fModel.forgets.back();
			fModel.forgets.pop_back();
		}
		fHost.Forget(forget.id, forget.count);
		return true;
	}

	TempDir fDir;
	std::string fImage;
	VolumeHost fHost;
	bool fStarted = false;
	debugger_hook fOldHook = nullptr;
	kernel_model fModel;
	std::shared_mutex fDirLock;
	std::atomic<int64_t> fNextSerial{1};
};

TEST_F(NodeIdTest, KnownNumbersLeadToTheirOwnNodesThroughRemovalsAndReuse)
{
	std::vector<std::thread> threads;
	for (int w = 0; w < kWorkers; w++) {
		threads.emplace_back([this, w] {
			std::minstd_rand random(unsigned(w + 1));
			for (int round = 0; round < kRoundsPerWorker; round++) {
				const std::string name = "f" + std::to_string(random() % kNames);
				const unsigned op = random() % 20;
				if (op < 6)
					Lookup(name);
				else if (op < 10)
					Create(name);
				else if (op < 13)
					Remove(name);
				else if (op < 18)
					Stat(&random);
				else
					Evict(&random);
			}
		});
	}
	std::atomic<bool> done{false};
	// The forget queue, emptied at its own pace.
	std::thread forgets([this, &done] {
		std::minstd_rand random(99);
		while (!done.load()) {
			if (!DeliverForget(&random))
				std::this_thread::yield();
		}
	});
	for (std::thread& thread : threads)
		thread.join();
	done = true;
	forgets.join();

	// The kernel lets go of everything: nothing is known or held any more.
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		for (const auto& inode : fModel.inodes)
			fModel.forgets.push_back({inode.first, inode.second.nlookup});
		fModel.inodes.clear();
	}
	std::minstd_rand random(7);
	while (DeliverForget(&random)) {
	}
	EXPECT_EQ(0u, fHost.KnownNodes());
	EXPECT_EQ(0u, fHost.HeldNodes());

	EXPECT_EQ(0, sPanics.load());
	std::lock_guard<std::mutex> locker(fModel.lock);
	EXPECT_TRUE(fModel.failures.empty()) << fModel.failures.size() << " failures, first: "
		<< fModel.failures.front();
	// The run meant something: the kernel knew far more numbers than there
	// are vnode records, and blocks of removed files were made into new ones.
	EXPECT_GT(fModel.mostKnown, size_t(kTableSize));
	int reused = 0;
	for (const auto& seen : fModel.serials)
		reused += seen.second.size() > 1 ? 1 : 0;
	EXPECT_GT(reused, 0);
	EXPECT_GT(fModel.keptStats, 0);

	char message[256] = "";
	fStarted = false;
	ASSERT_STATUS(B_OK, fHost.Stop(message, sizeof(message))) << message;
	const std::string check = std::string(KELFSCK_PATH) + " -n '" + fImage + "' >/dev/null";
	EXPECT_EQ(0, system(check.c_str()));
}

// Removed while known, a node stays the kernel's until its last lookup is
// forgotten, also when that forget comes in parts; then it is let go, and a
// number nobody knows any more answers as stale instead of as another file.
TEST_F(NodeIdTest, RemovedNodeIsHeldUntilItsLastLookupIsForgotten)
{
	Create("a");
	Lookup("a");
	vnode_id id;
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		ASSERT_EQ(1u, fModel.inodes.size());
		id = fModel.inodes.begin()->first;
		EXPECT_EQ(2u, fModel.inodes.begin()->second.nlookup);
	}
	// A forget for a number never handed out changes nothing.
	fHost.Forget(id + 1, 5);
	EXPECT_EQ(1u, fHost.KnownNodes());

	Remove("a");
	EXPECT_EQ(1u, fHost.HeldNodes());
	int64_t serial = -1;
	EXPECT_TRUE(SerialOf(id, &serial));
	EXPECT_EQ(1, serial);

	fHost.Forget(id, 1);
	EXPECT_EQ(1u, fHost.HeldNodes());
	EXPECT_TRUE(SerialOf(id, &serial));
	// More than is left is taken as what is left.
	fHost.Forget(id, 7);
	EXPECT_EQ(0u, fHost.HeldNodes());
	EXPECT_EQ(0u, fHost.KnownNodes());
	void* node = nullptr;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fHost.Get(id, &node));
}

// An entry read just before its node was removed reaches the kernel after
// the removal: counting it holds the node, since the removal found nobody
// to hold it for.
TEST_F(NodeIdTest, EntryCountedAfterItsNodeWasRemovedHoldsIt)
{
	Create("a");
	vnode_id id;
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		ASSERT_EQ(1u, fModel.inodes.size());
		id = fModel.inodes.begin()->first;
	}
	fHost.Forget(id, 1);
	ASSERT_EQ(0u, fHost.KnownNodes());

	VnodeRef root(&fHost);
	ASSERT_STATUS(B_OK, root.SetTo(fHost.RootID()));
	vnode_id walked;
	ASSERT_STATUS(B_OK, fHost.Ops().walk(fHost.Cookie(), root.Node(), "a", nullptr, &walked));
	ASSERT_EQ(id, walked);
	ASSERT_STATUS(B_OK, fHost.Ops().unlink(fHost.Cookie(), root.Node(), "a"));
	fHost.Removed(id);
	EXPECT_EQ(0u, fHost.HeldNodes());
	fHost.AddLookup(id);
	fHost.ReleaseID(walked);
	EXPECT_EQ(1u, fHost.HeldNodes());
	int64_t serial = -1;
	EXPECT_TRUE(SerialOf(id, &serial));
	EXPECT_EQ(1, serial);

	fHost.Forget(id, 1);
	EXPECT_EQ(0u, fHost.HeldNodes());
	void* node = nullptr;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fHost.Get(id, &node));
}

}  // namespace
