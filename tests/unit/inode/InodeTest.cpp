// Inodes on a mounted volume: kel_read_vnode of good and bad blocks, of
// inodes under creation and of inodes that are gone, the type predicates, the
// permission rule, and creations that cannot complete yet being undone.
#include "tests/unit/inode/InodeFixture.h"

#include "core/Journal.h"
#include "kernel/fsproto.h"

#include <cstring>
#include <functional>

namespace kel_test {
namespace {

struct BadInode {
	const char* what;
	std::function<void(kel_inode&)> damage;
	status_t expected;
};

class InodeTest : public InodeFixture {
protected:
	// Plants the case's inode in a free block, mounts, loads it by id and
	// expects the refusal, with or without the "corrupt" report.
	void ExpectPlantedInodeRefused(const BadInode& c, bool reportsCorrupt)
	{
		PlantInode(c.damage);
		ASSERT_STATUS(B_OK, Mount());
		Inode* inode = nullptr;
		testing::internal::CaptureStdout();
		status_t status = ReadVnode(FreeBlock(), &inode);
		std::string output = testing::internal::GetCapturedStdout();
		EXPECT_STATUS(c.expected, status);
		EXPECT_EQ(nullptr, inode);
		if (reportsCorrupt)
			EXPECT_NE(std::string::npos, output.find(" is corrupt!")) << output;
		else
			EXPECT_EQ(std::string::npos, output.find("corrupt")) << output;
		if (inode != nullptr)
			ReleaseVnode(inode);
		ASSERT_STATUS(B_OK, Unmount());
	}

	// Writes `node` into the free block used by the tests, as a copy of the
	// root inode that names that block, then changed by `change`.
	void PlantInode(const std::function<void(kel_inode&)>& change)
	{
		std::vector<uint8_t> block = ReadBlock(RootBlock());
		kel_inode& node = *reinterpret_cast<kel_inode*>(block.data());
		block_run own = block_run::Run(int32_t(FreeBlock() >> 13),
			uint16_t(FreeBlock() & 8191), 1);
		node.inode_num = own;
		change(node);
		WriteBlock(FreeBlock(), block);
	}
};

TEST_F(InodeTest, ReadVnodeLoadsTheRootAndTheIndices)
{
	ASSERT_STATUS(B_OK, Mount());
	struct Loaded {
		const char* what;
		off_t block;
		bool directory;
		bool index;
		bool empty;  // a directory holding only "." and ".." is empty
	};
	const Loaded nodes[] = {
		{"root", RootBlock(), true, false, true},
		{"indices root", IndicesBlock(), false, false, false},
		{"name", IndexBlock("name"), false, true, true},
		{"size", IndexBlock("size"), false, true, true},
		{"last_modified", IndexBlock("last_modified"), false, true, true},
	};
	for (const Loaded& c : nodes) {
		SCOPED_TRACE(c.what);
		ASSERT_GT(c.block, 0);
		Inode* inode = nullptr;
		ASSERT_STATUS(B_OK, ReadVnode(c.block, &inode));
		ASSERT_NE(nullptr, inode);
		EXPECT_EQ(c.block, inode->ID());
		EXPECT_EQ(fVolume->ToBlockRun(c.block), inode->BlockRun());
		EXPECT_TRUE(inode->IsContainer());
		EXPECT_STATUS(B_OK, inode->InitCheck(true));
		EXPECT_EQ(c.directory, inode->IsDirectory());
		EXPECT_EQ(c.index, inode->IsIndex());
		EXPECT_EQ(c.empty, inode->IsEmpty());
		ReleaseVnode(inode);
	}
}

// Blocks kel_read_vnode must refuse, and with what.
TEST_F(InodeTest, ReadVnodeRefusesBlocksThatAreNoValidInodeOfTheirOwn)
{
	const block_run root = fFormatted.SuperBlock().root_dir;
	const BadInode cases[] = {
		{"magic", [](kel_inode& n) { n.magic1 = 0x12345678; }, B_ERROR},
		{"a copy of the root, naming the root", [root](kel_inode& n) { n.inode_num = root; },
			B_ERROR},
		{"not in use", [](kel_inode& n) { n.flags = 0; }, B_ERROR},
		{"inode_num of length 2", [](kel_inode& n) { n.inode_num.length = 2; }, B_ERROR},
		{"inode_num aliasing the block through an oversized start",
			[](kel_inode& n) {
				// Group 0 with start = the block number names the same block
				// arithmetically, but it is no run of this volume.
				n.inode_num = block_run::Run(0, uint16_t(n.inode_num.start + 8192), 1);
			},
			B_ERROR},
	};

	for (const BadInode& c : cases) {
		SCOPED_TRACE(c.what);
		ExpectPlantedInodeRefused(c, true);
	}
}

TEST_F(InodeTest, ReadVnodeAcceptsAPlantedInodeThatNamesItsBlock)
{
	PlantInode([](kel_inode& n) { n.mode = S_FILE | 0644; });
	ASSERT_STATUS(B_OK, Mount());
	Inode* inode = nullptr;
	ASSERT_STATUS(B_OK, ReadVnode(FreeBlock(), &inode));
	EXPECT_EQ(FreeBlock(), inode->ID());
	EXPECT_TRUE(inode->HasUserAccessableStream());
	BPlusTree* tree = nullptr;
	EXPECT_STATUS(B_BAD_VALUE, inode->GetTree(&tree));
	EXPECT_FALSE(inode->IsEmpty());
	ReleaseVnode(inode);
}

TEST_F(InodeTest, ReadVnodeRefusesIdsOutsideTheVolume)
{
	ASSERT_STATUS(B_OK, Mount());
	const vnode_id ids[] = {-1, kNumBlocks, kNumBlocks + 1};
	for (vnode_id id : ids) {
		SCOPED_TRACE(id);
		Inode* inode = nullptr;
		testing::internal::CaptureStdout();
		status_t status = ReadVnode(id, &inode);
		std::string output = testing::internal::GetCapturedStdout();
		EXPECT_STATUS(B_ERROR, status);
		EXPECT_NE(std::string::npos, output.find("requested!")) << output;
	}
}

TEST_F(InodeTest, InodeLeftNotReadyIsBusyWhateverItsEtcHolds)
{
	// etc holds garbage: it must never be taken for the creating object.
	PlantInode([](kel_inode& n) {
		n.flags |= INODE_NOT_READY;
		n.etc = 0xDEADBEEF;
	});
	ASSERT_STATUS(B_OK, Mount());
	Inode* inode = nullptr;
	testing::internal::CaptureStdout();
	status_t status = ReadVnode(FreeBlock(), &inode);
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_STATUS(B_BUSY, status);
	EXPECT_NE(std::string::npos, output.find("inode is not becoming unbusy")) << output;
}

// A load by id of a block that a creation holds never makes a node of its
// own (the creator publishes the node) and never waits for the creator,
// which could not publish while the load holds the vnode.
TEST_F(InodeTest, InodeUnderCreationIsNotLoadedByIdUntilItsCreationEnds)
{
	ASSERT_STATUS(B_OK, Mount());
	Transaction transaction(fVolume, off_t(0));
	ASSERT_TRUE(transaction.IsStarted());
	InodeAllocator allocator(&transaction);
	block_run run;
	Inode* created = nullptr;
	block_run parent = fVolume->RootNode()->BlockRun();
	ASSERT_STATUS(B_OK, allocator.New(&parent, S_FILE | 0644, run, &created));
	ASSERT_NE(nullptr, created);
	EXPECT_EQ(run, created->BlockRun());
	EXPECT_EQ(INODE_IN_USE | INODE_NOT_READY, created->Flags());
	const off_t block = fVolume->ToBlock(run);
	EXPECT_TRUE(Inode::IsBeingCreated(fVolume, block));
	created->Node()->parent = parent;

	auto expectBusy = [&](const char* when) {
		SCOPED_TRACE(when);
		Inode* read = nullptr;
		testing::internal::CaptureStdout();
		EXPECT_STATUS(B_BUSY, ReadVnode(fVolume->ToVnode(run), &read));
		std::string output = testing::internal::GetCapturedStdout();
		EXPECT_EQ(nullptr, read);
		// A creation in progress is no damage.
		EXPECT_EQ(std::string::npos, output.find("unbusy")) << output;
		EXPECT_EQ(std::string::npos, output.find("corrupt")) << output;
	};
	expectBusy("filled, not ready");
	EXPECT_STATUS(B_OK, allocator.Keep());
	expectBusy("ready, not yet published");

	allocator.Unregister();
	EXPECT_FALSE(Inode::IsBeingCreated(fVolume, block));
	Inode* read = nullptr;
	ASSERT_STATUS(B_OK, ReadVnode(fVolume->ToVnode(run), &read));
	EXPECT_NE(created, read);
	EXPECT_EQ(fVolume->ToVnode(run), read->ID());
	ReleaseVnode(read);

	// The test owns the object; the creation stays (in an abandoned
	// transaction).
	delete created;
}

// Blocks whose inode is gone: a removed inode keeps its contents when its
// block is freed, and so does the block of an undone creation.  An id that
// still names one comes from an entry read before the node went.
TEST_F(InodeTest, ReadVnodeAnswersInodesThatAreGoneAsNotFound)
{
	const BadInode cases[] = {
		{"removed", [](kel_inode& n) { n.flags = INODE_IN_USE | INODE_DELETED; },
			B_ENTRY_NOT_FOUND},
		{"removed directory", [](kel_inode& n) { n.flags |= INODE_DELETED; }, B_ENTRY_NOT_FOUND},
		{"undone creation", [](kel_inode& n) { n.flags = INODE_NOT_READY; }, B_ENTRY_NOT_FOUND},
		// Still in use: left marked by a creator that is gone (damage).
		{"not ready, in use", [](kel_inode& n) { n.flags = INODE_IN_USE | INODE_NOT_READY; },
			B_BUSY},
	};
	for (const BadInode& c : cases) {
		SCOPED_TRACE(c.what);
		ExpectPlantedInodeRefused(c, false);
	}
}

// The race of a load by a stale id, made deterministic: the node is removed
// and its block freed, a load by its id comes in, and then a creation reuses
// the block.  The load must leave nothing behind that the creation's
// new_vnode would meet.
TEST_F(InodeTest, StaleIdOfARemovedNodeLoadsNothingAndTheBlockIsReused)
{
	ASSERT_STATUS(B_OK, Mount());
	const off_t usedBefore = fVolume->UsedBlocks();
	Inode* root = fVolume->RootNode();

	auto create = [&](const char* name, off_t* id) {
		Transaction transaction(fVolume, off_t(0));
		ASSERT_TRUE(transaction.IsStarted());
		ASSERT_STATUS(B_OK, Inode::Create(&transaction, root, name, S_FILE | 0644, 0, 0, id));
		transaction.Done();
	};
	off_t id = -1;
	create("gone", &id);
	{
		Transaction transaction(fVolume, off_t(0));
		ASSERT_STATUS(B_OK, root->Remove(&transaction, "gone", nullptr, false));
		transaction.Done();
	}
	// The creator's reference was the last: the block is freed now.
	ASSERT_STATUS(B_OK, put_vnode(fVolume->ID(), id));
	ASSERT_EQ(usedBefore, fVolume->UsedBlocks());

	void* node = nullptr;
	testing::internal::CaptureStdout();
	status_t status = get_vnode(fVolume->ID(), id, &node);
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, status);
	EXPECT_EQ(std::string::npos, output.find("corrupt")) << output;
	if (status == B_OK) {
		EXPECT_EQ(B_OK, put_vnode(fVolume->ID(), id));
	}

	// The block is handed out again once its free is committed.
	ASSERT_STATUS(B_OK, fVolume->Sync());
	off_t reused = -1;
	create("newcomer", &reused);
	ASSERT_EQ(id, reused) << "the allocator did not hand out the freed block again";
	ASSERT_STATUS(B_OK, get_vnode(fVolume->ID(), id, &node));
	Inode* inode = static_cast<Inode*>(node);
	{
		SimpleLocker locker(inode->SmallDataLock());
		ASSERT_NE(nullptr, inode->Name());
		EXPECT_STREQ("newcomer", inode->Name());
	}
	EXPECT_EQ(INODE_IN_USE, inode->Flags() & (INODE_IN_USE | INODE_DELETED | INODE_NOT_READY));
	EXPECT_STATUS(B_OK, put_vnode(fVolume->ID(), id));
	EXPECT_STATUS(B_OK, put_vnode(fVolume->ID(), id));
}

TEST_F(InodeTest, AllocatorUndoesACreationThatIsNotKept)
{
	ASSERT_STATUS(B_OK, Mount());
	const off_t usedBefore = fVolume->UsedBlocks();
	block_run run;
	{
		Transaction transaction(fVolume, off_t(0));
		InodeAllocator allocator(&transaction);
		Inode* created = nullptr;
		ASSERT_STATUS(B_OK, allocator.New(nullptr, S_FILE | 0644, run, &created));
		EXPECT_EQ(usedBefore + 1, fVolume->UsedBlocks());
	}
	EXPECT_EQ(usedBefore, fVolume->UsedBlocks());
	EXPECT_STATUS(B_ERROR, fVolume->Allocator().IsRunAllocated(run));
	EXPECT_FALSE(Inode::IsBeingCreated(fVolume, fVolume->ToBlock(run)));
	// The transaction was undone: the block holds what it held before, no
	// inode.
	Inode* inode = nullptr;
	EXPECT_NE(B_OK, ReadVnode(fVolume->ToVnode(run), &inode));
	EXPECT_EQ(nullptr, inode);
	CachedBlock cached(fVolume, run);
	ASSERT_NE(nullptr, cached.Block());
	EXPECT_EQ(0u, reinterpret_cast<const kel_inode*>(cached.Block())->magic1);
}

// A named creation enters the new node under its name in the parent's tree
// and hands the caller a referenced node; removing it by name in a later
// transaction gives every block back.
TEST_F(InodeTest, NamedCreationsEnterTheParentAndRemovalGivesTheBlocksBack)
{
	ASSERT_STATUS(B_OK, Mount());
	const off_t usedBefore = fVolume->UsedBlocks();

	struct Creation {
		const char* what;
		const char* name;
		int32_t mode;
	};
	const Creation cases[] = {
		{"file in the root", "file", S_FILE | 0644},
		{"directory in the root", "dir", S_DIRECTORY | 0755},
	};
	for (const Creation& c : cases) {
		SCOPED_TRACE(c.what);
		off_t id = -1;
		{
			Transaction transaction(fVolume, off_t(0));
			Inode* inode = nullptr;
			ASSERT_STATUS(B_OK, Inode::Create(&transaction, fVolume->RootNode(), c.name, c.mode,
				0, 0, &id, &inode));
			ASSERT_NE(nullptr, inode);
			EXPECT_EQ(id, inode->ID());
			EXPECT_GT(fVolume->UsedBlocks(), usedBefore);
			transaction.Done();
		}

		BPlusTree* tree = nullptr;
		ASSERT_STATUS(B_OK, fVolume->RootNode()->GetTree(&tree));
		off_t found = -1;
		EXPECT_STATUS(B_OK, tree->Find(reinterpret_cast<const uint8_t*>(c.name),
			uint16_t(strlen(c.name)), &found));
		EXPECT_EQ(id, found);

		{
			Transaction transaction(fVolume, off_t(0));
			off_t removed = -1;
			EXPECT_STATUS(B_OK, fVolume->RootNode()->Remove(&transaction, c.name, &removed,
				(c.mode & S_DIRECTORY) != 0));
			EXPECT_EQ(id, removed);
			transaction.Done();
		}
		// The caller's reference was the last: the node goes away with it.
		EXPECT_STATUS(B_OK, remove_vnode(fVolume->ID(), id));
		EXPECT_STATUS(B_OK, put_vnode(fVolume->ID(), id));
		EXPECT_EQ(usedBefore, fVolume->UsedBlocks());
	}
}

TEST_F(InodeTest, CreatingOverAnExistingEntryOpensItOrRefuses)
{
	ASSERT_STATUS(B_OK, Mount());
	Inode* indices = fVolume->IndicesNode();
	Inode* root = fVolume->RootNode();
	const off_t nameIndex = IndexBlock("name");
	ASSERT_GT(nameIndex, 0);
	const off_t usedBefore = fVolume->UsedBlocks();

	struct Existing {
		const char* what;
		Inode* parent;
		const char* name;
		int32_t mode;
		int omode;
		status_t expected;
	};
	const Existing cases[] = {
		{"exclusive", indices, "name", S_FILE | 0644, OPEN_EXCLUSIVE, B_FILE_EXISTS},
		{"a directory over an entry", indices, "name", S_DIRECTORY | 0755, 0, B_FILE_EXISTS},
		{"a file over a directory", root, ".", S_FILE | 0644, 0, B_IS_A_DIRECTORY},
		{"a file over an index", indices, "name", S_FILE | 0644, OPEN_READ_WRITE, B_OK},
	};
	for (const Existing& c : cases) {
		SCOPED_TRACE(c.what);
		Transaction transaction(fVolume, off_t(0));
		off_t id = -1;
		Inode* inode = nullptr;
		EXPECT_STATUS(c.expected,
			Inode::Create(&transaction, c.parent, c.name, c.mode, c.omode, 0, &id, &inode));
		if (c.expected == B_OK) {
			// The existing node, with a reference for the caller.
			EXPECT_EQ(nameIndex, id);
			ASSERT_NE(nullptr, inode);
			EXPECT_EQ(nameIndex, inode->ID());
			EXPECT_STATUS(B_OK, put_vnode(fVolume->ID(), id));
		} else {
			EXPECT_EQ(nullptr, inode);
		}
		transaction.Done();
	}
	EXPECT_EQ(usedBefore, fVolume->UsedBlocks());
}

TEST_F(InodeTest, RemovalIsRefusedWhereThereIsNothingToRemove)
{
	ASSERT_STATUS(B_OK, Mount());
	Transaction transaction(fVolume, off_t(0));
	off_t id = -1;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND,
		fVolume->RootNode()->Remove(&transaction, "missing", &id, false));
	EXPECT_EQ(-1, id);

	PlantInode([](kel_inode& n) { n.mode = S_FILE | 0644; });
	Inode file(fVolume, FreeBlock());
	ASSERT_STATUS(B_OK, file.InitCheck(true));
	EXPECT_STATUS(B_BAD_VALUE, file.Remove(&transaction, "x", nullptr, false));
	transaction.Done();
}

TEST_F(InodeTest, CreatedIndicesRootIsKeptByTheVolumeAndSurvivesARemount)
{
	ASSERT_STATUS(B_OK, Mount());
	Inode* old = fVolume->IndicesNode();
	ASSERT_NE(nullptr, old);
	const off_t oldID = old->ID();

	Transaction transaction(fVolume, off_t(0));
	ASSERT_STATUS(B_OK, fVolume->CreateIndicesRoot(&transaction));
	transaction.Done();

	Inode* indices = fVolume->IndicesNode();
	ASSERT_NE(nullptr, indices);
	const off_t id = indices->ID();
	EXPECT_NE(oldID, id);
	EXPECT_EQ(KEL_INDICES_ROOT_MODE, indices->Mode());
	EXPECT_EQ(indices->BlockRun(), indices->Parent());
	EXPECT_EQ(INODE_IN_USE, indices->Flags());
	EXPECT_FALSE(Inode::IsBeingCreated(fVolume, id));
	EXPECT_TRUE(indices->IsEmpty());
	EXPECT_EQ(fVolume->ToBlockRun(id), fVolume->SuperBlock().indices);

	ASSERT_STATUS(B_OK, Unmount());
	EXPECT_EQ(fVolume == nullptr ? BlockOf(StoredSuperBlock().indices) : -1, id);
	EXPECT_EQ(SUPER_BLOCK_CLEAN, StoredSuperBlock().flags);

	ASSERT_STATUS(B_OK, Mount());
	EXPECT_FALSE(fVolume->IsReadOnly());
	ASSERT_NE(nullptr, fVolume->IndicesNode());
	EXPECT_EQ(id, fVolume->IndicesNode()->ID());
	EXPECT_TRUE(fVolume->IndicesNode()->IsEmpty());
}

TEST_F(InodeTest, CreationOnAReadOnlyVolumeIsRefused)
{
	ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));
	Transaction transaction(fVolume, off_t(0));
	InodeAllocator allocator(&transaction);
	block_run run;
	Inode* created = nullptr;
	EXPECT_STATUS(B_READ_ONLY_DEVICE, allocator.New(nullptr, S_FILE | 0644, run, &created));
	EXPECT_STATUS(B_READ_ONLY_DEVICE,
		Inode::Create(&transaction, fVolume->RootNode(), "file", S_FILE | 0644, 0, 0));
}

// The predicates, from the mode alone.
struct ModeCase {
	const char* what;
	int32_t mode;
	bool container, directory, index, attribute, regular, file, symlink, stream;
};

TEST_F(InodeTest, TypePredicatesFollowTheModeBits)
{
	const ModeCase cases[] = {
		{"file", S_FILE | 0644, false, false, false, false, true, true, false, true},
		{"symlink", S_SYMLINK | 0777, false, false, false, false, true, true, true, false},
		{"directory", S_DIRECTORY | 0755, true, true, false, false, true, false, false, false},
		{"attribute directory", KEL_ATTRIBUTE_DIRECTORY_MODE, true, false, false, false, false,
			false, false, false},
		{"attribute", KEL_ATTRIBUTE_MODE, false, false, false, true, false, false, false, false},
		{"indices root", KEL_INDICES_ROOT_MODE, true, false, false, false, false, false, false,
			false},
		{"index", S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64, true, false, true, false, false,
			false, false, false},
	};

	ASSERT_STATUS(B_OK, Mount());
	Inode inode(fVolume, FreeBlock(), true);
	ASSERT_STATUS(B_OK, inode.InitCheck(false));
	for (const ModeCase& c : cases) {
		SCOPED_TRACE(c.what);
		inode.Node()->mode = c.mode;
		EXPECT_EQ(c.container, inode.IsContainer());
		EXPECT_EQ(c.directory, inode.IsDirectory());
		EXPECT_EQ(c.index, inode.IsIndex());
		EXPECT_EQ(c.attribute, inode.IsAttribute());
		EXPECT_EQ(c.regular, inode.IsRegularNode());
		EXPECT_EQ(c.file, inode.IsFile());
		EXPECT_EQ(c.symlink, inode.IsSymLink());
		EXPECT_EQ(c.stream, inode.HasUserAccessableStream());
	}
	inode.Node()->mode = 0;
}

TEST_F(InodeTest, SuperUserExecutesOnlyWhatItsOwnerMay)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "the super user's rule needs the super user";

	struct PermissionCase {
		int32_t mode;
		int32_t uid;
		int access;
		status_t expected;
	};
	const PermissionCase cases[] = {
		{S_FILE | 0000, 1000, KEL_R_OK | KEL_W_OK, B_OK},
		{S_FILE | 0644, 1000, KEL_X_OK, B_NOT_ALLOWED},
		{S_FILE | 0100, 1000, KEL_X_OK | KEL_R_OK, B_OK},
		// Without the owner's x bit the class rule applies: the owner class
		// for the owner, whose bits may allow nothing else.
		{S_FILE | 0011, 0, KEL_X_OK, B_NOT_ALLOWED},
		{S_FILE | 0001, 1000, KEL_X_OK, B_OK},
	};

	ASSERT_STATUS(B_OK, Mount());
	Inode inode(fVolume, FreeBlock(), true);
	ASSERT_STATUS(B_OK, inode.InitCheck(false));
	for (const PermissionCase& c : cases) {
		SCOPED_TRACE(testing::Message() << std::oct << c.mode << " uid " << std::dec << c.uid
			<< " access " << c.access);
		inode.Node()->mode = c.mode;
		inode.Node()->uid = c.uid;
		inode.Node()->gid = 1000;
		EXPECT_STATUS(c.expected, inode.CheckPermissions(c.access));
	}
	inode.Node()->mode = 0;
}

TEST(InodeAccessTest, OpenModesMapToAccessBits)
{
	EXPECT_EQ(KEL_R_OK, oModeToAccess(OPEN_READ_ONLY));
	EXPECT_EQ(KEL_W_OK, oModeToAccess(OPEN_WRITE_ONLY | OPEN_CREATE));
	EXPECT_EQ(KEL_R_OK | KEL_W_OK, oModeToAccess(OPEN_READ_WRITE | OPEN_TRUNCATE));
	EXPECT_EQ(KEL_R_OK | KEL_W_OK, oModeToAccess(3));
}

}  // namespace
}  // namespace kel_test
