// Start-up and shutdown with a small stand-in for the file system under test.
// Each scenario runs in a child process of its own, because start-up builds
// process-wide state (the block cache, the vnode layer) once.
#include "kernel/initfs.h"

#include "kernel/syscalls.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const vnode_id kFakeRoot = 77;

// The stand-in's state; it lives in the child process of each scenario.
struct FakeVolume {
	// Kept so that fake_walk can ask for the root in the right name space and fake_rstat can
	// report it as the device.
	nspace_id nsid;
	// Only the address is used: mounting and reading back both hand it out as the root's node, so
	// the two agree.
	int rootNode;
};

// What fake_mount answers before it allocates anything. Scenarios change it inside their child
// process, so the parent and the other tests keep B_OK.
status_t gMountResult = B_OK;
std::string gMountDevice;
FakeVolume* gVolume = nullptr;
int gUnmounts = 0;

status_t fake_mount(nspace_id nsid, const char* device, uint32_t /*flags*/, void* /*parms*/,
	size_t /*len*/, void** data, vnode_id* rootVnid)
{
	// The device is recorded ahead of the forced failure, and a null device is stored as an empty
	// string because std::string cannot be built from null.
	gMountDevice = device != nullptr ? device : "";
	if (gMountResult != B_OK)
		return gMountResult;
	FakeVolume* volume = new FakeVolume{nsid, 0};
	// The root must be announced before the mount succeeds. If that fails the volume is freed, and
	// neither the globals nor the caller's outputs are written.
	status_t status = new_vnode(nsid, kFakeRoot, &volume->rootNode);
	if (status != B_OK) {
		delete volume;
		return status;
	}
	gVolume = volume;
	*data = volume;
	*rootVnid = kFakeRoot;
	return B_OK;
}

status_t fake_unmount(void* ns)
{
	delete static_cast<FakeVolume*>(ns);
	gVolume = nullptr;
	gUnmounts++;
	return B_OK;
}

status_t fake_read_vnode(void* ns, vnode_id vnid, char /*reenter*/, void** node)
{
	if (vnid != kFakeRoot)
		return B_ENTRY_NOT_FOUND;
	*node = &static_cast<FakeVolume*>(ns)->rootNode;
	return B_OK;
}

status_t fake_write_vnode(void*, void*, char)
{
	return B_OK;
}

// Knows no name but ".", whatever directory it is given. The reference taken by get_vnode is
// passed on to the caller, and the id is written only if that call succeeded.
status_t fake_walk(void* ns, void* /*dir*/, const char* name, char** /*resolved*/,
	vnode_id* vnid)
{
	if (strcmp(name, ".") != 0)
		return B_ENTRY_NOT_FOUND;
	void* node;
	status_t status = get_vnode(static_cast<FakeVolume*>(ns)->nsid, kFakeRoot, &node);
	if (status == B_OK)
		*vnid = kFakeRoot;
	return status;
}

status_t fake_rstat(void* ns, void* /*node*/, kernel::stat* st)
{
	st->st_dev = static_cast<FakeVolume*>(ns)->nsid;
	st->st_ino = kFakeRoot;
	st->st_mode = S_TYPE_DIRECTORY | 0755;
	st->st_nlink = 1;
	st->st_size = 0;
	return B_OK;
}

// Its address serves as a cookie that is not null; nothing is stored in it. One scenario also uses
// the address as a marker for an untouched output.
int gDirCookie;

status_t fake_opendir(void*, void*, void** cookie)
{
	*cookie = &gDirCookie;
	return B_OK;
}

status_t fake_closedir(void*, void*, void*)
{
	return B_OK;
}

// Reports zero entries with B_OK, which means the end of the directory on the first call.
status_t fake_readdir(void*, void*, void*, long* num, kernel::dirent*, size_t)
{
	*num = 0;
	return B_OK;
}

vnode_ops make_fake_ops()
{
	// Value initialisation leaves every slot that is not assigned below null, so the table offers
	// just these operations.
	vnode_ops ops{};
	ops.read_vnode = fake_read_vnode;
	ops.write_vnode = fake_write_vnode;
	// Removing needs no work of its own and has the same signature as writing; rewinddir shares
	// closedir's function in the same way.
	ops.remove_vnode = fake_write_vnode;
	ops.walk = fake_walk;
	ops.rstat = fake_rstat;
	ops.opendir = fake_opendir;
	ops.closedir = fake_closedir;
	ops.rewinddir = fake_closedir;
	ops.readdir = fake_readdir;
	ops.mount = fake_mount;
	ops.unmount = fake_unmount;
	return ops;
}

// Checks inside the child: a failure names itself on standard error and ends
// the child with status 1, which the parent's expectation reports.
#define CHILD_CHECK(condition) \
	do { \
		if (!(condition)) { \
			fprintf(stderr, "child check failed: %s\n", #condition); \
			exit(1); \
		} \
	} while (0)

// The parent makes the image and the table, and the child inherits both. The child leaves through
// exit, so TearDown and its unlink run in the parent, after the child has ended.
class InitFsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char name[] = "/tmp/kel_image_XXXXXX";
		int fd = mkstemp(name);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, 1024 * 1024), 0);
		close(fd);
		fImage = name;
		fOps = make_fake_ops();
		// The messages go to standard output; the expectations read standard
		// error, so the child sends both there.
		fflush(stdout);
	}

	void TearDown() override { unlink(fImage.c_str()); }

	static void ToStderr()
	{
		// Text already buffered must leave before the descriptor changes. Without buffering
		// afterwards, messages reach standard error in the order they are printed.
		fflush(stdout);
		dup2(STDERR_FILENO, STDOUT_FILENO);
		setvbuf(stdout, nullptr, _IONBF, 0);
	}

	std::string fImage;
	vnode_ops fOps;
};

// Directory records vary in length, so the third one is found by adding the d_reclen of the first
// two; the uint64_t array keeps them aligned. The name comes third because "." and ".." lead the
// listing. The unmount count shows that shutdown reached the file system exactly once.
TEST_F(InitFsTest, MountsTheImageAtMyfsAndShutsDown)
{
	EXPECT_EXIT(
		{
			ToStderr();
			void* volume = nullptr;
			CHILD_CHECK(init_fs(fImage.c_str(), &fOps, kInitFsName, &volume) == B_OK);
			CHILD_CHECK(volume != nullptr && volume == gVolume);
			CHILD_CHECK(gMountDevice == fImage);

			// "/myfs" now leads to the volume's root, also in a listing of "/".
			kernel::stat st{};
			CHILD_CHECK(sys_rstat(true, -1, "/myfs", &st, true) == B_OK);
			CHILD_CHECK(st.st_ino == kFakeRoot && st.st_dev == gVolume->nsid);
			int fd = sys_opendir(true, -1, "/", false);
			CHILD_CHECK(fd >= 0);
			uint64_t storage[64];
			kernel::dirent* buffer = reinterpret_cast<kernel::dirent*>(storage);
			CHILD_CHECK(sys_readdir(true, fd, buffer, sizeof(storage), 3) == 3);
			kernel::dirent* third = reinterpret_cast<kernel::dirent*>(
				reinterpret_cast<char*>(buffer) + buffer->d_reclen
				+ reinterpret_cast<kernel::dirent*>(
					reinterpret_cast<char*>(buffer) + buffer->d_reclen)->d_reclen);
			CHILD_CHECK(strcmp(third->d_name, "myfs") == 0);
			CHILD_CHECK(third->d_ino == kFakeRoot);
			CHILD_CHECK(sys_closedir(true, fd) == B_OK);

			CHILD_CHECK(shutdown_fs() == B_OK);
			CHILD_CHECK(gUnmounts == 1);
			fprintf(stderr, "started and stopped\n");
			exit(0);
		},
		::testing::ExitedWithCode(0), "started and stopped");
}

// The volume pointer starts at a recognisable address, so finding it unchanged shows that a failed
// start does not write the output. A mount that failed must not be unmounted either, hence the
// count of 0.
TEST_F(InitFsTest, FailingMountIsReturnedWithItsMessage)
{
	EXPECT_EXIT(
		{
			ToStderr();
			gMountResult = B_IO_ERROR;
			void* volume = &gDirCookie;
			status_t status = init_fs(fImage.c_str(), &fOps, kInitFsName, &volume);
			CHILD_CHECK(status == B_IO_ERROR);
			CHILD_CHECK(volume == &gDirCookie);
			CHILD_CHECK(gUnmounts == 0);

			// Everything was taken down: a second start-up works.
			gMountResult = B_OK;
			CHILD_CHECK(init_fs(fImage.c_str(), &fOps, kInitFsName, &volume) == B_OK);
			CHILD_CHECK(shutdown_fs() == B_OK);
			exit(0);
		},
		::testing::ExitedWithCode(0), "could not mount /tmp/kel_image_.* on /myfs\n");
}

// fake_mount does not open its device and would succeed here, so the error has to come from the
// layers above it.
TEST_F(InitFsTest, MissingImageIsReturnedWithItsMessage)
{
	EXPECT_EXIT(
		{
			ToStderr();
			void* volume = nullptr;
			status_t status = init_fs("/nonexistent/big_file", &fOps, kInitFsName, &volume);
			CHILD_CHECK(status == B_ENTRY_NOT_FOUND);
			CHILD_CHECK(volume == nullptr);
			exit(0);
		},
		::testing::ExitedWithCode(0), "could not mount /nonexistent/big_file on /myfs\n");
}

// The open directory keeps a vnode of the volume in use. After the refusal the descriptor must
// still close normally and a second shutdown must succeed, so a refused shutdown may not take
// anything down. Passing null for the volume output is allowed.
TEST_F(InitFsTest, ShutdownWhileTheVolumeIsInUseIsRefused)
{
	EXPECT_EXIT(
		{
			ToStderr();
			CHILD_CHECK(init_fs(fImage.c_str(), &fOps, kInitFsName, nullptr) == B_OK);
			int fd = sys_opendir(true, -1, "/myfs", false);
			CHILD_CHECK(fd >= 0);
			CHILD_CHECK(shutdown_fs() == B_BUSY);
			CHILD_CHECK(gUnmounts == 0);
			CHILD_CHECK(sys_closedir(true, fd) == B_OK);
			CHILD_CHECK(shutdown_fs() == B_OK);
			CHILD_CHECK(gUnmounts == 1);
			fprintf(stderr, "refused while busy\n");
			exit(0);
		},
		::testing::ExitedWithCode(0), "refused while busy");
}

}  // namespace
