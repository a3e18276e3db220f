// The consistency checker with repair over a damaged image: the volume is
// mounted writable, checked with the bitmap rebuilt and nodes of wrong types
// removed, then checked again without repair, and unmounted.
//
// The image is the known volume with the input's patches laid over it
// (tests/fuzz/KnownImage.h), after a first mode byte: bit 0 set repairs the
// bitmap only, clear also removes nodes of wrong types.  Each check runs through the control commands
// of the root, as kelfsck runs it, for a bounded number of steps.
//
// What must hold: both checks start, walk and stop without a crash, a leak or
// a hang (a step that never returns is the fuzzer's timeout); the unmount
// after a successful mount succeeds.  What the second check still finds is
// only counted: with KEL_FUZZ_TALLY set, the inputs whose second check was
// not clean are printed at exit, by what that check saw, for the checker's
// owners to look at.
#include "cache/cache.h"
#include "core/Volume.h"
#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/debug.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/KnownImage.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kel_fuzz::ByteReader;
using kel_fuzz::Descriptor;
using kel_fuzz::KnownImage;
using kel_fuzz::MemoryImage;
using kel_fuzz::start_known_image_kernel;

namespace {

// The known volume has about 250 nodes: the walk ends well before this.
constexpr int kMaxSteps = 1024;

KnownImage gKnown;

struct tally {
	uint64_t mounted = 0;
	uint64_t repaired = 0;       // the first check started and stopped
	uint64_t unclean = 0;        // the second check still found something
	uint64_t secondFailed = 0;   // the second check did not start or stop
	// Of the unclean ones: inputs whose second check saw each node error
	// bit (bit i of check_control::errors), and block statistics.
	uint64_t errorBits[8] = {};
	uint64_t missing = 0;
	uint64_t alreadySet = 0;
	uint64_t freed = 0;
};
tally gTally;

// What one check found.
struct findings {
	uint64_t nodes = 0;      // nodes with errors
	uint32_t bits = 0;       // their error bits together
	uint64_t missing = 0;
	uint64_t alreadySet = 0;
	uint64_t freed = 0;

	bool Clean() const { return nodes == 0 && missing == 0 && alreadySet == 0 && freed == 0; }
};

void count_panic(const char*) {}

void PrintTally()
{
	fprintf(stderr, "check_repair: %" PRIu64 " mounted, %" PRIu64 " repaired, %" PRIu64
		" not clean after repair, %" PRIu64 " second checks failed\n", gTally.mounted,
		gTally.repaired, gTally.unclean, gTally.secondFailed);
	fprintf(stderr, "check_repair: not clean after repair, by what the second check saw:");
	for (int bit = 0; bit < 8; bit++)
		fprintf(stderr, " error 0x%02x: %" PRIu64 ",", 1u << bit, gTally.errorBits[bit]);
	fprintf(stderr, " missing blocks: %" PRIu64 ", blocks set twice: %" PRIu64
		", blocks freed: %" PRIu64 "\n", gTally.missing, gTally.alreadySet, gTally.freed);
}

// One check; answers whether it started and stopped, and in `found` what it
// found.
bool RunCheck(uint32_t flags, findings* found)
{
	int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
	if (fd < 0)
		return false;
	check_control control;
	memset(&control, 0, sizeof(control));
	control.flags = flags;
	*found = findings();
	bool ran = false;
	if (sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control)) == B_OK) {
		int steps = 0;
		for (; steps < kMaxSteps; steps++) {
			if (sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control)) != B_OK)
				break;
			if (control.errors != 0) {
				found->nodes++;
				found->bits |= control.errors;
			}
		}
		ran = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control)) == B_OK;
		found->missing = control.stats.missing;
		found->alreadySet = control.stats.already_set;
		found->freed = control.stats.freed;
	}
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
	return ran;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	set_debugger_hook(count_panic);
	start_known_image_kernel();
	gKnown.Build();
	if (getenv("KEL_FUZZ_TALLY") != nullptr)
		atexit(PrintTally);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	ByteReader input(data, size);
	const bool bitmapOnly = (input.Byte() & 1) != 0;
	const std::vector<uint8_t> image = gKnown.Patched(input);

	Descriptor fd(MemoryImage(image));
	if (fd.fd < 0)
		abort();
	const std::string device = "/proc/self/fd/" + std::to_string(fd.fd);
	errno = 0;
	if (sys_mount(true, "myfs", -1, "/myfs", device.c_str(), 0, nullptr, 0) == nullptr)
		return 0;
	gTally.mounted++;
	findings found;
	if (RunCheck(bitmapOnly ? CHECK_FIX_BITMAP : CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES,
			&found)) {
		gTally.repaired++;
		findings left;
		if (!RunCheck(0, &left)) {
			gTally.secondFailed++;
		} else if (!left.Clean()) {
			gTally.unclean++;
			for (int bit = 0; bit < 8; bit++)
				gTally.errorBits[bit] += (left.bits >> bit) & 1;
			gTally.missing += left.missing != 0 ? 1 : 0;
			gTally.alreadySet += left.alreadySet != 0 ? 1 : 0;
			gTally.freed += left.freed != 0 ? 1 : 0;
		}
	}
	status_t status = sys_unmount(true, -1, "/myfs");
	FUZZ_CHECK(status == B_OK, "unmount after a successful mount: %s", status_text(status));
	return 0;
}
