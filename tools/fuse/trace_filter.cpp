#include "tools/fuse/trace_filter.h"

#include "platform/status.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr char kPrefix[] = "kel: ";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

bool is_name_char(char c)
{
	return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}

// A line far longer than any trace is passed on in pieces rather than held.
constexpr size_t kLongestLine = 64 * 1024;

ssize_t filter_write(void* cookie, const char* data, size_t size)
{
	static_cast<TraceFilter*>(cookie)->Feed(data, size);
	return ssize_t(size);
}

int filter_close(void* cookie)
{
	TraceFilter* filter = static_cast<TraceFilter*>(cookie);
	filter->Finish();
	delete filter;
	return 0;
}

// Other lines printed for every call of a kind: the host kernel shows every
// node-monitor notification and live-query update it passes on, as the test
// shell's kernel does, and the volume shows each mode change.
const char* const kCallTraces[] = {
	"notify_listener: ",
	"send_notification... ",
	"kel: original mode = ",
};

bool is_call_trace(const std::string& line)
{
	for (const char* trace : kCallTraces) {
		if (line.compare(0, strlen(trace), trace) == 0)
			return true;
	}
	return false;
}

}  // namespace

// The volume reports looking for an attribute that is not there as a
// failure; the daemon asks so before every attribute it writes, and programs
// ask for attributes a file may not have: an answer, not a failure.
constexpr char kMissingAttribute[] = "kel: kel_stat_attr:220: ";

bool is_missing_attribute(const std::string& line)
{
	return line.compare(0, sizeof(kMissingAttribute) - 1, kMissingAttribute) == 0
		&& line.compare(sizeof(kMissingAttribute) - 1, std::string::npos,
			status_text(B_ENTRY_NOT_FOUND)) == 0;
}

bool is_trace_line(const std::string& line)
{
	if (is_call_trace(line) || is_missing_attribute(line))
		return true;
	if (line.compare(0, kPrefixLength, kPrefix) != 0)
		return false;
	size_t at = kPrefixLength;
	const size_t start = at;
	while (at < line.size() && is_name_char(line[at]))
		at++;
	return at > start && line.compare(at, 3, "() ") == 0;
}

void TraceFilter::Feed(const char* data, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		fLine.push_back(data[i]);
		if (data[i] == '\n') {
			fLine.pop_back();
			if (!is_trace_line(fLine))
				Pass(fLine + '\n');
			fLine.clear();
		} else if (fLine.size() >= kLongestLine) {
			Pass(fLine);
			fLine.clear();
		}
	}
}

void TraceFilter::Finish()
{
	if (!fLine.empty() && !is_trace_line(fLine))
		Pass(fLine);
	fLine.clear();
}

void TraceFilter::Pass(const std::string& text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t written = write(fFd, text.data() + done, text.size() - done);
		if (written < 0 && errno == EINTR)
			continue;
		// Output that cannot be written is lost, as it would be on a
		// closed standard output.
		if (written <= 0)
			return;
		done += size_t(written);
	}
}

bool FilteredStdout::Install()
{
	if (fStream != nullptr)
		return true;
	TraceFilter* filter = new (std::nothrow) TraceFilter(STDOUT_FILENO);
	if (filter == nullptr)
		return false;
	cookie_io_functions_t functions{};
	functions.write = filter_write;
	functions.close = filter_close;
	FILE* stream = fopencookie(filter, "w", functions);
	if (stream == nullptr) {
		delete filter;
		return false;
	}
	// Whole lines reach the filter as they are printed.
	setvbuf(stream, nullptr, _IOLBF, 0);
	fflush(stdout);
	fPrevious = stdout;
	fStream = stream;
	stdout = stream;
	return true;
}

void FilteredStdout::Restore()
{
	if (fStream == nullptr)
		return;
	stdout = fPrevious;
	// Closing a stream of our own: its close only finishes the filter.
	fclose(fStream);
	fStream = nullptr;
	fPrevious = nullptr;
}
