// The front-end lines that the job service hands to script -c must reach velm word for word.
#include "common/utils/velm_command.h"

#include <gtest/gtest.h>

#include "common/process/shell_quote.h"
#include "support/support.h"

namespace velm {
namespace {

// Runs the -c text with velm replaced by a function that prints DISPLAY and each argument.
std::string words_seen_by_velm(const std::vector<std::string>& script_argv) {
  // ASSERT macros need a function that returns void, so the shape is checked with EXPECT here.
  EXPECT_EQ(script_argv.size(), 7u);
  EXPECT_EQ(script_argv[0], "script");
  EXPECT_EQ(script_argv[1], "-a");
  EXPECT_EQ(script_argv[2], "-e");
  EXPECT_EQ(script_argv[3], "-q");
  EXPECT_EQ(script_argv[4], "-c");
  EXPECT_EQ(script_argv[6], "/var/log/velm/velm-install.log");
  // A shell function wins over a program on PATH, so no real velm starts. printf repeats '[%s]'
  // for each argument, so "a b" shows as [a b] when whole and as [a][b] when split.
  std::string program =
      "velm() { printf 'D=%s' \"${DISPLAY-unset}\"; printf '[%s]' \"$@\"; }; " + script_argv[5];
  // Quoting the whole program once more gets it through the outer shell unchanged; only the inner
  // /bin/sh parses the text under test.
  auto [status, out] = test::sh("/bin/sh -c " + process::shell_quote(program));
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(VelmCommand, InstallLineKeepsEveryWordWhole) {
  struct Case {
    std::string release, package, subsystem, expected;
  };
  // An empty subsystem leaves out --subsystem altogether instead of passing an empty word.
  const std::vector<Case> cases = {
      {"e7u1", "/tmp/a.deb", "", "[-e][e7u1][-i][/tmp/a.deb]"},
      {"e7u1", "/tmp/a b.deb", "print", "[-e][e7u1][-i][/tmp/a b.deb][--subsystem][print]"},
      {"e7; touch /tmp/x", "$(id).deb", "`id`",
       "[-e][e7; touch /tmp/x][-i][$(id).deb][--subsystem][`id`]"},
      {"it's", "\"q\"\n.deb", "", "[-e][it's][-i][\"q\"\n.deb]"},
  };
  for (const auto& c : cases) {
    const std::string out =
        words_seen_by_velm(velm_command::install(c.release, c.package, c.subsystem));
    // The install line sets no DISPLAY, so velm sees whatever the test process has, or none.
    EXPECT_EQ(out, "D=" + std::string(getenv("DISPLAY") ? getenv("DISPLAY") : "unset") + c.expected)
        << c.release;
  }
}

TEST(VelmCommand, RemoveLineSetsDisplayForVelmOnly) {
  // An empty display falls back to :0. A given one is quoted like the other words, so $(id) stays
  // text.
  EXPECT_EQ(words_seen_by_velm(velm_command::remove("pkg", "")), "D=:0[-P][pkg]");
  EXPECT_EQ(words_seen_by_velm(velm_command::remove("a;b", ":1 $(id)")), "D=:1 $(id)[-P][a;b]");
}

TEST(VelmCommand, BuildAndStopAreArgumentVectors) {
  EXPECT_EQ(velm_command::build("e7u1"), (std::vector<std::string>{"velm", "-b", "e7u1"}));
  // stop keeps what comes before the first underscore: "a_b_c" gives "a", and a name without one
  // is passed whole.
  EXPECT_EQ(velm_command::stop("wps_1700"), (std::vector<std::string>{"velm", "stop", "wps"}));
  EXPECT_EQ(velm_command::stop("wps"), (std::vector<std::string>{"velm", "stop", "wps"}));
  EXPECT_EQ(velm_command::stop("a_b_c"), (std::vector<std::string>{"velm", "stop", "a"}));
}

}  // namespace
}  // namespace velm
