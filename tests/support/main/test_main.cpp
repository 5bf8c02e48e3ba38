// The main of the test executables: GoogleTest's, plus the choice of one
// source file's tests (tests/support/test_file.hpp).
#include <gtest/gtest.h>

#include "tests/support/test_file.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!zelto::test::select_test_file(argc, argv)) return 1;
  return RUN_ALL_TESTS();
}
