// One-shot queries and the live-query slots.
//
// Queries are volume-wide; they are opened on the volume's root.  The slots
// (gQueryCookie, gQueryString) belong to the main thread.
#include "shell/commands.h"

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "shell/kelcli.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char kQueryRoot[] = "/myfs/.";
static const int32_t kOneShotPort = 42;
static const int32_t kOneShotToken = 42;
static const size_t kQueryEntrySize = 2048;
// The entry loop gives up after this many failed reads.
static const int kErrorBudget = 10;

// One entry with room for its name.
union query_entry_buffer {
	kernel::dirent entry;
	char bytes[kQueryEntrySize];
};

// Reads the entries of an open query one at a time and prints their names.
static void print_query_entries(void* cookie)
{
	query_entry_buffer buffer;
	memset(&buffer, 0, sizeof(buffer));
	// The name runs past the record's declared one-character array, so it is
	// addressed through the buffer that holds it.
	const char* name = buffer.bytes + offsetof(kernel::dirent, d_name);
	// The last byte stays NUL: a name that fills the buffer still ends.
	const size_t usable = sizeof(buffer) - 1;
	int errors = 0;
	for (;;) {
		int count = sys_read_query(true, -1, kQueryRoot, cookie, &buffer.entry, usable, 1);
		if (count == 0)
			break;
		if (count > 0) {
			printf("%s\n", name);
			continue;
		}
		printf("readdir failed for: %s\n", name);
		if (++errors > kErrorBudget)
			break;
	}
}

void do_query(int argc, char** argv)
{
	if (argc != 2) {
		printf("query string expected");
		return;
	}
	void* cookie = nullptr;
	status_t status = sys_open_query(true, -1, kQueryRoot, argv[1], 0, kOneShotPort,
		kOneShotToken, &cookie);
	if (status != B_OK) {
		// There is nothing to read from, nor to close.
		printf("could not open query: %s\n", status_text(status));
		return;
	}
	print_query_entries(cookie);
	status = sys_close_query(true, -1, kQueryRoot, cookie);
	if (status != B_OK)
		printf("could not close query: %s\n", status_text(status));
}

static int free_query_slot()
{
	for (int slot = 0; slot < kMaxLiveQueries; slot++) {
		if (gQueryCookie[slot] == nullptr)
			return slot;
	}
	return -1;
}

void do_startquery(int argc, char** argv)
{
	int slot = free_query_slot();
	if (slot < 0) {
		printf("All query slots are used, stop some\n");
		return;
	}
	if (argc != 2) {
		printf("query string expected\n");
		return;
	}
	// The copy comes first, so that a query never runs without its text.
	char* text = strdup(argv[1]);
	if (text == nullptr) {
		printf("could not open query: %s\n", status_text(B_NO_MEMORY));
		return;
	}
	void* cookie = nullptr;
	status_t status = sys_open_query(true, -1, kQueryRoot, argv[1], B_LIVE_QUERY, slot, slot,
		&cookie);
	if (status != B_OK || cookie == nullptr) {
		printf("could not open query: %s\n", status_text(status != B_OK ? status : B_ERROR));
		free(text);
		return;
	}
	gQueryCookie[slot] = cookie;
	gQueryString[slot] = text;
	printf("query number %ld started - use the 'stopquery' command to stop it.\n",
		static_cast<long>(slot));
}

// The slots a stopquery or lsquery addresses: the one given (none when it is
// out of range) or all of them.
static void selected_slots(int argc, char** argv, int* first, int* end)
{
	if (argc != 2) {
		*first = 0;
		*end = kMaxLiveQueries;
		return;
	}
	long slot = atol(argv[1]);
	if (slot < 0 || slot >= kMaxLiveQueries) {
		*first = *end = 0;
		return;
	}
	*first = static_cast<int>(slot);
	*end = *first + 1;
}

static bool any_query_running()
{
	for (int slot = 0; slot < kMaxLiveQueries; slot++) {
		if (gQueryCookie[slot] != nullptr)
			return true;
	}
	return false;
}

void do_stopquery(int argc, char** argv)
{
	if (!any_query_running()) {
		printf("no query running (use the 'startquery' command to start a query).\n");
		return;
	}
	int first, end;
	selected_slots(argc, argv, &first, &end);
	for (int slot = first; slot < end; slot++) {
		if (gQueryCookie[slot] == nullptr)
			continue;
		status_t status = sys_close_query(true, -1, kQueryRoot, gQueryCookie[slot]);
		if (status != B_OK) {
			// The query stays in its slot, and so do the ones behind it.
			printf("could not close query: %s\n", status_text(status));
			return;
		}
		gQueryCookie[slot] = nullptr;
		free(gQueryString[slot]);
		gQueryString[slot] = nullptr;
	}
}

void do_listqueries(int argc, char** argv)
{
	int first, end;
	selected_slots(argc, argv, &first, &end);
	for (int slot = first; slot < end; slot++) {
		if (gQueryCookie[slot] != nullptr) {
			printf("%ld. (%p) %s\n", static_cast<long>(slot), gQueryCookie[slot],
				gQueryString[slot]);
		}
	}
}
