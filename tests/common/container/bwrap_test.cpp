// The bubblewrap back-end's options and line.
#include "common/container/bwrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/memory_log.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;

TEST(Bwrap, LinesAndOptions) {
  MemoryLog log;
  TempDir one, two;
  for (const char* d : {"usr", "etc"}) fs::create_directories(one / d);
  fs::create_directories(two / "my usr/x");
  fs::create_directories(two / "var");
  const std::string r1 = one.path().string(), r2 = two.path().string();

  // The expected line is cmd, user, base binds, the /dev bind, share_path, env and the command,
  // joined by single spaces. An empty part keeps its space: the first case starts with two spaces
  // for the empty cmd and user, and has three before ls for the empty share_path and env.
  struct Case {
    std::string root;
    std::string cmd, user, share_path, env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {r1, "", "", "", "",
       "  --bind " + r1 + "/usr /usr --bind " + r1 + "/etc /etc --dev-bind /dev /dev   ls"},
      {r1, "bwrap", "--uid 0", "--bind /sys /sys", "--setenv A B",
       "bwrap --uid 0 --bind " + r1 + "/usr /usr --bind " + r1 +
           "/etc /etc --dev-bind /dev /dev --bind /sys /sys --setenv A B ls"},
      // var only: "my usr" is no base directory.
      {r2, "bwrap", "", "", "", "bwrap  --bind " + r2 + "/var /var --dev-bind /dev /dev   ls"},
  };
  for (const auto& c : cases) {
    Bwrap bwrap("e7", log);
    bwrap.cmd = c.cmd;
    bwrap.user = c.user;
    bwrap.share_path = c.share_path;
    bwrap.env = c.env;
    EXPECT_EQ(bwrap.exec(c.root, "ls"), c.line);
  }

  // Options are built once per root, never reused for another.
  Bwrap bwrap("e7", log);
  const std::string first = bwrap.exec(r1, "ls");
  // With var added, a rebuild would give r1 a third bind. The unchanged line below therefore shows
  // that the kept options were used.
  fs::create_directories(one / "var");
  EXPECT_EQ(bwrap.exec(r1, "ls"), first);
  EXPECT_EQ(bwrap.exec(r2, "ls"), "  --bind " + r2 + "/var /var --dev-bind /dev /dev   ls");

  // Words that the shell would read otherwise are quoted.
  TempDir spaced("velm test");
  fs::create_directories(spaced / "usr");
  EXPECT_EQ(bwrap.build_base_dirs(spaced.path().string()),
            "--bind '" + spaced.path().string() + "/usr' /usr");
  // A root that does not exist gives no options and no error.
  EXPECT_EQ(bwrap.build_base_dirs((one / "nothing").string()), "");

  EXPECT_EQ(bwrap.build_share_dirs(),
            "--bind /sys /sys --bind /run /run --bind /proc /proc --bind /home /home --bind /media "
            "/media --bind /mnt /mnt --bind /tmp /tmp --bind /data /data --bind /etc/timezone "
            "/etc/timezone");
  // The variable is set after bwrap was constructed, so the environment must be read when the
  // options are built. The rest of it differs between machines, hence the substring matches.
  setenv("VELM_TEST_VALUE", "two words", 1);
  EXPECT_THAT(bwrap.build_environment(), HasSubstr("--setenv VELM_TEST_VALUE 'two words'"));
  EXPECT_THAT(bwrap.build_environment(), HasSubstr("--setenv VELM_APP True"));
  unsetenv("VELM_TEST_VALUE");
}

}  // namespace
}  // namespace velm::test
