// Creating, renaming and removing entries.
#include "tests/unit/entry/EntryFixture.h"

#include "core/BPlusTree.h"
#include "core/Journal.h"
#include "core/Volume.h"
#include "kernel/syscalls.h"

#include <cstring>
#include <functional>

namespace kel_test {
namespace {

class NamesTest : public EntryFixture {
protected:
	// Any failing stat counts as absence, not just a missing entry.
	bool Exists(const std::string& name)
	{
		kernel::stat st{};
		return sys_rstat(true, -1, P(name).c_str(), &st, false) == B_OK;
	}

	bool NameIndexed(const char* name, vnode_id id)
	{
		// The length excludes the terminator, so the key looked up is the bare name.
		return IndexHolds("name", name, uint16_t(strlen(name)), id);
	}
};

TEST_F(NamesTest, CreateOpensAnExistingFileUnlessExclusive)
{
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(100, 1)));
	const vnode_id id = Ino("f");
	// Creating over an existing file just opens it: the node id and the contents have to stay as
	// they were.
	int fd = sys_open(true, -1, P("f").c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
	ASSERT_GE(fd, 0);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ(id, Ino("f"));
	EXPECT_EQ(Pattern(100, 1), ReadFile("f"));

	// The exclusive flag turns the same call into an error. Directories and links never replace a
	// file on creation, so they fail without needing a flag.
	EXPECT_STATUS(B_FILE_EXISTS, sys_open(true, -1, P("f").c_str(),
		OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_READ_WRITE, 0644, false));
	EXPECT_STATUS(B_FILE_EXISTS, sys_mkdir(true, -1, P("f").c_str(), 0755));
	EXPECT_STATUS(B_FILE_EXISTS, sys_symlink(true, "x", -1, P("f").c_str()));
	EXPECT_EQ(Pattern(100, 1), ReadFile("f"));

	// Truncation is what empties the file here, since the plain create above left its 100 bytes
	// alone.
	fd = sys_open(true, -1, P("f").c_str(), OPEN_CREATE | OPEN_TRUNCATE | OPEN_READ_WRITE, 0644,
		false);
	ASSERT_GE(fd, 0);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ(0, Stat("f").st_size);
}

TEST_F(NamesTest, EdgeCasesAnswerTheirStatus)
{
	ASSERT_STATUS(B_OK, WriteFile("file", Pattern(10, 2)));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("dir").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("full").c_str(), 0755));
	ASSERT_STATUS(B_OK, WriteFile("full/x", {}));
	Inode* root = Get("");
	Inode* file = Get("file");
	vnode_id id;
	void* cookie;

	struct Case {
		const char* what;
		status_t status;
		status_t expected;
	};
	// The operations run while this array is being initialized, in the order written, and the loop
	// below only compares the stored results. A call that wrongly succeeded would therefore change
	// what the later rows work on; "file", for instance, has to survive the first rename for the
	// second to mean anything.
	const Case cases[] = {
		{"create in a file", fs_entry.create(fVolume, file, "x", OPEN_READ_WRITE, 0644, &id,
			&cookie), B_BAD_TYPE},
		{"mkdir in a file", fs_entry.mkdir(fVolume, file, "x", 0755), B_BAD_TYPE},
		{"symlink in a file", fs_entry.symlink(fVolume, file, "x", "y"), B_BAD_TYPE},
		{"create without a name", fs_entry.create(fVolume, root, "", 0, 0644, &id, &cookie),
			B_BAD_VALUE},
		{"link", fs_entry.link(fVolume, root, "hard", file), B_ERROR},
		{"unlink .", fs_entry.unlink(fVolume, root, "."), B_NOT_ALLOWED},
		{"unlink ..", fs_entry.unlink(fVolume, root, ".."), B_NOT_ALLOWED},
		{"rmdir ..", fs_entry.rmdir(fVolume, root, ".."), B_NOT_ALLOWED},
		{"unlink a directory", fs_entry.unlink(fVolume, root, "dir"), B_IS_A_DIRECTORY},
		{"rmdir a file", fs_entry.rmdir(fVolume, root, "file"), B_NOT_A_DIRECTORY},
		{"rmdir a full directory", fs_entry.rmdir(fVolume, root, "full"),
			B_DIRECTORY_NOT_EMPTY},
		{"unlink a missing name", fs_entry.unlink(fVolume, root, "missing"), B_ENTRY_NOT_FOUND},
		{"rename to a path", fs_entry.rename(fVolume, root, "file", root, "dir/file"),
			B_BAD_VALUE},
		{"rename to ..", fs_entry.rename(fVolume, root, "file", root, ".."), B_BAD_VALUE},
		{"rename a missing name", fs_entry.rename(fVolume, root, "missing", root, "m2"),
			B_ENTRY_NOT_FOUND},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_STATUS(c.expected, c.status);
	}
	Put(file);
	Put(root);
	// The statuses alone would not show a refused call that had already changed something, so the
	// entries are checked too.
	EXPECT_TRUE(Exists("file"));
	EXPECT_TRUE(Exists("dir"));
	EXPECT_TRUE(Exists("full/x"));
	EXPECT_FALSE(Exists("dir/file"));
}

TEST_F(NamesTest, ChangesAreAnnouncedAfterTheyHappen)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("d").c_str(), 0755));
	struct Step {
		const char* what;
		// Kept as a callable so that the change happens inside Notifications, where its messages
		// are collected.
		std::function<status_t()> change;
		std::vector<std::string> expected;
	};
	// The steps depend on each other's results: "f" becomes "g", then "g" replaces the link "l",
	// and the unlink removes that file under its new name. Replacing announces the removal of the
	// old target before the move. Renaming to the same name succeeds without a message. The last
	// step repeats the rmdir on a directory already gone and inverts the status, so the expected
	// failure counts as B_OK.
	const Step steps[] = {
		{"mkdir", [&] { return sys_mkdir(true, -1, P("d/sub").c_str(), 0755); },
			{"B_ENTRY_CREATED"}},
		{"symlink", [&] { return sys_symlink(true, "sub", -1, P("d/l").c_str()); },
			{"B_ENTRY_CREATED"}},
		{"create", [&] { return WriteFile("d/f", {'x'}); },
			{"B_ENTRY_CREATED", "B_STAT_CHANGED"}},
		{"same name", [&] { return sys_rename(true, -1, P("d/f").c_str(), -1,
			P("d/f").c_str()); }, {}},
		{"rename", [&] { return sys_rename(true, -1, P("d/f").c_str(), -1, P("d/g").c_str()); },
			{"B_ENTRY_MOVED"}},
		{"replace", [&] { return sys_rename(true, -1, P("d/g").c_str(), -1, P("d/l").c_str()); },
			{"B_ENTRY_REMOVED", "B_ENTRY_MOVED"}},
		{"unlink", [&] { return sys_unlink(true, -1, P("d/l").c_str()); }, {"B_ENTRY_REMOVED"}},
		{"rmdir", [&] { return sys_rmdir(true, -1, P("d/sub").c_str()); }, {"B_ENTRY_REMOVED"}},
		{"failed rmdir", [&] { return sys_rmdir(true, -1, P("d/sub").c_str()) == B_OK ? B_ERROR
			: B_OK; }, {}},
	};
	for (const Step& step : steps) {
		SCOPED_TRACE(step.what);
		// Starts as an error, so a change that never ran cannot pass.
		status_t status = B_ERROR;
		std::vector<std::string> seen = Notifications([&] { status = step.change(); });
		EXPECT_STATUS(B_OK, status);
		EXPECT_EQ(step.expected, seen);
	}
	std::vector<std::pair<std::string, vnode_id>> listed = List("d");
	// Only "." and ".." remain once the steps have removed what they made.
	EXPECT_EQ(2u, listed.size());
}

TEST_F(NamesTest, RenamesMoveNamesFilesAndDirectories)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("a").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("b").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("a/tree").c_str(), 0755));
	ASSERT_STATUS(B_OK, WriteFile("a/tree/leaf", Pattern(2000, 3)));
	ASSERT_STATUS(B_OK, WriteFile("a/one", Pattern(10, 4)));
	ASSERT_STATUS(B_OK, WriteFile("b/victim", Pattern(30, 5)));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("b/empty").c_str(), 0755));
	// The ids are taken before any rename, as a move must keep the node and change only where it
	// is found.
	const vnode_id one = Ino("a/one");
	const vnode_id tree = Ino("a/tree");
	const vnode_id b = Ino("b");

	// Within a directory, across directories, onto a file, onto an empty
	// directory.
	ASSERT_STATUS(B_OK, sys_rename(true, -1, P("a/one").c_str(), -1, P("a/two").c_str()));
	// The name index has to follow the rename, gaining the new key and losing the old one for the
	// same node.
	EXPECT_TRUE(NameIndexed("two", one));
	EXPECT_FALSE(NameIndexed("one", one));
	ASSERT_STATUS(B_OK, sys_rename(true, -1, P("a/two").c_str(), -1, P("b/victim").c_str()));
	ASSERT_STATUS(B_OK, sys_rename(true, -1, P("a/tree").c_str(), -1, P("b/empty").c_str()));

	EXPECT_FALSE(Exists("a/one"));
	EXPECT_FALSE(Exists("a/two"));
	EXPECT_FALSE(Exists("a/tree"));
	// The target's name now leads to the moved node; the node that used to be there is replaced,
	// not merged.
	EXPECT_EQ(one, Ino("b/victim"));
	EXPECT_EQ(tree, Ino("b/empty"));
	// A directory's parent is recorded twice, in its ".." entry and in the inode itself, and a
	// move across directories must update both.
	EXPECT_EQ(b, Ino("b/empty/.."));
	Inode* moved = Get("b/empty");
	EXPECT_EQ(b, fVolume->ToVnode(moved->Parent()));
	Put(moved);

	ASSERT_STATUS(B_OK, Remount());
	// The 10-byte pattern of "a/one" proves whose contents survived, as the victim had 30 bytes of
	// another one.
	EXPECT_EQ(Pattern(10, 4), ReadFile("b/victim"));
	EXPECT_EQ(Pattern(2000, 3), ReadFile("b/empty/leaf"));
	EXPECT_EQ(b, Ino("b/empty/.."));
	// Both counts include the dot entries: "a" has nothing else left, and "b" adds "victim" and
	// "empty".
	EXPECT_EQ(2u, List("a").size());
	EXPECT_EQ(4u, List("b").size());
}

TEST_F(NamesTest, RefusedRenamesLeaveBothNames)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("top").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("top/mid").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("top/mid/low").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("full").c_str(), 0755));
	ASSERT_STATUS(B_OK, WriteFile("full/x", Pattern(5, 6)));
	ASSERT_STATUS(B_OK, WriteFile("file", Pattern(7, 7)));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("locked").c_str(), 0755));

	struct Case {
		const char* what;
		const char* from;
		const char* to;
		status_t expected;
	};
	// The first three would place "top" below itself, at increasing depth, and cut the whole
	// branch off from the root. The last one would lose the file inside "full".
	const Case cases[] = {
		{"into itself", "top", "top/top", B_BAD_VALUE},
		{"into a child", "top", "top/mid/top", B_BAD_VALUE},
		{"into a grandchild", "top", "top/mid/low/top", B_BAD_VALUE},
		{"onto a full directory", "file", "full", B_DIRECTORY_NOT_EMPTY},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> seen = Notifications([&] {
			EXPECT_STATUS(c.expected, sys_rename(true, -1, P(c.from).c_str(), -1,
				P(c.to).c_str()));
		});
		// A refused rename must stay silent, or listeners would follow a move that did not happen.
		EXPECT_TRUE(seen.empty());
	}

	// Without write permission on either directory.
	{
		// The other identity applies only within this block. Mode 0755 gives write permission to
		// the owner alone, so this caller can neither add to "locked" nor, by the second check,
		// move it out of the root.
		AsCaller caller(1000, 1000);
		EXPECT_STATUS(B_NOT_ALLOWED, sys_rename(true, -1, P("file").c_str(), -1,
			P("locked/file").c_str()));
		EXPECT_STATUS(B_NOT_ALLOWED, sys_rename(true, -1, P("locked").c_str(), -1,
			P("elsewhere").c_str()));
	}

	ASSERT_STATUS(B_OK, Remount());
	EXPECT_TRUE(Exists("top/mid/low"));
	EXPECT_EQ(Pattern(7, 7), ReadFile("file"));
	EXPECT_EQ(Pattern(5, 6), ReadFile("full/x"));
	EXPECT_FALSE(Exists("locked/file"));
	EXPECT_TRUE(Exists("locked"));
}

// A directory that lost its ".." entry cannot be moved: the rename fails at
// its last step, and every earlier step is undone, the replaced target
// included.
TEST_F(NamesTest, AFailedRenameIsUndoneCompletely)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("src").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("dst").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("src/broken").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("dst/target").c_str(), 0755));
	const vnode_id broken = Ino("src/broken");
	const vnode_id target = Ino("dst/target");
	const vnode_id src = Ino("src");
	{
		Inode* inode = Get("src/broken");
		BPlusTree* tree;
		ASSERT_STATUS(B_OK, inode->GetTree(&tree));
		Transaction transaction(fVolume, inode->BlockNumber());
		// Removing an entry takes both the name and its value, here the id of the parent. Done
		// ends the transaction before the renames below start their own.
		ASSERT_STATUS(B_OK, tree->Remove(&transaction, "..", src));
		EXPECT_STATUS(B_OK, transaction.Done());
		Put(inode);
	}

	// The first target exists and has to be restored after the failure; the second does not, so
	// the undo must leave no trace of it.
	for (const char* to : {"dst/target", "dst/fresh"}) {
		SCOPED_TRACE(to);
		std::vector<std::string> seen = Notifications([&] {
			EXPECT_STATUS(B_ENTRY_NOT_FOUND, sys_rename(true, -1, P("src/broken").c_str(), -1,
				P(to).c_str()));
		});
		EXPECT_TRUE(seen.empty());
		// The old state is checked in each place a rename touches: the directory entry, the name
		// index and the parent held in the inode.
		EXPECT_EQ(broken, Ino("src/broken"));
		EXPECT_TRUE(NameIndexed("broken", broken));
		// Takes the part behind the slash, "target" or "fresh", which is the key that the failed
		// rename could have left in the index.
		EXPECT_FALSE(NameIndexed(strchr(to, '/') + 1, broken));
		Inode* inode = Get("src/broken");
		EXPECT_EQ(src, fVolume->ToVnode(inode->Parent()));
		Put(inode);
		EXPECT_EQ(0, debugger_stops().load()) << "the undo went through";
		// The volume has to remain writable, as the second pass needs it for another rename.
		EXPECT_FALSE(fVolume->IsReadOnly());
	}
	EXPECT_EQ(target, Ino("dst/target"));
	EXPECT_TRUE(NameIndexed("target", target));
	EXPECT_FALSE(Exists("dst/fresh"));

	ASSERT_STATUS(B_OK, Remount());
	EXPECT_EQ(broken, Ino("src/broken"));
	EXPECT_EQ(target, Ino("dst/target"));
	// Three means the dot entries and one directory. "src" still has its own "..", because only
	// the tree of "broken" lost that entry.
	EXPECT_EQ(3u, List("dst").size());
	EXPECT_EQ(3u, List("src").size());
}

}  // namespace
}  // namespace kel_test
