// Parsing helpers shared by the query tests.
#pragma once

#include "core/Query.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace query_test {

// Parses `text`, keeping what the parser printed.
inline std::unique_ptr<Expression> Parse(const char* text, std::string* output = nullptr)
{
	testing::internal::CaptureStdout();
	std::unique_ptr<Expression> expression(new Expression(text));
	std::string printed = testing::internal::GetCapturedStdout();
	if (output != nullptr)
		*output = printed;
	return expression;
}

// The single equation of a query such as "a == 1".
inline Equation* OnlyEquation(Expression& expression)
{
	Term* root = expression.Root();
	if (root == nullptr || root->Op() < OP_EQUAL)
		return nullptr;
	return static_cast<Equation*>(root);
}

}  // namespace query_test
