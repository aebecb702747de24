// The tests' main: a fresh-process case when the command line asks for one, else GoogleTest.
#include <gtest/gtest.h>

#include "support/fresh_process.h"

int main(int argc, char** argv) {
  if (auto status = velm::test::run_requested_fresh_case(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
