/*
 * Defines the panic counter that the fixture's hook raises and SetUp zeroes.
 */
#include "tests/unit/kernel/KernelFixture.h"

namespace kel_test {

int KernelTest::sPanics = 0;

}  // namespace kel_test
