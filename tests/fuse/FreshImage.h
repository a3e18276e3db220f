// A fresh volume image for the tests that mount through the add-on without
// FUSE, made by the project's formatter.
#pragma once

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Formats `size` (mkkelfs syntax, e.g. "8M") as "image" in `dir` into `*path`.
inline void make_fresh_image(const kel_test::TempDir& dir, const char* size, std::string* path)
{
	ASSERT_FALSE(dir.Path().empty());
	*path = dir.File("image");
	const std::string make = std::string(MKKELFS_PATH) + " '" + *path + "' " + size
		+ " >/dev/null";
	ASSERT_EQ(0, system(make.c_str()));
}
