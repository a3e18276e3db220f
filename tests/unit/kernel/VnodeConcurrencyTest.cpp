// A vnode that one thread is loading is shared, not loaded twice, by a thread
// that asks for it meanwhile, and announcing it meanwhile (new_vnode) waits
// for the load instead of going on while the loader cannot finish.
#include "tests/unit/kernel/KernelFixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kel_test {
namespace {

// Holds the first read_vnode of `id` until Release().
class ReadGate {
public:
	void Arm(MemFs* fs, vnode_id id)
	{
		fs->readHook = [this, id](vnode_id vnid) {
			if (vnid != id)
				return;
			std::unique_lock<std::mutex> lock(fMutex);
			fEntered = true;
			fChanged.notify_all();
			fChanged.wait(lock, [this] { return fReleased; });
		};
	}

	void WaitUntilEntered()
	{
		std::unique_lock<std::mutex> lock(fMutex);
		fChanged.wait(lock, [this] { return fEntered; });
	}

	void Release()
	{
		std::lock_guard<std::mutex> lock(fMutex);
		fReleased = true;
		fChanged.notify_all();
	}

private:
	std::mutex fMutex;
	std::condition_variable fChanged;
	bool fEntered = false;
	bool fReleased = false;
};

class VnodeConcurrencyTest : public KernelTest {};

TEST_F(VnodeConcurrencyTest, SecondLoaderSharesTheLoad)
{
	const nspace_id nsid = fVolume->Nsid();
	const vnode_id id = fVolume->AddNode(1, "f", S_TYPE_FILE | 0644);
	ReadGate gate;
	gate.Arm(fVolume, id);

	status_t first = B_ERROR, second = B_ERROR;
	void* firstNode = nullptr;
	void* secondNode = nullptr;
	std::thread loader([&] { first = get_vnode(nsid, id, &firstNode); });
	gate.WaitUntilEntered();
	std::thread sharer([&] { second = get_vnode(nsid, id, &secondNode); });
	gate.Release();
	loader.join();
	sharer.join();
	fVolume->readHook = nullptr;

	EXPECT_STATUS(B_OK, first);
	EXPECT_STATUS(B_OK, second);
	EXPECT_EQ(firstNode, secondNode);
	EXPECT_EQ(1u, fVolume->readVnodes.size());
	ASSERT_STATUS(B_OK, put_vnode(nsid, id));
	ASSERT_STATUS(B_OK, put_vnode(nsid, id));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, put_vnode(nsid, id));
}

TEST_F(VnodeConcurrencyTest, NewVnodeWaitsForALoadInProgress)
{
	const nspace_id nsid = fVolume->Nsid();
	const vnode_id id = fVolume->AddNode(1, "f", S_TYPE_FILE | 0644);
	void* node = fVolume->nodes[id];
	ReadGate gate;
	gate.Arm(fVolume, id);

	status_t loaded = B_ERROR, announced = B_ERROR;
	void* loadedNode = nullptr;
	testing::internal::CaptureStdout();
	std::thread loader([&] { loaded = get_vnode(nsid, id, &loadedNode); });
	gate.WaitUntilEntered();
	std::thread announcer([&] { announced = new_vnode(nsid, id, node); });
	gate.Release();
	loader.join();
	announcer.join();
	testing::internal::GetCapturedStdout();
	fVolume->readHook = nullptr;

	// Both end up holding the one record with the one node; nothing panicked.
	EXPECT_STATUS(B_OK, loaded);
	EXPECT_STATUS(B_OK, announced);
	EXPECT_EQ(node, loadedNode);
	EXPECT_EQ(0, sPanics);
	const int idle = Idle();
	ASSERT_STATUS(B_OK, put_vnode(nsid, id));
	EXPECT_EQ(idle, Idle());
	ASSERT_STATUS(B_OK, put_vnode(nsid, id));
	EXPECT_EQ(idle + 1, Idle());
}

}  // namespace
}  // namespace kel_test
