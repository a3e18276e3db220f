// A read-only mount of a volume with files, a directory, a link and an
// attribute: every change through the system calls answers
// B_READ_ONLY_DEVICE, what is there stays readable, and neither the refused
// changes, nor sync, nor the unmount write a byte to the image.  (Renames,
// mkdir, mode changes and opening for writing are covered with the entry
// points; this covers the rest of the name space, sizes and attributes.)
// And read-only mounts of crash states whose log is not empty: they show the
// volume as a real replay leaves it, and the checker finds the same.
#include "tests/unit/crash/CrashFixture.h"

#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/CrashScratch.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kel_test {
namespace {

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

class ReadOnlyTest : public ::testing::Test {
protected:
	// Unmounts only when a failed assertion ended the test early. The read-only mount is made by
	// sys_mount and not through the harness, so it is undone here.
	void TearDown() override
	{
		if (fReadOnly != nullptr) {
			EXPECT_STATUS(B_OK, sys_unmount(true, -1, "/myfs"));
		}
	}

	// Reads the image file directly through the host and not through the mounted volume, so a
	// changed byte anywhere in it shows.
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
	// Set exactly while the read-only mount stands; TearDown relies on it.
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

// What a mounted volume shows and what the checker says of it, for
// comparing two mounts of one crash state.
struct MountedView {
	VisibleState state;
	std::map<std::string, std::vector<uint8_t>> files;
	std::string problems;
};

MountedView ReadMountedView()
{
	MountedView view;
	std::string problem;
	view.state = read_visible_state(&problem);
	view.problems = problem;
	for (const auto& node : view.state) {
		if ((node.second.mode & 0xF000) != 0x8000)
			continue;
		bool ok = false;
		view.files[node.first] = read_file(node.first, &ok);
		if (!ok)
			view.problems += "cannot read " + node.first + "\n";
	}
	view.problems += checker_problems();
	return view;
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
	std::vector<uint8_t> data;
	FILE* file = fopen(path.c_str(), "rb");
	if (file == nullptr)
		return data;
	uint8_t buffer[65536];
	size_t got;
	while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
		data.insert(data.end(), buffer, buffer + got);
	fclose(file);
	return data;
}

bool LogIsEmpty(const std::vector<uint8_t>& image)
{
	disk_super_block superBlock;
	memcpy(&superBlock, image.data() + KEL_SUPER_BLOCK_OFFSET, sizeof(superBlock));
	return superBlock.log_start == superBlock.log_end;
}

// kelfsck -n's report on `path`, with the image's name taken out and
// without the line that says the log was replayed in memory; its exit
// status goes to `status`.
std::string CheckReport(const std::string& path, int* status)
{
	std::string command = std::string(KELFSCK_PATH) + " -n " + path + " 2>&1";
	FILE* pipe = popen(command.c_str(), "r");
	std::string report;
	*status = -1;
	if (pipe == nullptr)
		return report;
	char line[1024];
	while (fgets(line, sizeof(line), pipe) != nullptr) {
		std::string text = line;
		if (text.find("replayed in memory") != std::string::npos)
			continue;
		for (size_t at; (at = text.find(path)) != std::string::npos;)
			text.replace(at, path.size(), "IMAGE");
		report += text;
	}
	int result = pclose(pipe);
	*status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
	return report;
}

// Crash states of a run of changes, taken where the log holds entries whose
// blocks are not all home.  A read-only mount of each (with the image file
// not writable) replays the log in memory: it shows what a writable mount
// of a copy shows after its real replay (names, stat data, attributes, file
// bytes, the checker's findings), kelfsck -n reports the same on both, and
// the image is byte-identical afterwards.
TEST_F(ReadOnlyTest, CrashStateWithALogReadsAsAfterARealReplay)
{
	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(1024, 2048));
	Volume* volume = fHarness.GetVolume();
	volume->Allocator().WaitForCounting();
	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(volume->Device()));
	const int kCreate = OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY;
	const std::function<status_t()> steps[] = {
		[kCreate] { return write_whole("a", pattern_bytes(5000, 1, 7), kCreate, B_ERROR); },
		[] { return sys_mkdir(true, -1, P("d").c_str(), 0755); },
		[kCreate] { return write_whole("d/b", pattern_bytes(300, 2, 7), kCreate, B_ERROR); },
		[] { return write_note("d/b", "noted"); },
		[] { return sys_rename(true, -1, P("a").c_str(), -1, P("d/a").c_str()); },
		[] { return sys_symlink(true, "d/a", -1, P("link").c_str()); },
		[kCreate] { return write_whole("c", pattern_bytes(12000, 3, 7), kCreate, B_ERROR); },
		[] { return sys_unlink(true, -1, P("d/b").c_str()); },
		[] { return sys_mkdir(true, -1, P("e").c_str(), 0700); },
	};
	for (const auto& step : steps) {
		ASSERT_STATUS(B_OK, step());
		ASSERT_STATUS(B_OK, sys_sync());
	}
	device.Detach();
	ASSERT_STATUS(B_OK, fHarness.Unmount());

	// Every cut whose stored log is not empty, a dozen of them evenly spread.
	std::vector<size_t> cuts;
	for (size_t cut = 1; cut <= device.CountWrites(); cut++) {
		if (!LogIsEmpty(device.CrashImage(cut)))
			cuts.push_back(cut);
	}
	ASSERT_GE(cuts.size(), 4u) << "the run left no crash state with a log";
	const size_t kStates = 12;
	std::vector<size_t> chosen;
	for (size_t i = 0; i < kStates && i < cuts.size(); i++)
		chosen.push_back(cuts[i * cuts.size() / std::min(kStates, cuts.size())]);

	ScratchFile crashImage("kel-ro-crash");
	ScratchFile replayedImage("kel-ro-replayed");
	ASSERT_FALSE(crashImage.Path().empty() || replayedImage.Path().empty());
	size_t changedByReplay = 0;
	for (size_t cut : chosen) {
		SCOPED_TRACE(::testing::Message() << "cut after write " << cut);
		const std::vector<uint8_t> image = device.CrashImage(cut);
		ASSERT_STATUS(B_OK, FaultDevice::SaveImage(image, replayedImage.Path().c_str()));
		ASSERT_STATUS(B_OK, FaultDevice::SaveImage(image, crashImage.Path().c_str()));
		ASSERT_EQ(0, chmod(crashImage.Path().c_str(), 0444));

		errno = 0;
		fReadOnly = static_cast<Volume*>(sys_mount(true, "myfs", -1, "/myfs",
			crashImage.Path().c_str(), KEL_MOUNT_READ_ONLY, nullptr, 0));
		ASSERT_NE(nullptr, fReadOnly) << status_text(errno);
		EXPECT_TRUE(fReadOnly->ReplayedInMemory());
		EXPECT_GT(fReadOnly->Overlay().CountBlocks(), 0u);
		EXPECT_LE(fReadOnly->Overlay().CountBlocks(), size_t(fReadOnly->Log().length));
		fReadOnly->Allocator().WaitForCounting();
		const MountedView inMemory = ReadMountedView();
		ASSERT_STATUS(B_OK, sys_unmount(true, -1, "/myfs"));
		fReadOnly = nullptr;
		int checkStatus;
		const std::string report = CheckReport(crashImage.Path(), &checkStatus);
		EXPECT_TRUE(image == FileBytes(crashImage.Path())) << "the read-only mount wrote";

		ASSERT_STATUS(B_OK, fHarness.Mount(replayedImage.Path()));
		fHarness.GetVolume()->Allocator().WaitForCounting();
		const MountedView replayed = ReadMountedView();
		ASSERT_STATUS(B_OK, fHarness.Unmount());
		int replayedStatus;
		const std::string replayedReport = CheckReport(replayedImage.Path(), &replayedStatus);

		const std::vector<uint8_t> after = FileBytes(replayedImage.Path());
		ASSERT_EQ(image.size(), after.size());
		if (memcmp(image.data() + 1024, after.data() + 1024, image.size() - 1024) != 0)
			changedByReplay++;
		EXPECT_TRUE(inMemory.state == replayed.state)
			<< "read-only:\n" << describe_state(inMemory.state)
			<< "replayed:\n" << describe_state(replayed.state);
		EXPECT_TRUE(inMemory.files == replayed.files) << "file contents differ";
		EXPECT_EQ(replayed.problems, inMemory.problems);
		EXPECT_EQ(replayedStatus, checkStatus);
		EXPECT_EQ(replayedReport, report);
	}
	// Most states differ from their replay outside the super block; where
	// none did, the comparison would not show that the log was applied.
	EXPECT_GT(changedByReplay, chosen.size() / 2);
}

}  // namespace
}  // namespace kel_test
