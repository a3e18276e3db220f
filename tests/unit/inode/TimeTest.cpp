// Inode times before 1970 and far ahead: stored exactly (and read back the
// same after a remount) or refused, never wrapped; queries on modification
// times with negative and huge bounds.
#include "tests/unit/inode/InodeFixture.h"

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"

#include <cstdint>
#include <set>
#include <string>

namespace kel_test {
namespace {

// Checks how times in whole seconds map to the 64-bit form the file system stores, first on the
// conversion functions alone and then through system calls on a mounted volume. The fixture's
// helpers work on files directly under /myfs, so a test must mount before it uses them. Data goes
// in through MakeFile and SetTimes and comes back through Stat or Query. These two limits are the
// outermost seconds that can be stored, and the tests probe both sides of each.
constexpr int64_t kMax = KEL_MAX_TIME_SECONDS;
constexpr int64_t kMin = KEL_MIN_TIME_SECONDS;

class TimeTest : public InodeFixture {
protected:
	// A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
	// stop the test as well.
	void MakeFile(const std::string& name)
	{
		const std::string path = "/myfs/" + name;
		int fd = sys_open(true, -1, path.c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
		ASSERT_GE(fd, 0) << path;
		ASSERT_STATUS(B_OK, sys_close(true, fd));
	}

	// Returns the status instead of asserting it, leaving the check to the caller. The mask
	// selects just the two times, so the zeroed rest of the structure is not applied.
	status_t SetTimes(const std::string& name, int64_t modified, int64_t created)
	{
		kernel::stat st{};
		st.st_mtime = modified;
		st.st_crtime = created;
		return sys_wstat(true, -1, ("/myfs/" + name).c_str(), &st, WSTAT_MTIME | WSTAT_CRTIME,
			false);
	}

	kernel::stat Stat(const std::string& name)
	{
		kernel::stat st{};
		EXPECT_STATUS(B_OK, sys_rstat(true, -1, ("/myfs/" + name).c_str(), &st, false));
		return st;
	}

	// An empty set can mean no match or a query that did not open. The EXPECT on the open status
	// tells them apart, so a case that expects no names cannot pass on a failed open.
	std::set<std::string> Query(const std::string& text)
	{
		std::set<std::string> names;
		void* cookie = nullptr;
		status_t status = sys_open_query(true, -1, "/myfs", text.c_str(), 0, -1, 0, &cookie);
		EXPECT_STATUS(B_OK, status) << text;
		if (status != B_OK)
			return names;
		// Aligned because it is accessed as a dirent, and sized for the longest file name. Each
		// read asks for one entry, so the name is always taken from the start of the buffer.
		alignas(8) char buffer[dirent_size(B_FILE_NAME_LENGTH) + 8];
		kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
		while (sys_read_query(true, -1, "/myfs", cookie, entry, sizeof(buffer), 1) > 0)
			names.insert(entry->d_name);
		EXPECT_STATUS(B_OK, sys_close_query(true, -1, "/myfs", cookie));
		return names;
	}
};

// Rounding down differs from C++ division, which truncates toward zero: a stored -1 would give
// second 0 that way, but belongs to second -1.
TEST(TimeConversionTest, StoredTimesGiveTheirSecondRoundedDown)
{
	struct conversion {
		int64_t stored;
		int64_t seconds;
	};
	const conversion cases[] = {
		{0, 0},
		{5, 0},                                     // a counter alone
		{KEL_TIME_UNIT + 0xFFFF, 1},
		{-KEL_TIME_UNIT, -1},
		{-KEL_TIME_UNIT + 5, -1},                   // 1969's last second and a counter
		{-1, -1},
		{-KEL_TIME_UNIT - 1, -2},
		{INT64_MIN, kMin},
		{INT64_MAX, kMax},
	};
	for (const conversion& c : cases) {
		EXPECT_EQ(c.seconds, kel_time_seconds(c.stored)) << c.stored;
		// Only whole multiples of the unit survive the way back, since the low part is lost. The
		// remainder is 0 for negative multiples too, so INT64_MIN is included.
		if (c.stored % KEL_TIME_UNIT == 0) {
			EXPECT_EQ(c.stored, kel_time_from_seconds(c.seconds)) << c.stored;
		}
	}
	EXPECT_EQ(INT64_MIN, kel_time_from_seconds(kMin));
	EXPECT_EQ(INT64_MAX & ~(KEL_TIME_UNIT - 1), kel_time_from_seconds(kMax));
	// A bound outside the range is clamped to the nearest end, while one inside it, such as -5,
	// converts by plain multiplication.
	EXPECT_EQ(INT64_MAX, kel_time_bound(kMax + 1));
	EXPECT_EQ(INT64_MIN, kel_time_bound(kMin - 1));
	EXPECT_EQ(-5 * KEL_TIME_UNIT, kel_time_bound(-5));
}

TEST_F(TimeTest, TimesAreStoredExactlyOrRefused)
{
	struct time_case {
		const char* what;
		int64_t seconds;
		bool fits;
	};
	const time_case cases[] = {
		{"1969-12-31", -86400, true},
		{"the last second of 1969", -1, true},
		{"1970", 0, true},
		{"past 2038", (int64_t(1) << 31) + 7, true},
		{"2^40 s", int64_t(1) << 40, true},
		{"the latest time", kMax, true},
		{"the earliest time", kMin, true},
		{"2^47 s", int64_t(1) << 47, false},
		{"2^48 s", int64_t(1) << 48, false},
		{"before the earliest", kMin - 1, false},
		{"INT64_MAX", INT64_MAX, false},
		{"INT64_MIN", INT64_MIN, false},
	};
	// Both times get this value first, so a refused call can be seen to have left the old time in
	// place.
	const int64_t kept = 1700000000;
	ASSERT_STATUS(B_OK, Mount());
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const std::string name = "f" + std::to_string(i);
		ASSERT_NO_FATAL_FAILURE(MakeFile(name));
		ASSERT_STATUS(B_OK, SetTimes(name, kept, kept));
		const time_case& c = cases[i];
		// Each time is given as the modification and, in a second call, the
		// creation time, so that a refusal of one is not hidden by the other.
		kernel::stat st{};
		st.st_mtime = c.seconds;
		EXPECT_STATUS(c.fits ? B_OK : B_BAD_VALUE,
			sys_wstat(true, -1, ("/myfs/" + name).c_str(), &st, WSTAT_MTIME, false)) << c.what;
		// st_mtime still holds the tested value here, but the mask leaves it out of this call.
		st.st_crtime = c.seconds;
		EXPECT_STATUS(c.fits ? B_OK : B_BAD_VALUE,
			sys_wstat(true, -1, ("/myfs/" + name).c_str(), &st, WSTAT_CRTIME, false)) << c.what;
	}
	// Mounting again makes the times below come from the disk, not from inodes still in memory.
	ASSERT_STATUS(B_OK, Unmount());
	ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const time_case& c = cases[i];
		const kernel::stat st = Stat("f" + std::to_string(i));
		const int64_t expected = c.fits ? c.seconds : kept;
		EXPECT_EQ(expected, st.st_mtime) << c.what;
		EXPECT_EQ(expected, st.st_crtime) << c.what;
	}
	ASSERT_STATUS(B_OK, Unmount());
}

TEST_F(TimeTest, QueriesOnModificationTimesTakeAnyBound)
{
	ASSERT_STATUS(B_OK, Mount());
	const struct {
		const char* name;
		int64_t seconds;
	} files[] = {{"old", -100}, {"recent-past", -3}, {"new", 5}, {"far", int64_t(1) << 40},
		{"latest", kMax}};
	for (const auto& f : files) {
		ASSERT_NO_FATAL_FAILURE(MakeFile(f.name));
		ASSERT_STATUS(B_OK, SetTimes(f.name, f.seconds, f.seconds)) << f.name;
	}
	using names = std::set<std::string>;
	// The bounds of 2^62 seconds catch wrapping: multiplied by the unit, a power of two above
	// 0xFFFF, they would become 0 in 64 bits. Then "greater than 2^62" would find new, far and
	// latest instead of nothing, and "greater than -2^62" would miss old and recent-past.
	const struct {
		std::string query;
		names expected;
	} queries[] = {
		{"last_modified>-5", {"recent-past", "new", "far", "latest"}},
		{"last_modified<0", {"old", "recent-past"}},
		{"last_modified<=-100", {"old"}},
		{"last_modified==-3", {"recent-past"}},
		{"last_modified>=1099511627776", {"far", "latest"}},
		{"last_modified>=" + std::to_string(kMax), {"latest"}},
		{"last_modified>" + std::to_string(kMax), {}},
		{"last_modified>" + std::to_string(int64_t(1) << 62), {}},
		{"last_modified<" + std::to_string(-(int64_t(1) << 62)), {}},
		{"last_modified>" + std::to_string(-(int64_t(1) << 62)),
			{"old", "recent-past", "new", "far", "latest"}},
	};
	for (const auto& q : queries)
		EXPECT_EQ(q.expected, Query(q.query)) << q.query;
	ASSERT_STATUS(B_OK, Unmount());
}

}  // namespace
}  // namespace kel_test
