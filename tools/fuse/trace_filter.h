// Keeps the add-on's per-call traces out of a served volume's output.
//
// Entry points of the file system announce every call ("kel: kel_create()
// name = ..."), which is what a developer wants under a debugger and noise in
// a daemon that serves the volume for hours.  The add-on prints everything
// on standard output: the traces, but also its failure reports ("kel:
// WriteAt:12: No space left on device") and the host kernel's messages,
// which must still reach the user.  The host kernel prints a line for every
// notification it passes on, another per-call trace.  The filter takes the place of standard
// output and passes on every line except the traces.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Whether `line` (without its line break) is a per-call trace: an entry
// point's ("kel: " followed by a function's name and "() "), the host
// kernel's line for each notification it passes on ("notify_listener: ",
// "send_notification... "), the volume's line for each mode change ("kel:
// original mode = "), or its report that an attribute looked for is not
// there.
bool is_trace_line(const std::string& line);

// Collects output into lines and writes each one that is not a trace to a
// descriptor.  Not thread-safe: its stream's lock serialises the calls.
class TraceFilter {
public:
	explicit TraceFilter(int fd) : fFd(fd) {}

	// Takes output as it comes, in pieces of any size.
	void Feed(const char* data, size_t size);
	// Passes on what is left of an unfinished line.
	void Finish();

private:
	void Pass(const std::string& text);

	int fFd;
	std::string fLine;
};

// Standard output replaced, for the holder's lifetime, with a stream that
// drops the traces and writes the rest where standard output went (later
// redirections of that descriptor included).  Nothing may print while the
// holder installs or restores: it is made before the threads that print
// start and ends after they have stopped.
class FilteredStdout {
public:
	FilteredStdout() = default;
	~FilteredStdout() { Restore(); }
	FilteredStdout(const FilteredStdout&) = delete;
	FilteredStdout& operator=(const FilteredStdout&) = delete;

	// False, with standard output left as it was, when the stream cannot be
	// made.
	bool Install();
	// Gives standard output back and closes the filter (passing on an
	// unfinished last line).
	void Restore();

private:
	FILE* fPrevious = nullptr;
	FILE* fStream = nullptr;
};
