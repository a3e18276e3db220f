// Status comparisons that print symbolic names ("B_ENTRY_NOT_FOUND") instead
// of bare numbers when they fail.
#pragma once

#include "platform/status.h"

#include <gtest/gtest.h>

#include <string>

namespace kel_test {

// A status without a name is shown as its number.
inline std::string StatusString(status_t status)
{
	const char* name = status_name(status);
	if (name != nullptr)
		return name;
	return std::to_string(status);
}

// Takes both expression texts before both values, as EXPECT_PRED_FORMAT2 passes them. A failure
// reads like "Mount() is B_BUSY, expected B_OK (B_OK)".
inline ::testing::AssertionResult StatusEquals(const char* expectedExpr, const char* actualExpr,
	status_t expected, status_t actual)
{
	if (expected == actual)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
		<< actualExpr << " is " << StatusString(actual) << ", expected " << expectedExpr
		<< " (" << StatusString(expected) << ")";
}

}  // namespace kel_test

#define EXPECT_STATUS(expected, actual) \
	EXPECT_PRED_FORMAT2(::kel_test::StatusEquals, expected, actual)
// Returns from the current function on failure, so it fits only functions returning void.
#define ASSERT_STATUS(expected, actual) \
	ASSERT_PRED_FORMAT2(::kel_test::StatusEquals, expected, actual)
