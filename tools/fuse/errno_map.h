// The one table that turns the system's status codes into the errno values a
// Linux program expects from a mounted file system.
#pragma once

#include "platform/types.h"

// The positive errno for `status` (0 for B_OK).  A status the table does not
// know becomes EIO, so that no failure ever reaches a program as success.
int errno_from_status(status_t status);
