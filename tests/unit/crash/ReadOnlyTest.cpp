// A read-only mount of a volume with files, a directory, a link and an
// attribute: every change through the system calls answers
// B_READ_ONLY_DEVICE, what is there stays readable, and neither the refused
// changes, nor sync, nor the unmount write a byte to the image.  (Renames,
// mkdir, mode changes and opening for writing are covered with the entry
// points; this covers the rest of the name space, sizes and attributes.)
#include "tests/unit/crash/CrashFixture.h"

#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace kel_test {
namespace {

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

class ReadOnlyTest : public ::testing::Test {
protected:
	void TearDown() override
	{
		if (fReadOnly != nullptr) {
			EXPECT_STATUS(B_OK, sys_unmount(true, -1, "/myfs"));
		}
	}

	std::vector<uint8_t> Contents() const
	{
		std::vector<uint8_t> data;
		int fd = open(fHarness.Path().c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return data;
		uint8_t buffer[65536];
		ssize_t got;
		while ((got = read(fd, buffer, sizeof(buffer))) > 0)
			data.insert(data.end(), buffer, buffer + got);
		close(fd);
		return data;
	}

	VolumeHarness fHarness{"kel-read-only"};
	Volume* fReadOnly = nullptr;
};

TEST_F(ReadOnlyTest, ChangesAnswerReadOnlyDeviceAndNothingIsWritten)
{
	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(1024, 2048));
	int fd = sys_open(true, -1, P("file").c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644, false);
	ASSERT_GE(fd, 0);
	const char text[] = "read-only contents";
	ASSERT_EQ(ssize_t(sizeof(text)), sys_write(true, fd, text, sizeof(text)));
	ASSERT_EQ(ssize_t(3), sys_write_attr(true, fd, kNoteAttribute, KEL_STRING_TYPE, "abc", 3, 0));
	ASSERT_STATUS(B_OK, sys_close(true, fd));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("dir").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_symlink(true, "file", -1, P("link").c_str()));
	ASSERT_STATUS(B_OK, fHarness.Unmount());

	const std::vector<uint8_t> before = Contents();
	errno = 0;
	fReadOnly = static_cast<Volume*>(sys_mount(true, "myfs", -1, "/myfs",
		fHarness.Path().c_str(), KEL_MOUNT_READ_ONLY, nullptr, 0));
	ASSERT_NE(nullptr, fReadOnly) << status_text(errno);
	ASSERT_TRUE(fReadOnly->IsReadOnly());
	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(fReadOnly->Device()));

	std::string problem;
	const VisibleState visible = read_visible_state(&problem);
	ASSERT_EQ("", problem);
	ASSERT_EQ(3u, visible.size());

	int reader = sys_open(true, -1, P("file").c_str(), OPEN_READ_ONLY, 0, false);
	ASSERT_GE(reader, 0);
	struct Change {
		const char* what;
		std::function<status_t()> run;
	};
	const Change changes[] = {
		{"create", [] {
			return sys_open(true, -1, P("new").c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644,
				false);
		}},
		{"truncate on open", [] {
			return sys_open(true, -1, P("file").c_str(), OPEN_TRUNCATE | OPEN_WRITE_ONLY, 0,
				false);
		}},
		{"size change", [] {
			kernel::stat st{};
			return sys_wstat(true, -1, P("file").c_str(), &st, WSTAT_SIZE, false);
		}},
		{"time change", [] {
			kernel::stat st{};
			st.st_mtime = 12345;
			return sys_wstat(true, -1, P("file").c_str(), &st, WSTAT_MTIME, false);
		}},
		{"unlink", [] { return sys_unlink(true, -1, P("file").c_str()); }},
		{"unlink link", [] { return sys_unlink(true, -1, P("link").c_str()); }},
		{"rmdir", [] { return sys_rmdir(true, -1, P("dir").c_str()); }},
		{"symlink", [] { return sys_symlink(true, "file", -1, P("link2").c_str()); }},
		{"write attribute", [reader] {
			return status_t(sys_write_attr(true, reader, kNoteAttribute, KEL_STRING_TYPE, "x",
				1, 0));
		}},
		{"new attribute", [reader] {
			return status_t(sys_write_attr(true, reader, "other", KEL_STRING_TYPE, "x", 1, 0));
		}},
		{"remove attribute", [reader] { return sys_remove_attr(true, reader, kNoteAttribute); }},
	};
	for (const Change& change : changes) {
		SCOPED_TRACE(change.what);
		status_t status = change.run();
		// Only tidies up after a create that must fail; the check below fails the test.
		if (status >= 0 && std::string(change.what).find("create") != std::string::npos)
			ignore_status(sys_close(true, status));
		EXPECT_STATUS(B_READ_ONLY_DEVICE, status);
	}
	EXPECT_STATUS(B_OK, sys_close(true, reader));
	EXPECT_STATUS(B_OK, sys_sync());

	problem.clear();
	EXPECT_TRUE(visible == read_visible_state(&problem)) << "a refused change shows";
	EXPECT_EQ("", problem);
	bool ok = false;
	std::vector<uint8_t> contents = read_file("file", &ok);
	EXPECT_TRUE(ok);
	EXPECT_EQ(std::vector<uint8_t>(text, text + sizeof(text)), contents);

	EXPECT_EQ(0u, device.CountWrites()) << "a read-only mount wrote to its device";
	device.Detach();
	ASSERT_STATUS(B_OK, sys_unmount(true, -1, "/myfs"));
	fReadOnly = nullptr;
	EXPECT_TRUE(before == Contents()) << "the read-only volume's unmount wrote to the image";
}

}  // namespace
}  // namespace kel_test
