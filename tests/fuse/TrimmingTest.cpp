// The host's trimming of FUSE entries on a volume of the real add-on, without
// FUSE: a small vnode table, entries handed out the way the daemon hands them
// out after a lookup (the walk's reference goes with the entry), and a model
// of the Linux kernel's side.  The drop request drops the model's entry at
// once, as an entry invalidation does; a "kernel" thread of its own then
// forgets the inodes whose entry is gone.  Other threads keep looking entries
// up, forgetting some and renaming some meanwhile.  Run under ThreadSanitizer
// by CI.
#include "tools/fuse/VolumeHost.h"

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "kernel/vnode.h"
#include "platform/debug.h"
#include "tests/fuse/FreshImage.h"
#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using kel_test::TempDir;

constexpr int kTableSize = 256;
constexpr int kFiles = 400;
// Renamed before the others are looked up, and renamed while they are.
constexpr int kEarlyRenames = 40;
constexpr int kLateRenames = 40;
constexpr int kWorkers = 3;
constexpr int kRoundsPerWorker = 1500;

std::atomic<int> sPanics{0};

void count_panic(const char* /*message*/)
{
	sPanics.fetch_add(1);
}

// The Linux kernel's view of the entries.  Every call that changes the host's
// lookup table is made under `lock` together with the matching change here,
// and every such change gets the next `seq`: a drop request whose entry
// changed (was forgotten or renamed) after the previous request ended was
// chosen before the change and is a race every kernel answers with "no such
// entry"; any other stale request is a fault of the host.
struct kernel_model {
	struct inode {
		std::string name;
		uint64_t nlookup = 0;
		bool entry = false;  // the kernel has a name for it
		uint64_t forgotten = 0;
		uint64_t renamed = 0;
	};

	std::mutex lock;
	std::condition_variable wake;
	std::unordered_map<vnode_id, inode> inodes;
	// Every name ever handed out, and whose it is.
	std::unordered_map<std::string, vnode_id> names;
	std::deque<vnode_id> dropped;
	bool done = false;
	uint64_t seq = 0;
	uint64_t lastDropEnd = 0;

	std::vector<std::string> failures;
	int drops = 0;
	int racedDrops = 0;
	int kernelForgets = 0;
	// The first request for `holdName` waits until `released`.
	std::string holdName;
	bool holding = false;
	bool released = false;
	std::vector<std::string> dropNames;
};

class TrimmingTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(make_fresh_image(fDir, "8M", &fImage));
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
		StopTrimming();
		StopKernel();
		if (fStarted) {
			char message[256] = "";
			EXPECT_STATUS(B_OK, fHost.Stop(message, sizeof(message))) << message;
		}
		set_debugger_hook(fOldHook);
	}

	// Creates `name` in the volume's root through the host kernel.
	status_t Create(const std::string& name)
	{
		int fd = sys_open(true, -1, Path(name).c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644,
			false);
		if (fd < 0)
			return fd;
		return sys_close(true, fd);
	}

	static std::string Path(const std::string& name)
	{
		return std::string(VolumeHost::MountPath()) + "/" + name;
	}

	// Looks `name` up in the root, as the daemon's lookup does, and hands
	// the entry out; false when the table is full or the name is gone.
	bool Lookup(const std::string& name)
	{
		if (fHost.TableFull())
			return false;
		vnode_id id;
		{
			VnodeRef dir(&fHost);
			if (dir.SetTo(fHost.RootID()) != B_OK)
				return false;
			if (fHost.Ops().walk(fHost.Cookie(), dir.Node(), name.c_str(), nullptr, &id)
					!= B_OK)
				return false;
		}
		std::lock_guard<std::mutex> locker(fModel.lock);
		fHost.AddLookup(id, kFuseRootId, name.c_str());
		kernel_model::inode& inode = fModel.inodes[id];
		inode.nlookup++;
		inode.entry = true;
		inode.name = name;
		fModel.names[name] = id;
		return true;
	}

	// Renames `from` to `to` and moves the handed-out entry along, as the
	// daemon's rename does.
	status_t Rename(const std::string& from, const std::string& to)
	{
		status_t status = sys_rename(true, -1, Path(from).c_str(), -1, Path(to).c_str());
		if (status != B_OK)
			return status;
		vnode_id id;
		{
			VnodeRef dir(&fHost);
			status = dir.SetTo(fHost.RootID());
			if (status == B_OK)
				status = fHost.Ops().walk(fHost.Cookie(), dir.Node(), to.c_str(), nullptr, &id);
		}
		if (status != B_OK)
			return status;
		{
			std::lock_guard<std::mutex> locker(fModel.lock);
			fHost.Renamed(id, kFuseRootId, to.c_str());
			kernel_model::inode& inode = fModel.inodes[id];
			inode.name = to;
			inode.renamed = ++fModel.seq;
			fModel.names[to] = id;
		}
		fHost.ReleaseID(id);
		return B_OK;
	}

	// The kernel lets go of `name` on its own: one lookup, or all of them
	// (it evicted the inode).
	void Forget(const std::string& name, bool all)
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		auto found = fModel.names.find(name);
		if (found == fModel.names.end())
			return;
		kernel_model::inode& inode = fModel.inodes[found->second];
		if (inode.name != name || inode.nlookup == 0)
			return;
		const uint64_t count = all ? inode.nlookup : 1;
		// The last lookup goes only with the inode.
		if (!all && inode.nlookup < 2)
			return;
		fHost.Forget(found->second, count);
		inode.nlookup -= count;
		if (inode.nlookup == 0) {
			inode.entry = false;
			inode.forgotten = ++fModel.seq;
		}
	}

	// The drop request: checks what is asked for and drops the kernel's entry.
	static int Drop(void* context, uint64_t parent, const char* name, size_t length)
	{
		kernel_model& model = *static_cast<kernel_model*>(context);
		const std::string text(name, length);
		std::unique_lock<std::mutex> locker(model.lock);
		if (!model.holdName.empty() && text == model.holdName && !model.holding) {
			model.holding = true;
			model.wake.notify_all();
			model.wake.wait(locker, [&model] { return model.released; });
		}
		model.drops++;
		model.dropNames.push_back(text);
		auto found = model.names.find(text);
		if (parent != kFuseRootId || found == model.names.end()) {
			model.failures.push_back("asked for an entry never handed out: " + text);
		} else {
			kernel_model::inode& inode = model.inodes[found->second];
			if (inode.name != text) {
				if (inode.renamed > model.lastDropEnd)
					model.racedDrops++;
				else
					model.failures.push_back("asked for " + text + " renamed to " + inode.name);
			} else if (inode.nlookup == 0) {
				if (inode.forgotten > model.lastDropEnd)
					model.racedDrops++;
				else
					model.failures.push_back("asked for the forgotten entry " + text);
			} else {
				inode.entry = false;
				model.dropped.push_back(found->second);
			}
		}
		model.lastDropEnd = ++model.seq;
		model.wake.notify_all();
		return 0;
	}

	// The kernel forgets every inode whose entry was dropped and not looked
	// up again since.
	void Kernel()
	{
		std::unique_lock<std::mutex> locker(fModel.lock);
		while (true) {
			fModel.wake.wait(locker, [this] { return fModel.done || !fModel.dropped.empty(); });
			if (fModel.dropped.empty())
				return;
			const vnode_id id = fModel.dropped.front();
			fModel.dropped.pop_front();
			kernel_model::inode& inode = fModel.inodes[id];
			if (inode.entry || inode.nlookup == 0)
				continue;
			fHost.Forget(id, inode.nlookup);
			inode.nlookup = 0;
			inode.forgotten = ++fModel.seq;
			fModel.kernelForgets++;
		}
	}

	void StartKernel() { fKernel = std::thread(&TrimmingTest::Kernel, this); }

	void StopKernel()
	{
		if (!fKernel.joinable())
			return;
		{
			std::lock_guard<std::mutex> locker(fModel.lock);
			fModel.done = true;
			fModel.wake.notify_all();
		}
		fKernel.join();
	}

	void StopTrimming()
	{
		if (fTrimming) {
			EXPECT_TRUE(fHost.StopTrimming());
		}
		fTrimming = false;
	}

	TempDir fDir;
	std::string fImage;
	VolumeHost fHost;
	bool fStarted = false;
	bool fTrimming = false;
	debugger_hook fOldHook = nullptr;
	kernel_model fModel;
	std::thread fKernel;
};

std::string file_name(int i)
{
	return "f" + std::to_string(i);
}

TEST_F(TrimmingTest, DropsOldestEntriesWhileThreadsLookUpForgetAndRename)
{
	const int files = kFiles + kEarlyRenames + kLateRenames;
	for (int i = 0; i < files; i++)
		ASSERT_STATUS(B_OK, Create(file_name(i))) << i;

	// The oldest entries, renamed before trimming starts: asked for, they
	// must be asked for under their new names.
	for (int i = 0; i < kEarlyRenames; i++)
		ASSERT_TRUE(Lookup(file_name(i)));
	for (int i = 0; i < kEarlyRenames; i++)
		ASSERT_STATUS(B_OK, Rename(file_name(i), "r" + std::to_string(i)));
	ASSERT_FALSE(fHost.Crowded());

	char message[256] = "";
	ASSERT_STATUS(B_OK, fHost.StartTrimming(&TrimmingTest::Drop, &fModel, message,
		sizeof(message))) << message;
	fTrimming = true;
	StartKernel();

	std::atomic<int> lookups{0};
	std::vector<std::thread> workers;
	for (int w = 0; w < kWorkers; w++) {
		workers.emplace_back([this, w, &lookups] {
			std::minstd_rand random(unsigned(w + 1));
			for (int round = 0; round < kRoundsPerWorker; round++) {
				const std::string name =
					file_name(kEarlyRenames + kLateRenames + int(random() % kFiles));
				const unsigned op = random() % 10;
				if (op < 7) {
					if (Lookup(name))
						lookups.fetch_add(1);
				} else {
					Forget(name, op == 9);
				}
			}
		});
	}
	// Entries looked up and renamed while the others come and go.
	std::thread renamer([this] {
		for (int i = kEarlyRenames; i < kEarlyRenames + kLateRenames; i++) {
			if (!Lookup(file_name(i)))
				continue;
			EXPECT_STATUS(B_OK, Rename(file_name(i), "r" + std::to_string(i))) << i;
		}
	});
	for (std::thread& worker : workers)
		worker.join();
	renamer.join();

	// Nothing is looked up any more: the trimming thread and the kernel bring
	// the entries down.
	int waits = 0;
	while (fHost.Crowded() && waits++ < 100000)
		std::this_thread::yield();
	EXPECT_FALSE(fHost.Crowded());
	StopTrimming();
	StopKernel();

	EXPECT_EQ(0, sPanics.load());
	EXPECT_GT(lookups.load(), kTableSize);
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		EXPECT_TRUE(fModel.failures.empty()) << fModel.failures.front();
		EXPECT_GT(fModel.kernelForgets, 0);
		// The early renames were the oldest entries when trimming began.
		const std::set<std::string> asked(fModel.dropNames.begin(), fModel.dropNames.end());
		for (int i = 0; i < kEarlyRenames; i++)
			EXPECT_EQ(1u, asked.count("r" + std::to_string(i))) << i;
		int held = 0;
		for (const auto& inode : fModel.inodes)
			held += inode.second.nlookup > 0 ? 1 : 0;
		EXPECT_LT(size_t(held), fHost.HighWaterMark());
	}

	char message2[256] = "";
	fStarted = false;
	ASSERT_STATUS(B_OK, fHost.Stop(message2, sizeof(message2))) << message2;
	const std::string check = std::string(KELFSCK_PATH) + " -n '" + fImage + "' >/dev/null";
	EXPECT_EQ(0, system(check.c_str()));
}

// An entry renamed while the kernel is being asked to drop it under its old
// name is asked for again, under the new one, once it is among the oldest.
TEST_F(TrimmingTest, EntryRenamedWhileAskedForIsAskedForAgainUnderItsNewName)
{
	const int highWater = int(fHost.HighWaterMark());
	const int files = highWater + 2 * (highWater - int(fHost.LowWaterMark())) + 64;
	for (int i = 0; i < files; i++)
		ASSERT_STATUS(B_OK, Create(file_name(i))) << i;
	fModel.holdName = file_name(0);
	char message[256] = "";
	ASSERT_STATUS(B_OK, fHost.StartTrimming(&TrimmingTest::Drop, &fModel, message,
		sizeof(message))) << message;
	fTrimming = true;
	StartKernel();

	int next = 0;
	for (; next <= highWater; next++)
		ASSERT_TRUE(Lookup(file_name(next))) << next;
	{
		std::unique_lock<std::mutex> locker(fModel.lock);
		fModel.wake.wait(locker, [this] { return fModel.holding; });
	}
	ASSERT_STATUS(B_OK, Rename(file_name(0), "r0"));
	{
		std::lock_guard<std::mutex> locker(fModel.lock);
		fModel.released = true;
		fModel.wake.notify_all();
	}

	// Younger entries push it to the front.
	auto askedAgain = [this] {
		for (const std::string& name : fModel.dropNames) {
			if (name == "r0")
				return true;
		}
		return false;
	};
	for (; next < files; next++) {
		// A full table is refused until the kernel has forgotten some.
		int refusals = 0;
		while (!Lookup(file_name(next)) && refusals++ < 100000)
			std::this_thread::yield();
		ASSERT_LT(refusals, 100000) << next;
		std::lock_guard<std::mutex> locker(fModel.lock);
		if (askedAgain())
			break;
	}
	{
		// A guard against a request that never comes, not a measurement.
		std::unique_lock<std::mutex> locker(fModel.lock);
		EXPECT_TRUE(fModel.wake.wait_for(locker, std::chrono::seconds(30), askedAgain));
		EXPECT_TRUE(fModel.failures.empty()) << fModel.failures.front();
		EXPECT_EQ(1, fModel.racedDrops);
	}
	StopTrimming();
	StopKernel();
	EXPECT_EQ(0, sPanics.load());
}

}  // namespace
