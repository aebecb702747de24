// The crun line run for real on an assembled environment in the sandbox.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "common/container/container.h"
#include "common/container/crun.h"
#include "common/process/shell_quote.h"
#include "common/process/spawn.h"
#include "support/env_fixture.h"
#include "support/memory_log.h"
#include "support/terminal_stdin.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CrunRun : public EnvFixture {
 protected:
  // The crun back-end of e7, the environment assembled for `package` over a fresh base.
  Container& assembled(const std::string& package, bool install = false) {
    const std::string base = make_base("e7");
    set_container_type("crun");
    job = std::make_unique<Container>("e7", log, false, install);
    Container& crun = job->run_backend();
    crun.create_container(base, package);
    return crun;
  }

  MemoryLog log;
  std::unique_ptr<Container> job;
};

TEST_F(CrunRun, TheLineRunsTheCommandInsideTheEnvironment) {
  Container& crun = assembled("hello", true);
  const std::string merge = merge_of("e7");
  const std::string probe =
      "hostname; echo path=$VELM_PACKAGE_PATH; cat /etc/os-release; echo pid=$$; echo "
      "app=$VELM_APP";

  // Without a terminal on stdin the streams pass as they are: line ends as written, stdin at
  // its end.
  const TerminalStdin no_terminal(false);
  auto [status, out] = sh(
      crun.exec(merge, probe, {.install = true, .white_container_name = "hello"}) + " </dev/null");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("velm\n"));
  EXPECT_THAT(out, HasSubstr("path=" + merge + "\n"));
  EXPECT_THAT(out, HasSubstr("ID=velm-test-base"));
  EXPECT_THAT(out, HasSubstr("pid=1\n"));
  EXPECT_THAT(out, HasSubstr("app=True"));
  EXPECT_THAT(out, Not(HasSubstr("\r")));

  std::tie(status, out) =
      sh(crun.exec(merge, probe, {.white_container_name = "hello"}) + " </dev/null");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("ID=velm-test-base"));
  EXPECT_THAT(out, Not(HasSubstr("pid=1\n")));

  std::tie(status, out) = sh(crun.exec(merge, "exit 7") + " </dev/null");
  EXPECT_EQ(status, 7) << out;
}

// A root process of the environment writes the container's /config.json, while nothing runs and
// while a run is on: neither its hooks nor its annotations reach what crun does on the host.
TEST_F(CrunRun, WhatTheEnvironmentWritesAtItsConfigurationRunsNothingOnTheHost) {
  Container& crun = assembled("hello");
  const std::string merge = merge_of("e7");
  const std::string marker = "/srv/velm-hook-ran";
  const std::string hooks =
      R"({"hooks": {"prestart": [{"path": "/bin/sh", "args": ["sh", "-c", "hostname > )" + marker +
      R"("]}], "createRuntime": [{"path": "/bin/sh", "args": ["sh", "-c", "echo x > )" + marker +
      R"("]}]}, "annotations": {"run.oci.hooks.stdout": ")" + marker + R"("}})";
  auto under_script = [](const std::string& line) {
    return sh("script -q -e -c " + process::shell_quote(line) + " /dev/null </dev/null");
  };
  struct Case {
    std::string name;
    std::string command;  // run inside before the next run
  };
  const std::vector<Case> cases = {
      {"planted before the run", "true"},
      {"rewritten by the running application",
       "printf '%s' " + process::shell_quote(hooks) + " > /config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    write_file(merge + "/config.json", hooks);
    auto [status, out] =
        under_script(crun.exec(merge, c.command, {.white_container_name = "hello"}));
    ASSERT_EQ(status, 0) << out;
    std::tie(status, out) =
        under_script(crun.exec(merge, "echo ran", {.white_container_name = "hello"}));
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("ran"));
    EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
  }
}

// Each kind of caller with the stdin it has both when the line is made and when it runs.
TEST_F(CrunRun, TheContainerHasATerminalOnlyWhenItsCallerHasOne) {
  Container& crun = assembled("hello");
  const std::string probe =
      "if test -t 0; then echo tty; else echo no-tty; cat; fi; printf 'a\\0b\\n'; exit 5";
  std::string line;
  {
    const TerminalStdin from_null(false);
    line = crun.exec(merge_of("e7"), probe, {.white_container_name = "hello"});
  }
  // A pipe gets the program's bytes as written (no echoed end of input, no CR before a line
  // feed) and its status.
  auto [status, out] = sh(line + " </dev/null");
  EXPECT_EQ(status, 5) << out;
  EXPECT_EQ(out, std::string("no-tty\na\0b\n", 11));

  {
    const TerminalStdin at_terminal;
    line = crun.exec(merge_of("e7"), probe, {.white_container_name = "hello"});
  }
  std::tie(status, out) =
      sh("script -q -e -c " + process::shell_quote(line) + " /dev/null </dev/null");
  EXPECT_EQ(status, 5) << out;
  // What script does with the end of its own stdin (it may echo as "^@") is script's.
  EXPECT_THAT(out, HasSubstr("tty\r\n"));
}

// Two runs of one environment made and started together, as two velm runs at the same time: each
// runs its own command, and the descriptor of crun's configuration reaches neither program.
TEST_F(CrunRun, RunsOfOneEnvironmentAtTheSameTimeRunTheirOwnCommands) {
  Container& first = assembled("hello");
  Container second_job("e7", log);
  Container& second = second_job.run_backend();
  const std::string merge = merge_of("e7");
  const TerminalStdin no_terminal(false);
  TempDir dir;
  // The numbers that the program has open (a test, no open of its own).
  const std::string open_fds =
      "for f in {0..255}; do [ -e /proc/$$/fd/$f ] && echo -n \" $f\"; done; echo";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> lines = {
        first.exec(merge, "echo run-a" + std::to_string(round) + "; " + open_fds),
        second.exec(merge, "echo run-b" + std::to_string(round) + "; " + open_fds)};
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string out = (dir / std::to_string(i)).string();
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      process::SpawnOptions options;
      options.argv = {"/bin/sh", "-c", lines[i] + " </dev/null 2>&1"};
      options.stdout_fd = fd;
      pids.push_back(process::spawn(options));
      ::close(fd);
    }
    for (const pid_t pid : pids) EXPECT_EQ(process::wait_for(pid), 0);
    EXPECT_EQ(read_file((dir / "0").string()), "run-a" + std::to_string(round) + "\n 0 1 2\n");
    EXPECT_EQ(read_file((dir / "1").string()), "run-b" + std::to_string(round) + "\n 0 1 2\n");
  }
  EXPECT_TRUE(fs::is_empty(Crun::CONFIG_DIR));
}

TEST_F(CrunRun, TheCupsFormKeepsTheCallersDescriptors) {
  Container& crun = assembled("driver");
  setenv("PRINTER", "office lp", 1);
  const std::string name = "velm-cups-" + Container::get_crun_pid() + ".json";
  const std::string line =
      crun.exec(merge_of("e7"), "echo to-three >&3; echo \"printer=$PRINTER\"; cat",
                {.white_container_name = "driver", .crun_config = name});
  unsetenv("PRINTER");
  const auto [status, out] = sh("echo from-stdin | " + line + " 3>/tmp/velm-fd3");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "printer=office lp\nfrom-stdin\n");
  EXPECT_EQ(read_file("/tmp/velm-fd3"), "to-three\n");
}

}  // namespace
}  // namespace velm::test
