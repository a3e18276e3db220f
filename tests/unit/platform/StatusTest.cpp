#include "platform/status.h"

#include <gtest/gtest.h>

#include <cstring>

// Every status the system reports must have a text of its own: a person
// reading "Unknown error" for a known code has lost information.
TEST(StatusText, KnownCodesHaveTheirOwnText)
{
	const status_t codes[] = {B_OK, B_ERROR, B_NO_MEMORY, B_IO_ERROR, B_BAD_INDEX, B_BAD_TYPE,
		B_BAD_VALUE, B_NAME_IN_USE, B_INTERRUPTED, B_NO_INIT, B_BUSY, B_NOT_ALLOWED,
		B_FILE_ERROR, B_FILE_EXISTS, B_ENTRY_NOT_FOUND, B_NAME_TOO_LONG, B_NOT_A_DIRECTORY,
		B_DIRECTORY_NOT_EMPTY, B_DEVICE_FULL, B_READ_ONLY_DEVICE, B_IS_A_DIRECTORY,
		B_NO_MORE_FDS, B_CROSS_DEVICE_LINK, B_LINK_LIMIT, EFBIG_STATUS, B_NO_SUCH_DEVICE};
	for (status_t code : codes) {
		SCOPED_TRACE(code);
		ASSERT_NE(status_name(code), nullptr);
		EXPECT_STRNE(status_text(code), "Unknown error");
	}
	EXPECT_STREQ(status_text(B_ENTRY_NOT_FOUND), "No such file or directory");
	EXPECT_STREQ(status_name(B_NO_MORE_FDS), "B_NO_MORE_FDS");
}

TEST(StatusText, UnknownCodeIsNamedAsSuch)
{
	EXPECT_STREQ(status_text(12345), "Unknown error");
	EXPECT_EQ(status_name(12345), nullptr);
}
