// BaseDirs: the existing base and link directories of a base root, in the fixed order.
#include "common/dirs/base_dirs.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace velm::test {
namespace {

using Paths = std::vector<std::string>;

TEST(BaseDirs, ShadowPathsStandForTheHostRoot) {
  struct Case {
    std::string argument;
    std::string base_path;
  };
  const std::vector<Case> cases = {
      {"/var/velm-shadow", "/"},
      {"velm-shadow", "/"},
      {"/srv/velm-shadow/", "/srv/velm-shadow/"},  // the last component is empty
      {"/srv/velm-shadow2", "/srv/velm-shadow2"},
      {"/srv/Velm-shadow", "/srv/Velm-shadow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseDirs(c.argument).base_path, c.base_path) << c.argument;
  }
  BaseDirs host("/var/velm-shadow");
  const Paths dirs = host.base_dirs();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], "/usr");  // joined without a doubled slash
  EXPECT_EQ(host.base_link_dirs().at(0), "/bin");
}

TEST(BaseDirs, ExistingEntriesInTheFixedOrderWhateverTheirType) {
  TempDir root("velm-base");
  // Made in another order than the lists, with a file, a link and a dangling link among them.
  fs::create_directories(root / "root");
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "sbin");
  write_file(root / "etc", "a regular file counts\n");
  fs::create_symlink("usr/bin", root / "bin");
  fs::create_symlink("usr/nolib", root / "lib");  // dangling: absent
  const std::string r = root.path().string();

  BaseDirs dirs(r);
  EXPECT_EQ(dirs.base_dirs(), (Paths{r + "/usr", r + "/etc", r + "/root"}));
  EXPECT_EQ(dirs.base_link_dirs(), (Paths{r + "/bin", r + "/sbin"}));
  EXPECT_EQ(BaseDirs(r + "/").base_dirs().front(), r + "/usr");

  // Nothing is cached: a directory made later shows on the next read.
  fs::create_directories(root / "lib64");
  fs::create_directories(root / "opt");
  EXPECT_EQ(dirs.base_link_dirs(), (Paths{r + "/bin", r + "/sbin", r + "/lib64"}));
  EXPECT_EQ(dirs.base_dirs(), (Paths{r + "/usr", r + "/etc", r + "/opt", r + "/root"}));

  // Names outside the lists follow the same rule.
  EXPECT_EQ(dirs.lookup("tmp"), std::nullopt);
  fs::create_directories(root / "tmp");
  EXPECT_EQ(dirs.lookup("tmp"), r + "/tmp");
}

TEST(BaseDirs, AMissingRootHasNoDirectories) {
  BaseDirs dirs("/nonexistent/velm-base-root");
  EXPECT_TRUE(dirs.base_dirs().empty());
  EXPECT_TRUE(dirs.base_link_dirs().empty());
}

}  // namespace
}  // namespace velm::test
