// power_cut_check: rebuilds the medium at many points of a recorded run of a
// real program (kelfs-fuse, kel_shell) and checks each with the product.
//
//     power_cut_check [-p PREFIX_STATES] [-c CACHE_STATES] [-s SEED] [-v] DIR
//
// DIR holds what run_power_cut.sh leaves: original.img (the image before
// the run), record.bin (every write and flush the program made to it, in
// order, recorded through KELFS_IO_RECORD) and promises.txt (what the run
// was promised: lines "bytes PATH FROM UNTIL FILE" - the volume's PATH holds
// the bytes of FILE - and "absent PATH FROM UNTIL" - PATH does not exist -,
// valid from the record's byte offset FROM, where the fsync or sync that made
// it durable had returned, until UNTIL, where the next change of PATH began,
// or "-" for the end; and "either PATH FROM UNTIL OLD NEW" - an atomic change
// of PATH (a rename over it, its removal) ran from FROM until it was synced
// at UNTIL, and meanwhile PATH holds the bytes of OLD or of NEW, where "-"
// stands for no file at all).
//
// Crash states, each built from original.img:
// - prefix: the first k writes reached the medium, in order (a disk without
//   a write cache), at up to PREFIX_STATES evenly spread k, every k when
//   there are fewer;
// - dropped: of the first k writes only those before the last flush
//   before them (a write cache that lost everything since the flush);
// - subset: those plus a random subset of the writes since that flush;
// - torn: the first k - 1 writes and the first half of the sectors of
//   write k (a write cut in the middle), also on top of a subset.
// The cache states are built at up to CACHE_STATES cut points with writes
// since their last flush.
//
// Each state is mounted read-write through the kernel emulation (the mount
// replays the log) and recovered as both programs recover a volume before
// they serve it (core/Recovery.h): marked in use and, when it was left
// unclean, repaired by the checker.  What the recovery finds is not judged,
// what it leaves is: the checker without repair must find nothing at all, and
// every promise valid at that point is checked; then it is unmounted.  A
// summary per kind of state and per kind of failure goes to standard output
// (with the number of states the recovery repaired, and of those where it
// repaired more than index entries); with -v every failing state is
// described, and every state where the repair did more than that.  Exit status 0 when every state passed, 1 when one
// failed, 2 for a usage or setup error.
#include "cache/cache.h"
#include "core/Recovery.h"
#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/posio.h"
#include "platform/status.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kMountPoint[] = "/myfs";
const char kCheckRoot[] = "/myfs/.";
constexpr int kCacheBlocks = 16348;
constexpr size_t kSectorSize = 512;
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct write_record {
	off_t offset;
	std::vector<uint8_t> bytes;
};

struct recording {
	std::vector<write_record> writes;
	// For each flush, the number of writes before it.
	std::vector<size_t> flushes;
	// For each record, its byte offset in the file and the writes before it.
	std::vector<std::pair<uint64_t, size_t>> offsets;
};

// What a path may hold: some bytes, or no file.
struct contents {
	bool absent = true;
	std::vector<uint8_t> bytes;
};

struct promise {
	std::string path;
	size_t from;   // writes before the promise was made
	size_t until;  // writes before the next change of the path began
	// Any one of these (two during an atomic change).
	std::vector<contents> allowed;
};

// One crash state: the writes that reached the medium, in order, and the
// write torn in the middle (its first half of sectors), if any.
struct crash_state {
	const char* kind;
	size_t cut;      // writes issued before the crash
	size_t durable;  // writes surely on the medium: the ordered prefix
	std::vector<size_t> applied;
	bool torn = false;
	size_t tornWrite = 0;
};

bool read_file(const std::string& path, std::vector<uint8_t>* bytes)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	return true;
}

bool parse_recording(const std::vector<uint8_t>& data, recording* out)
{
	size_t at = 0;
	while (at < data.size()) {
		io_record_header header;
		if (data.size() - at < sizeof(header))
			return false;
		memcpy(&header, data.data() + at, sizeof(header));
		out->offsets.emplace_back(at, out->writes.size());
		at += sizeof(header);
		if (header.type == kIoRecordFlush) {
			out->flushes.push_back(out->writes.size());
			continue;
		}
		if (header.type != kIoRecordWrite || data.size() - at < header.length)
			return false;
		write_record write;
		write.offset = off_t(header.offset);
		write.bytes.assign(data.begin() + long(at), data.begin() + long(at + header.length));
		out->writes.push_back(std::move(write));
		at += header.length;
	}
	return true;
}

// The writes before the record that starts at byte `offset` of the file (or
// all of them for an offset at or past its end).
size_t writes_before(const recording& record, uint64_t offset)
{
	for (const auto& entry : record.offsets) {
		if (entry.first >= offset)
			return entry.second;
	}
	return record.writes.size();
}

// The contents named by `file`: a host file of the run, or "-" for none.
bool read_contents(const std::string& dir, const std::string& file, contents* out)
{
	out->absent = file == "-";
	return out->absent || read_file(dir + "/" + file, &out->bytes);
}

bool parse_promises(const std::string& dir, const recording& record,
	std::vector<promise>* out)
{
	std::ifstream in(dir + "/promises.txt");
	if (!in)
		return false;
	std::string line;
	while (std::getline(in, line)) {
		if (line.empty())
			continue;
		std::istringstream fields(line);
		std::string kind, until;
		promise entry;
		uint64_t from = 0;
		fields >> kind >> entry.path >> from >> until;
		if (!fields)
			return false;
		entry.from = writes_before(record, from);
		entry.until = until == "-" ? record.writes.size()
			: writes_before(record, strtoull(until.c_str(), nullptr, 10));
		std::vector<std::string> files;
		if (kind == "absent")
			files.push_back("-");
		else if (kind == "bytes" || kind == "either") {
			std::string file;
			while (fields >> file)
				files.push_back(file);
		}
		if (files.size() != (kind == "either" ? 2u : 1u))
			return false;
		for (const std::string& file : files) {
			contents allowed;
			if (!read_contents(dir, file, &allowed))
				return false;
			entry.allowed.push_back(std::move(allowed));
		}
		out->push_back(std::move(entry));
	}
	return true;
}

// The writes before the last flush that came before write `cut` - 1 was
// issued (a flush issued after it may not have completed yet).
size_t durable_before(const recording& record, size_t cut)
{
	size_t durable = 0;
	for (size_t flush : record.flushes) {
		if (flush < cut)
			durable = flush;
	}
	return durable;
}

std::vector<size_t> sample(size_t first, size_t last, size_t count)
{
	std::vector<size_t> points;
	if (last < first)
		return points;
	size_t span = last - first + 1;
	if (span <= count) {
		for (size_t k = first; k <= last; k++)
			points.push_back(k);
		return points;
	}
	for (size_t i = 0; i < count; i++)
		points.push_back(first + (span - 1) * i / (count - 1));
	points.erase(std::unique(points.begin(), points.end()), points.end());
	return points;
}

std::vector<size_t> range(size_t first, size_t end)
{
	std::vector<size_t> indices;
	for (size_t i = first; i < end; i++)
		indices.push_back(i);
	return indices;
}

std::vector<crash_state> build_states(const recording& record, size_t prefixStates,
	size_t cacheStates, std::mt19937* random)
{
	std::vector<crash_state> states;
	const size_t total = record.writes.size();
	for (size_t k : sample(0, total, prefixStates)) {
		states.push_back({"prefix", k, k, range(0, k)});
		if (k > 0 && record.writes[k - 1].bytes.size() > kSectorSize) {
			crash_state torn{"torn", k, k - 1, range(0, k - 1)};
			torn.torn = true;
			torn.tornWrite = k - 1;
			states.push_back(torn);
		}
	}

	// Cut points with writes at risk: behind the last flush before them.
	std::vector<size_t> risky;
	for (size_t k = 1; k <= total; k++) {
		if (durable_before(record, k) < k)
			risky.push_back(k);
	}
	std::vector<size_t> picks = sample(0, risky.empty() ? 0 : risky.size() - 1,
		risky.empty() ? 0 : cacheStates);
	for (size_t pick : picks) {
		const size_t k = risky[pick];
		const size_t durable = durable_before(record, k);
		states.push_back({"dropped", k, durable, range(0, durable)});

		crash_state subset{"subset", k, durable, range(0, durable)};
		std::bernoulli_distribution keep(0.5);
		for (size_t i = durable; i < k; i++) {
			if (keep(*random))
				subset.applied.push_back(i);
		}
		states.push_back(subset);

		if (subset.applied.size() > durable
			&& record.writes[subset.applied.back()].bytes.size() > kSectorSize) {
			crash_state torn = subset;
			torn.kind = "torn in cache";
			torn.torn = true;
			torn.tornWrite = torn.applied.back();
			torn.applied.pop_back();
			states.push_back(torn);
		}
	}
	return states;
}

// The stretches of the original image that are not all zeros.
std::vector<std::pair<size_t, size_t>> written_stretches(const std::vector<uint8_t>& image)
{
	constexpr size_t kChunk = 16384;
	std::vector<std::pair<size_t, size_t>> stretches;
	for (size_t at = 0; at < image.size(); at += kChunk) {
		size_t length = std::min(kChunk, image.size() - at);
		const uint8_t* chunk = image.data() + at;
		if (std::all_of(chunk, chunk + length, [](uint8_t byte) { return byte == 0; }))
			continue;
		if (!stretches.empty() && stretches.back().first + stretches.back().second == at)
			stretches.back().second += length;
		else
			stretches.emplace_back(at, length);
	}
	return stretches;
}

// Writes the state's image: the original (its zeros left as holes, so that
// a state costs what the volume holds, not its size), then the writes that
// reached the medium, in order.
bool write_state(const std::string& path, const std::vector<uint8_t>& original,
	const std::vector<std::pair<size_t, size_t>>& stretches, const recording& record,
	const crash_state& state)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool done = ftruncate(fd, off_t(original.size())) == 0;
	for (size_t i = 0; done && i < stretches.size(); i++) {
		const auto& stretch = stretches[i];
		done = write_pos(fd, off_t(stretch.first), original.data() + stretch.first,
			stretch.second) == ssize_t(stretch.second);
	}
	auto apply = [fd](const write_record& write, size_t length) {
		return write_pos(fd, write.offset, write.bytes.data(), length) == ssize_t(length);
	};
	for (size_t i = 0; done && i < state.applied.size(); i++) {
		const write_record& write = record.writes[state.applied[i]];
		done = apply(write, write.bytes.size());
	}
	if (done && state.torn) {
		const write_record& write = record.writes[state.tornWrite];
		size_t sectors = (write.bytes.size() + kSectorSize - 1) / kSectorSize;
		done = apply(write, std::min(write.bytes.size(), (sectors / 2) * kSectorSize));
	}
	return close(fd) == 0 && done;
}

// What went wrong with one state, said in a few words, or "" for nothing.
struct verdict {
	// The kind: "mount", "recovery", "checker", "unmount", or of a promise
	// broken: "lost", "other bytes", "came back", "came back with other
	// bytes", "unreadable".
	std::string failure;
	std::string detail;
	// The state was left unclean, so the recovery's repair ran; and it found
	// something to repair, and more than index entries.
	bool unclean = false;
	bool repaired = false;
	bool repairedMore = false;
};

const struct {
	uint32_t bit;
	const char* text;
} kErrorTexts[] = {
	{CHECK_MISSING_BLOCKS, "blocks not allocated"},
	{CHECK_BLOCKS_ALREADY_SET, "blocks already set"},
	{CHECK_INVALID_RUN, "invalid run"},
	{CHECK_COULD_NOT_OPEN, "could not be opened"},
	{CHECK_WRONG_TYPE, "wrong type"},
	{CHECK_NAMES_DIFFER, "names differ"},
	{CHECK_INDEX_MISMATCH, "index entries differ"},
};

// The checker without repair, as kelfsck -n runs it.
verdict run_checker()
{
	verdict result;
	int fd = sys_open(true, -1, kCheckRoot, OPEN_READ_ONLY, 0, false);
	if (fd < 0)
		return {"checker", std::string("cannot open the root: ") + status_text(fd)};
	check_control control;
	memset(&control, 0, sizeof(control));
	status_t status = sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control));
	if (status != B_OK) {
		// Closing a descriptor only read from: there is nothing of it left to lose.
		ignore_status(sys_close(true, fd));
		return {"checker", std::string("cannot start: ") + status_text(status)};
	}
	std::string faults;
	while ((status = sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control)))
		== B_OK) {
		if (control.errors == 0 && control.status == B_OK)
			continue;
		char name[sizeof(control.name) + 1];
		memcpy(name, control.name, sizeof(control.name));
		name[sizeof(control.name)] = '\0';
		faults += std::string(faults.empty() ? "" : "; ") + name;
		for (const auto& error : kErrorTexts) {
			if ((control.errors & error.bit) != 0)
				faults += std::string(": ") + error.text;
		}
		if (control.status != B_OK)
			faults += std::string(": ") + status_text(control.status);
	}
	const bool ran = status == B_ENTRY_NOT_FOUND && control.status == B_ENTRY_NOT_FOUND;
	status_t stopped = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control));
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
	if (!ran || stopped != B_OK)
		return {"checker", std::string("the walk failed: ") + status_text(ran ? stopped : status)};
	char stats[160];
	snprintf(stats, sizeof(stats), "%" PRIu64 " blocks not allocated, %" PRIu64
		" already set, %" PRIu64 " could be freed", control.stats.missing,
		control.stats.already_set, control.stats.freed);
	const bool blocks = control.stats.missing != 0 || control.stats.already_set != 0
		|| control.stats.freed != 0;
	if (!faults.empty() || blocks) {
		result.failure = "checker";
		result.detail = faults + (faults.empty() ? "" : "; ") + stats;
	}
	return result;
}

// What the volume's `path` holds.
status_t read_volume_file(const std::string& path, contents* out)
{
	int fd = sys_open(true, -1, path.c_str(), OPEN_READ_ONLY, 0, false);
	out->absent = fd == B_ENTRY_NOT_FOUND;
	out->bytes.clear();
	if (out->absent)
		return B_OK;
	if (fd < 0)
		return fd;
	uint8_t buffer[65536];
	ssize_t got;
	while ((got = sys_read(true, fd, buffer, sizeof(buffer))) > 0)
		out->bytes.insert(out->bytes.end(), buffer, buffer + got);
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
	return got < 0 ? status_t(got) : B_OK;
}

std::string describe(const contents& what)
{
	return what.absent ? "no file" : std::to_string(what.bytes.size()) + " bytes";
}

verdict check_promise(const promise& entry)
{
	contents found;
	status_t status = read_volume_file(std::string(kMountPoint) + "/" + entry.path, &found);
	if (status != B_OK)
		return {"unreadable", entry.path + ": " + status_text(status)};
	std::string expected;
	bool removing = false;
	bool removedOnly = true;
	for (const contents& allowed : entry.allowed) {
		if (allowed.absent == found.absent && allowed.bytes == found.bytes)
			return {};
		expected += (expected.empty() ? "" : " or ") + describe(allowed);
		removing = removing || allowed.absent;
		removedOnly = removedOnly && allowed.absent;
	}
	const char* kind = "other bytes";
	if (found.absent)
		kind = "lost";
	else if (removedOnly)
		kind = "came back";
	else if (removing)
		kind = "came back with other bytes";
	return {kind, entry.path + ": " + describe(found) + (found.absent ? "" : " of other contents")
		+ " where " + expected + " was synced"};
}

// What the programs do between their mount and their first request.
verdict recover()
{
	bool unclean = false;
	status_t status = mark_volume_in_use(kCheckRoot, &unclean);
	if (status != B_OK)
		return {"recovery", std::string("cannot mark the volume in use: ") + status_text(status)};
	if (!unclean)
		return {};
	repair_report report;
	status = repair_volume(kCheckRoot, &report);
	if (status != B_OK)
		return {"recovery", std::string("the repair failed: ") + status_text(status)};
	verdict result;
	result.unclean = true;
	result.repairedMore = report.otherFaults != 0 || report.freed != 0 || report.missing != 0
		|| report.alreadySet != 0;
	result.repaired = result.repairedMore || report.faulty != 0;
	if (result.repairedMore) {
		char summary[200];
		describe_repair(report, summary, sizeof(summary));
		result.detail = summary;
	}
	return result;
}

verdict check_state(const std::string& image, const crash_state& state,
	const std::vector<promise>& promises)
{
	errno = 0;
	void* volume = sys_mount(true, "myfs", -1, kMountPoint, image.c_str(), 0, nullptr, 0);
	if (volume == nullptr)
		return {"mount", status_text(errno < 0 ? errno : B_ERROR)};
	verdict result = recover();
	const verdict recovered = result;
	if (result.failure.empty())
		result = run_checker();
	for (const promise& entry : promises) {
		if (!result.failure.empty())
			break;
		// Valid while every write before it is surely on the medium and
		// nothing of the path's next change may be.
		if (state.durable >= entry.from && state.cut <= entry.until)
			result = check_promise(entry);
	}
	result.unclean = recovered.unclean;
	result.repaired = recovered.repaired;
	result.repairedMore = recovered.repairedMore;
	if (result.failure.empty())
		result.detail = recovered.detail;
	status_t status = sys_unmount(true, -1, kMountPoint);
	if (status != B_OK && result.failure.empty())
		result = {"unmount", status_text(status)};
	return result;
}

struct options {
	size_t prefixStates = 300;
	size_t cacheStates = 100;
	unsigned seed = 1;
	bool verbose = false;
	const char* dir = nullptr;
};

bool parse_options(int argc, char** argv, options* out)
{
	int option;
	while ((option = getopt(argc, argv, "p:c:s:v")) != -1) {
		switch (option) {
			case 'p': out->prefixStates = strtoul(optarg, nullptr, 10); break;
			case 'c': out->cacheStates = strtoul(optarg, nullptr, 10); break;
			case 's': out->seed = unsigned(strtoul(optarg, nullptr, 10)); break;
			case 'v': out->verbose = true; break;
			default: return false;
		}
	}
	if (optind + 1 != argc || out->prefixStates < 2)
		return false;
	out->dir = argv[optind];
	return true;
}

bool start_kernel()
{
	return init_block_cache(kCacheBlocks, 0) == B_OK && init_vnode_layer() == B_OK
		&& sys_mkdir(true, -1, kMountPoint, 0755) == B_OK
		&& install_file_system(&fs_entry, "myfs", true, -1) != nullptr;
}

// The core prints its messages on standard output; the report goes to a copy
// of it, the messages to /dev/null.
FILE* quiet_core()
{
	fflush(stdout);
	int saved = dup(STDOUT_FILENO);
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	FILE* report = saved >= 0 ? fdopen(saved, "w") : nullptr;
	if (report == nullptr || null < 0 || dup2(null, STDOUT_FILENO) < 0)
		return stdout;
	close(null);
	return report;
}

}  // namespace

int main(int argc, char** argv)
{
	options options;
	if (!parse_options(argc, argv, &options)) {
		fprintf(stderr, "usage: %s [-p PREFIX_STATES] [-c CACHE_STATES] [-s SEED] [-v] DIR\n",
			argv[0]);
		return kExitUsage;
	}
	const std::string dir = options.dir;
	std::vector<uint8_t> original, data;
	recording record;
	std::vector<promise> promises;
	if (!read_file(dir + "/original.img", &original) || !read_file(dir + "/record.bin", &data)
		|| !parse_recording(data, &record) || !parse_promises(dir, record, &promises)) {
		fprintf(stderr, "power_cut_check: %s: cannot read the run\n", options.dir);
		return kExitUsage;
	}
	std::mt19937 random(options.seed);
	const std::vector<crash_state> states = build_states(record, options.prefixStates,
		options.cacheStates, &random);

	FILE* report = quiet_core();
	if (!start_kernel()) {
		fprintf(stderr, "power_cut_check: cannot set up the file system\n");
		return kExitUsage;
	}
	const std::string image = dir + "/state.img";
	const std::vector<std::pair<size_t, size_t>> stretches = written_stretches(original);
	std::map<std::string, std::pair<size_t, size_t>> byKind;   // states, failed
	std::map<std::string, size_t> byFailure;
	size_t failed = 0;
	size_t unclean = 0;
	size_t repaired = 0;
	size_t repairedMore = 0;
	for (const crash_state& state : states) {
		if (!write_state(image, original, stretches, record, state)) {
			fprintf(stderr, "power_cut_check: cannot write %s\n", image.c_str());
			return kExitUsage;
		}
		verdict result = check_state(image, state, promises);
		byKind[state.kind].first++;
		if (result.unclean)
			unclean++;
		if (result.repaired)
			repaired++;
		if (result.repairedMore) {
			repairedMore++;
			if (options.verbose && result.failure.empty()) {
				fprintf(report, "repaired %s at write %zu of %zu: %s\n", state.kind, state.cut,
					record.writes.size(), result.detail.c_str());
			}
		}
		if (result.failure.empty())
			continue;
		failed++;
		byKind[state.kind].second++;
		byFailure[result.failure]++;
		if (options.verbose) {
			fprintf(report, "FAIL %s at write %zu of %zu (%zu surely on the medium): %s: %s\n",
				state.kind, state.cut, record.writes.size(), state.durable,
				result.failure.c_str(), result.detail.c_str());
		}
	}
	unlink(image.c_str());

	fprintf(report, "%zu writes, %zu flushes, %zu promises; %zu crash states, %zu failed; "
		"%zu left unclean, %zu of them with faults the recovery repaired (%zu with more than "
		"index entries)\n", record.writes.size(), record.flushes.size(), promises.size(),
		states.size(), failed, unclean, repaired, repairedMore);
	for (const auto& kind : byKind) {
		fprintf(report, "  %-14s %5zu states, %5zu failed\n", kind.first.c_str(),
			kind.second.first, kind.second.second);
	}
	for (const auto& failure : byFailure)
		fprintf(report, "  failure: %-12s %5zu states\n", failure.first.c_str(), failure.second);
	fflush(report);
	// The verdict is in; what follows only releases.
	ignore_status(uninit_vnode_layer());
	// The verdict is in; what follows only releases.
	ignore_status(shutdown_block_cache());
	return failed == 0 ? kExitPassed : kExitFailed;
}
