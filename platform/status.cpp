/*
 * Turns status codes into the two strings people see, a readable text and a symbolic name, both
 * taken from one constant table. The two public functions share a linear search that answers the
 * matching row or null, and differ only in what they do with null. Nothing is allocated or
 * changed, so calls need no lock and no order.
 */
#include "platform/status.h"

namespace {

struct StatusEntry {
	status_t code;
	const char* name;
	const char* text;
};

// The codes are sparse (-1, then groups counted up from INT32_MIN), so rows are searched by code,
// not indexed. A status without a row counts as unknown to both functions. The name column is what
// gets printed and need not match the constant: EFBIG_STATUS gives "EFBIG".
const StatusEntry kStatusTable[] = {
	{B_OK, "B_OK", "No error"},
	{B_ERROR, "B_ERROR", "General error"},
	{B_NO_MEMORY, "B_NO_MEMORY", "Out of memory"},
	{B_IO_ERROR, "B_IO_ERROR", "I/O error"},
	{B_PERMISSION_DENIED, "B_PERMISSION_DENIED", "Permission denied"},
	{B_BAD_INDEX, "B_BAD_INDEX", "Index not in range for the data set"},
	{B_BAD_TYPE, "B_BAD_TYPE", "Bad argument type passed to function"},
	{B_BAD_VALUE, "B_BAD_VALUE", "Invalid argument"},
	{B_MISMATCHED_VALUES, "B_MISMATCHED_VALUES", "Mismatched values passed to function"},
	{B_NAME_NOT_FOUND, "B_NAME_NOT_FOUND", "Name not found"},
	{B_NAME_IN_USE, "B_NAME_IN_USE", "Name in use"},
	{B_TIMED_OUT, "B_TIMED_OUT", "Operation timed out"},
	{B_INTERRUPTED, "B_INTERRUPTED", "Interrupted system call"},
	{B_WOULD_BLOCK, "B_WOULD_BLOCK", "Operation would block"},
	{B_NO_INIT, "B_NO_INIT", "Initialization failed"},
	{B_BUSY, "B_BUSY", "Device/File/Resource busy"},
	{B_NOT_ALLOWED, "B_NOT_ALLOWED", "Operation not allowed"},
	{B_BAD_SEM_ID, "B_BAD_SEM_ID", "Bad semaphore ID"},
	{B_NO_MORE_SEMS, "B_NO_MORE_SEMS", "No more semaphores"},
	{B_BAD_THREAD_ID, "B_BAD_THREAD_ID", "Bad thread ID"},
	{B_NO_MORE_THREADS, "B_NO_MORE_THREADS", "No more threads"},
	{B_FILE_ERROR, "B_FILE_ERROR", "Bad file descriptor"},
	{B_FILE_EXISTS, "B_FILE_EXISTS", "File or directory already exists"},
	{B_ENTRY_NOT_FOUND, "B_ENTRY_NOT_FOUND", "No such file or directory"},
	{B_NAME_TOO_LONG, "B_NAME_TOO_LONG", "File or directory name too long"},
	{B_NOT_A_DIRECTORY, "B_NOT_A_DIRECTORY", "Not a directory"},
	{B_DIRECTORY_NOT_EMPTY, "B_DIRECTORY_NOT_EMPTY", "Directory not empty"},
	{B_DEVICE_FULL, "B_DEVICE_FULL", "No space left on device"},
	{B_READ_ONLY_DEVICE, "B_READ_ONLY_DEVICE", "Read-only file system"},
	{B_IS_A_DIRECTORY, "B_IS_A_DIRECTORY", "Is a directory"},
	{B_NO_MORE_FDS, "B_NO_MORE_FDS", "No more file descriptors"},
	{B_CROSS_DEVICE_LINK, "B_CROSS_DEVICE_LINK", "Cross-device link"},
	{B_LINK_LIMIT, "B_LINK_LIMIT", "Too many symbolic links"},
	{EFBIG_STATUS, "EFBIG", "File too large"},
	{B_NO_SUCH_DEVICE, "ENODEV", "No such device"},
};

const StatusEntry* find_status(status_t status)
{
	// The first match wins, so a second row with an equal code would never be reached.
	for (const StatusEntry& entry : kStatusTable) {
		if (entry.code == status)
			return &entry;
	}
	return nullptr;
}

}  // namespace

// The answer is a string literal that stays valid for the whole run. Positive values have no row
// either, so a byte count of 12 gives "Unknown error".
const char* status_text(status_t status)
{
	const StatusEntry* entry = find_status(status);
	return entry != nullptr ? entry->text : "Unknown error";
}

const char* status_name(status_t status)
{
	// Unlike status_text, null is passed on here, so callers must test before printing.
	const StatusEntry* entry = find_status(status);
	return entry != nullptr ? entry->name : nullptr;
}
