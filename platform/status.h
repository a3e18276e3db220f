// Status codes and their texts.
//
// Every operation of every layer answers a status_t: B_OK (0) is success, every
// error is negative.  The values are part of the system's interface (callers and
// tests compare against them), so they are fixed here once.  Linux's strerror
// knows none of them: status_text() is the one table used wherever a status is
// shown to a person.
#pragma once

#include "platform/types.h"

// Marks a function whose status_t result must be looked at.  The build treats
// warnings as errors, so a caller that drops such a result does not build; a
// deliberate drop goes through ignore_status() with a comment that says why.
#define KEL_MUST_CHECK [[nodiscard]]

// Drops a status on purpose.  Callers put the reason next to the call.
inline void ignore_status(status_t) {}

// General errors.
constexpr status_t B_GENERAL_ERROR_BASE = INT32_MIN;
constexpr status_t B_OK = 0;
constexpr status_t B_ERROR = -1;
constexpr status_t B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0;
constexpr status_t B_IO_ERROR = B_GENERAL_ERROR_BASE + 1;
constexpr status_t B_PERMISSION_DENIED = B_GENERAL_ERROR_BASE + 2;
constexpr status_t B_BAD_INDEX = B_GENERAL_ERROR_BASE + 3;
constexpr status_t B_BAD_TYPE = B_GENERAL_ERROR_BASE + 4;
constexpr status_t B_BAD_VALUE = B_GENERAL_ERROR_BASE + 5;
constexpr status_t B_MISMATCHED_VALUES = B_GENERAL_ERROR_BASE + 6;
constexpr status_t B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 7;
constexpr status_t B_NAME_IN_USE = B_GENERAL_ERROR_BASE + 8;
constexpr status_t B_TIMED_OUT = B_GENERAL_ERROR_BASE + 9;
constexpr status_t B_INTERRUPTED = B_GENERAL_ERROR_BASE + 10;
constexpr status_t B_WOULD_BLOCK = B_GENERAL_ERROR_BASE + 11;
constexpr status_t B_NO_INIT = B_GENERAL_ERROR_BASE + 13;
constexpr status_t B_BUSY = B_GENERAL_ERROR_BASE + 14;
constexpr status_t B_NOT_ALLOWED = B_GENERAL_ERROR_BASE + 15;

// Errors of the platform's own objects (semaphores, threads).
constexpr status_t B_OS_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x1000;
constexpr status_t B_BAD_SEM_ID = B_OS_ERROR_BASE + 0;
constexpr status_t B_NO_MORE_SEMS = B_OS_ERROR_BASE + 1;
constexpr status_t B_BAD_THREAD_ID = B_OS_ERROR_BASE + 0x100;
constexpr status_t B_NO_MORE_THREADS = B_OS_ERROR_BASE + 0x101;

// Storage errors.
constexpr status_t B_STORAGE_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x6000;
constexpr status_t B_FILE_ERROR = B_STORAGE_ERROR_BASE + 0;
constexpr status_t B_FILE_EXISTS = B_STORAGE_ERROR_BASE + 2;
constexpr status_t B_ENTRY_NOT_FOUND = B_STORAGE_ERROR_BASE + 3;
constexpr status_t B_NAME_TOO_LONG = B_STORAGE_ERROR_BASE + 4;
constexpr status_t B_NOT_A_DIRECTORY = B_STORAGE_ERROR_BASE + 5;
constexpr status_t B_DIRECTORY_NOT_EMPTY = B_STORAGE_ERROR_BASE + 6;
constexpr status_t B_DEVICE_FULL = B_STORAGE_ERROR_BASE + 7;
constexpr status_t B_READ_ONLY_DEVICE = B_STORAGE_ERROR_BASE + 8;
constexpr status_t B_IS_A_DIRECTORY = B_STORAGE_ERROR_BASE + 9;
constexpr status_t B_NO_MORE_FDS = B_STORAGE_ERROR_BASE + 10;
constexpr status_t B_CROSS_DEVICE_LINK = B_STORAGE_ERROR_BASE + 11;
constexpr status_t B_LINK_LIMIT = B_STORAGE_ERROR_BASE + 12;

// POSIX-style errors that the system reports with its own numbers.
constexpr status_t B_POSIX_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x7000;
constexpr status_t EFBIG_STATUS = B_POSIX_ERROR_BASE + 4;
constexpr status_t B_NO_SUCH_DEVICE = B_POSIX_ERROR_BASE + 7;

static_assert(B_NO_MEMORY == static_cast<status_t>(0x80000000u), "status base");
static_assert(B_NOT_ALLOWED == static_cast<status_t>(0x8000000Fu), "status value");
static_assert(B_LINK_LIMIT == static_cast<status_t>(0x8000600Cu), "status value");
static_assert(EFBIG_STATUS == static_cast<status_t>(0x80007004u), "status value");
static_assert(B_NO_SUCH_DEVICE == static_cast<status_t>(0x80007007u), "status value");

// The text a person reads for a status.  Never null; unknown codes get a
// generic text that includes nothing the caller must free.
const char* status_text(status_t status);

// The symbolic name of a status ("B_ENTRY_NOT_FOUND"), or null for an unknown
// code.  Used by test printers and traces.
const char* status_name(status_t status);
