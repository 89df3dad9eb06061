// The main of the test programs that need no Qt application: as root, the
// tests run with namespace folders of their own (private_machine.h).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/private_machine.h"

int main(int argc, char** argv) {
  std::string error;
  if (!tolvan::test::takeOwnNamespaceFolders(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
