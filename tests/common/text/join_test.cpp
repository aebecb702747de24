// Joining a directory and a name: one rule for every caller.
#include "common/text/join.h"

#include <gtest/gtest.h>

namespace velm::text {
namespace {

TEST(Join, OneRule) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/opt/e7", "merge", "/opt/e7/merge"},
      {"/opt/e7/", "merge", "/opt/e7/merge"},
      {"", "merge", "merge"},
      {"/opt/e7", "/etc/x", "/etc/x"},  // an absolute name stands alone
      {"", "/etc/x", "/etc/x"},
      {"usr", "bin", "usr/bin"},
      {"/", "etc", "/etc"},
      {"/a", "", "/a/"},
  };
  for (const auto& [dir, name, joined] : cases) EXPECT_EQ(join(dir, name), joined) << dir << name;
}

}  // namespace
}  // namespace velm::text
