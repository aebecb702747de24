// velm run as its callers use it: command wrappers, CUPS-style calls with descriptors, and the
// back-end the configuration leads to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/container/crun.h"
#include "common/errors/errors.h"
#include "common/whitelist/whitelist.h"
#include "support/env_fixture.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;

class VelmRun : public EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    if (IsSkipped()) return;
    install_velm(VELM_BIN);
    make_base("e7");
    write_file(kInstallJson, json_dumps(Json{{"bar", {{"base_env", "e7"}, {"version", "1.0"}}}}));
  }
  void TearDown() override {
    if (in_sandbox()) fs::remove(kInstallJson);
    EnvFixture::TearDown();
  }
  static constexpr const char* kInstallJson = "/opt/velm-applications/config/install.json";
};

TEST_F(VelmRun, ACommandWrapperRunsItsCommandInTheEnvironment) {
  set_container_type("crun");
  write_file("/etc/velm/whitelist/white", json_dumps(Json{{"bar", {{"command", {"argprint"}}}}}));
  WhiteList("bar").update_bin_files();
  ASSERT_EQ(sh("velm run bar /bin/true </dev/null").first, 0);  // assembles the environment
  write_file(merge_of("e7") + "/usr/local/bin/argprint",
             "#!/bin/sh\nfor a; do printf '[%s]\\n' \"$a\"; done\nexit 3\n");
  fs::permissions(merge_of("e7") + "/usr/local/bin/argprint", fs::perms(0755));

  // No terminal on stdin: the program's own bytes.
  const auto [status, out] =
      sh("/opt/velm/usr/bin/argprint 'a b' \"it's\" -l --redirect_io '' '$HOME' </dev/null");
  EXPECT_EQ(status, 3) << out;
  EXPECT_EQ(out, "[a b]\n[it's]\n[-l]\n[--redirect_io]\n[]\n[$HOME]\n");
  fs::remove("/etc/velm/whitelist/white");
}

// A caller without a terminal (cron, ssh without -t, a pipeline) reads what the program wrote,
// byte for byte, and its status; one at a terminal gives the program a terminal.
TEST_F(VelmRun, TheProgramHasATerminalOnlyWhenItsCallerHasOne) {
  set_container_type("crun");
  struct Row {
    const char* name;
    std::string command;
    int status;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"stdin /dev/null, output a pipe", "velm run e7 /bin/echo hi </dev/null", 0, "hi\n"},
      {"stdin at its end reads as the end", "velm run e7 /bin/sh -c 'cat; echo end' </dev/null", 0,
       "end\n"},
      {"bytes through a pipe both ways", "printf 'a\\0b\\r\\n' | velm run e7 /bin/cat", 0,
       std::string("a\0b\r\n", 5)},
      {"the program's status",
       "velm run e7 /bin/sh -c 'test -t 0 || test -t 1 || echo none; exit 9' </dev/null", 9,
       "none\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [status, out] = sh(row.command);
    EXPECT_EQ(status, row.status) << out;
    EXPECT_EQ(out, row.out);
  }
  // script's terminal; what script does with its own stdin's end (it may echo as "^@") is
  // script's.
  const auto [status, out] =
      sh("script -q -e -c \"velm run e7 /bin/sh -c 'test -t 0 && test -t 1 && echo tty; exit 5'\" "
         "/dev/null </dev/null");
  EXPECT_EQ(status, 5) << out;
  EXPECT_THAT(out, HasSubstr("tty\r\n"));
}

// Calls of one environment at the same time, each with a command of its own: each prints its
// own command's output, and no configuration is left behind.
TEST_F(VelmRun, CallsAtTheSameTimeRunTheirOwnCommands) {
  set_container_type("crun");
  ASSERT_EQ(sh("velm run e7 /bin/true </dev/null").first, 0);  // assembles the environment
  const auto [status, out] =
      sh("for i in 1 2 3 4 5 6 7 8; do for s in a b; do "
         "velm run e7 /bin/echo $s$i </dev/null >/tmp/velm-same-time-$s$i & done; done; wait");
  ASSERT_EQ(status, 0) << out;
  for (int i = 1; i <= 8; ++i) {
    for (const std::string s : {"a", "b"}) {
      const std::string name = s + std::to_string(i);
      EXPECT_EQ(read_file("/tmp/velm-same-time-" + name), name + "\n");
      fs::remove("/tmp/velm-same-time-" + name);
    }
  }
  EXPECT_TRUE(fs::is_empty(Crun::CONFIG_DIR));
}

TEST_F(VelmRun, RedirectIoPassesTheStreamsDescriptorsAndPrinter) {
  set_container_type("crun");
  const auto [status, out] =
      sh("echo data | PRINTER='office lp' velm run --redirect_io bar /bin/sh -c "
         "'cat; echo \"printer=$PRINTER\"; echo to-three >&3; echo to-error >&2; exit 4' "
         "3>/tmp/velm-fd3 2>/tmp/velm-fd2");
  EXPECT_EQ(status, 4) << out;
  EXPECT_EQ(out, "data\nprinter=office lp\n");
  EXPECT_EQ(read_file("/tmp/velm-fd3"), "to-three\n");
  EXPECT_EQ(read_file("/tmp/velm-fd2"), "to-error\n");
  for (const char* dir : {"/tmp", Crun::CONFIG_DIR}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("velm-run-")) << e.path();
    }
  }
  // The program holds the caller's descriptors and nothing of velm's, its configuration's
  // among them, also when the caller had descriptors 3 to 6 closed. The last number listed is
  // the shell's own, the directory its pattern reads.
  for (const char* closed : {"", "3>&- 4>&- 5>&- 6>&-"}) {
    const auto [listed, fds] =
        sh(std::string("velm run --redirect_io bar /bin/sh -c "
                       "'cd /proc/self/fd && echo *' </dev/null 3>/dev/null ") +
           closed);
    EXPECT_EQ(listed, 0) << fds;
    EXPECT_EQ(fds, *closed ? "0 1 2 3\n" : "0 1 2 3 4\n") << closed;
  }
}

TEST_F(VelmRun, TheBackEndTheConfigurationLeadsTo) {
  // Nothing configured: "bwrap", which runs with crun after one warning.
  set_container_type(std::nullopt);
  auto [status, out] = sh("velm run e7 /bin/sh -c 'echo $VELM_PACKAGE_PATH' </dev/null 2>/tmp/err");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, merge_of("e7") + "\n");
  const std::string err = read_file("/tmp/err");
  EXPECT_THAT(err, HasSubstr(" - velm - WARNING - 容器类型 bwrap 不能运行应用，改用 crun\n"));
  EXPECT_EQ(err.find("WARNING"), err.rfind("WARNING")) << err;

  // chroot: the binds last as long as the run.
  set_container_type("chroot");
  std::tie(status, out) = sh("velm run bar /bin/sh -c 'echo app=$VELM_APP; exit 6' </dev/null");
  EXPECT_EQ(status, 6) << out;
  EXPECT_EQ(out, "app=True\n");
  EXPECT_EQ(mounts_below(merge_of("e7")).size(), 4u);
}

TEST_F(VelmRun, WhatItRefuses) {
  set_container_type("crun");
  auto [status, out] = sh("velm run nothing /bin/true 2>&1 </dev/null");
  EXPECT_EQ(status, VelmErrors::RELEASE_NOT_EXIST.code) << out;
  EXPECT_THAT(out, HasSubstr("ERROR - 运行环境不存在: nothing"));
  // A package whose environment is gone.
  write_file(kInstallJson, json_dumps(Json{{"ghost", {{"base_env", "nowhere"}}}}));
  std::tie(status, out) = sh("velm run ghost /bin/true 2>&1 </dev/null");
  EXPECT_EQ(status, VelmErrors::RELEASE_NOT_EXIST.code) << out;
  EXPECT_THAT(out, HasSubstr("ERROR - 运行环境不存在: nowhere"));

  for (const char* args : {"run", "run bar", "run --nope bar /bin/true"}) {
    std::tie(status, out) = sh(std::string("velm ") + args + " 2>&1");
    EXPECT_EQ(status, VelmErrors::ARGS_ERROR.code) << args << ": " << out;
  }

  // A caller who is not root asks the run agent; without a system bus one line says so and how
  // to start it.
  std::tie(status, out) =
      sh("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/velm-bus setpriv --reuid=4711 "
         "--regid=4711 --clear-groups velm run bar /bin/true 2>&1 </dev/null");
  EXPECT_EQ(status, VelmErrors::RUN_AGENT_UNAVAILABLE.code) << out;
  EXPECT_THAT(out, HasSubstr("/nonexistent/velm-bus"));
  EXPECT_THAT(out, HasSubstr("systemctl start dbus"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace velm::test
