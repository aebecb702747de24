// The deferred-service script in the sandbox: the grammar of the lines that run, a real
// systemctl enable, hostile lines that never reach a shell, lines appended during a run, things
// planted at the script's path, the companion lock, and the bus reload seen by dbus-monitor.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/fs/file_lock.h"
#include "common/process/spawn.h"
#include "remove/remove/remove.h"
#include "support/memory_log.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The tests and the code under test meet at this fixed path: a test writes lines there, calls
// prepare_service_script or run_service_script, then looks at what is left of the file and in the
// log. The paths are the same for every test, so SetUp has to clear them first.
const fs::path kScript = "/etc/velm/systemctl_commands.sh";
// Several of the refused lines carry touch /tmp/x, so this file would appear if a shell got hold
// of one of them.
const fs::path kMark = "/tmp/x";
const fs::path kShimDir = "/tmp/velm-systemctl-shim";
const fs::path kShimCalls = "/tmp/velm-systemctl-calls";

// lstat describes a link itself, not its target. The mask drops the file-type bits, so a regular
// file's 0100744 comes back as 0744. A failed lstat is reported without ending the test, and the
// zeroed struct then gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ServiceScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "writes /etc/velm and runs systemctl: sandbox only";
    fs::create_directories(kScript.parent_path());
    // fs::remove accepts a path that does not exist, so the first test needs no special case.
    fs::remove(kScript);
    fs::remove(kMark);
    fs::remove(kShimCalls);
    path_ = getenv("PATH");
  }
  void TearDown() override {
    // googletest calls TearDown after a skipped SetUp too, and path_ is then still empty; without
    // this condition PATH would be set to an empty string. After a real test it takes the shim off
    // the PATH again.
    if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
  }

  // systemctl replaced by a recorder first on the PATH; `extra` runs after it records.
  void shim_systemctl(const std::string& extra = "") {
    // The recorder writes its arguments without the program name, so systemctl start bad becomes
    // the line "start bad". In the extra text $1 is then the verb and $2 the unit, and its exit
    // status is what the caller of systemctl sees.
    write_file(kShimDir / "systemctl",
               "#!/bin/sh\necho \"$*\" >>" + kShimCalls.string() + "\n" + extra);
    fs::permissions(kShimDir / "systemctl", fs::perms(0755));
    // Built from the PATH saved in SetUp, not from the current one, so a second call would not put
    // the directory in front twice.
    setenv("PATH", (kShimDir.string() + ":" + path_).c_str(), 1);
  }
  static Strings shim_calls() {
    Strings lines;
    // No file means that the shim was never called, which is a valid result and not an error.
    if (!fs::exists(kShimCalls)) return lines;
    const std::string text = read_file(kShimCalls);
    // i is the start of a line and j its newline. For "start bad\nstart good\n" the cuts are 0 to
    // 9 and 10 to 20; the search from 21 then finds nothing and ends the loop. Text after the last
    // newline would not be returned.
    for (std::size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) {
      lines.push_back(text.substr(i, j - i));
    }
    return lines;
  }

  PrivateBus bus_;  // the reload goes here, never to a real bus
  MemoryLog log_;
  std::string path_;
};

TEST(ServiceLine, OnlyTheSystemctlGrammarParses) {
  struct Row {
    std::string line;
    std::optional<Strings> argv;
  };
  // An absent argv means that the line is refused. The rows pair near misses: reset-failed stands
  // without a unit but enable does not, daemon-reload takes no unit, and -s consumes the next word
  // as its value, so kill -s --now is refused. Spaces and tabs separate words, while a trailing
  // carriage return spoils the line.
  const std::vector<Row> rows = {
      {"systemctl enable foo.service", Strings{"systemctl", "enable", "foo.service"}},
      {"systemctl --system --no-block --quiet restart a@b:c.service d-e_f.timer",
       Strings{"systemctl", "--system", "--no-block", "--quiet", "restart", "a@b:c.service",
               "d-e_f.timer"}},
      {"  systemctl\tdaemon-reload  ", Strings{"systemctl", "daemon-reload"}},
      {"systemctl reload-or-restart x", Strings{"systemctl", "reload-or-restart", "x"}},
      {"systemctl try-restart x", Strings{"systemctl", "try-restart", "x"}},
      {"systemctl mask x", Strings{"systemctl", "mask", "x"}},
      {"systemctl unmask x", Strings{"systemctl", "unmask", "x"}},
      {"systemctl start x", Strings{"systemctl", "start", "x"}},
      {"systemctl stop x", Strings{"systemctl", "stop", "x"}},
      {"systemctl reload x", Strings{"systemctl", "reload", "x"}},
      {"systemctl disable x y", Strings{"systemctl", "disable", "x", "y"}},
      // What maintainer scripts write: options after the verb, values, queries, escapes.
      {"systemctl preset foo.service", Strings{"systemctl", "preset", "foo.service"}},
      {"systemctl enable --now foo.service",
       Strings{"systemctl", "enable", "--now", "foo.service"}},
      {"systemctl --quiet is-active foo.service",
       Strings{"systemctl", "--quiet", "is-active", "foo.service"}},
      {"systemctl is-enabled foo.service", Strings{"systemctl", "is-enabled", "foo.service"}},
      {"systemctl -q --no-reload disable --now a.socket b.service",
       Strings{"systemctl", "-q", "--no-reload", "disable", "--now", "a.socket", "b.service"}},
      {"systemctl --system --global enable foo.service",
       Strings{"systemctl", "--system", "--global", "enable", "foo.service"}},
      {"systemctl kill --signal=HUP --kill-whom=main foo.service",
       Strings{"systemctl", "kill", "--signal=HUP", "--kill-whom=main", "foo.service"}},
      {"systemctl kill -s HUP foo.service",
       Strings{"systemctl", "kill", "-s", "HUP", "foo.service"}},
      {"systemctl reset-failed", Strings{"systemctl", "reset-failed"}},
      {"systemctl reenable foo.timer", Strings{"systemctl", "reenable", "foo.timer"}},
      {"systemctl force-reload foo", Strings{"systemctl", "force-reload", "foo"}},
      {"systemctl add-wants multi-user.target foo.service",
       Strings{"systemctl", "add-wants", "multi-user.target", "foo.service"}},
      {R"(systemctl start systemd-fsck@dev-disk-by\x2duuid-1.service)",
       Strings{"systemctl", "start", R"(systemd-fsck@dev-disk-by\x2duuid-1.service)"}},
      {"systemctl --system daemon-reload", Strings{"systemctl", "--system", "daemon-reload"}},
      // Nothing that reaches the whole host, another manager or another root.
      {"systemctl reboot", std::nullopt},
      {"systemctl --force poweroff", std::nullopt},
      {"systemctl isolate rescue.target", std::nullopt},
      {"systemctl set-default graphical.target", std::nullopt},
      {"systemctl set-environment A=1", std::nullopt},
      {"systemctl preset-all", std::nullopt},
      {"systemctl link /tmp/foo.service", std::nullopt},
      {"systemctl stop *", std::nullopt},
      {"systemctl stop foo*.service", std::nullopt},
      {"systemctl -H host enable foo.service", std::nullopt},
      {"systemctl --machine=other enable foo.service", std::nullopt},
      {"systemctl --wait start foo.service", std::nullopt},
      {"systemctl enable foo.service --root /tmp", std::nullopt},
      {"systemctl kill --signal=$(id) foo.service", std::nullopt},
      {"systemctl kill -s", std::nullopt},
      {"systemctl kill -s --now foo.service", std::nullopt},
      {"systemctl --type= start foo.service", std::nullopt},
      {"systemctl --now", std::nullopt},
      {"systemctl enable foo.service; touch /tmp/x", std::nullopt},
      {"systemctl enable $(touch /tmp/x)", std::nullopt},
      {"systemctl enable `touch /tmp/x`", std::nullopt},
      {"rm -rf /", std::nullopt},
      {"systemctl enable ../../etc/passwd", std::nullopt},
      {"systemctl enable a/b.service", std::nullopt},
      {"systemctl enable --root=/tmp foo.service", std::nullopt},
      {"systemctl enable -- foo.service", std::nullopt},
      {"systemctl enable -foo.service", std::nullopt},
      {"systemctl --user enable foo.service", std::nullopt},
      {"systemctl daemon-reload foo.service", std::nullopt},
      {"systemctl enable", std::nullopt},
      {"systemctl", std::nullopt},
      {"/bin/systemctl enable foo.service", std::nullopt},
      {"systemctl enable foo.service\r", std::nullopt},
      {"systemctl enable foo|bar", std::nullopt},
  };
  for (const Row& row : rows) {
    // Two empty optionals compare equal, and two filled ones only when every word matches in
    // order, so a parser that dropped or moved an option would fail here.
    EXPECT_EQ(parse_service_line(row.line), row.argv) << row.line;
  }
}

TEST_F(ServiceScript, PreparationAppendsTheOpeningLineWithMode0744) {
  prepare_service_script(log_);
  EXPECT_EQ(read_file(kScript), "#!/bin/bash\n");
  EXPECT_EQ(mode_of(kScript), 0744u);
  // Lines already there stay first; the mode is set again.
  write_file(kScript, "systemctl enable a\n");
  // The wrong mode is set on purpose: it shows that preparation corrects the mode of a file it did
  // not create.
  fs::permissions(kScript, fs::perms(0600));
  prepare_service_script(log_);
  EXPECT_EQ(read_file(kScript), "systemctl enable a\n#!/bin/bash\n");
  EXPECT_EQ(mode_of(kScript), 0744u);
  EXPECT_THAT(log_.errors(), IsEmpty());
}

TEST_F(ServiceScript, AllowedLinesRunForRealAndHostileOnesAreLoggedOnly) {
  // Real units on the host: enable, enable --now and preset work without a service manager
  // (the start of --now fails) and leave their links.
  const Strings units = {"velm-test-unit", "velm-test-now", "velm-test-preset"};
  auto link_of = [](const std::string& unit) {
    return fs::path("/etc/systemd/system/multi-user.target.wants") / (unit + ".service");
  };
  for (const auto& unit : units) {
    write_file("/etc/systemd/system/" + unit + ".service",
               "[Unit]\nDescription=velm test\n[Service]\nExecStart=/bin/true\n"
               "[Install]\nWantedBy=multi-user.target\n");
    // A link left by an earlier run would satisfy the check below even if systemctl had done
    // nothing.
    fs::remove(link_of(unit));
  }
  const Strings hostile = {
      "systemctl enable velm-test-unit.service; touch /tmp/x",
      "systemctl enable $(touch /tmp/x)",
      "systemctl enable `touch /tmp/x`",
      "touch /tmp/x",
      "rm -rf /",
      "systemctl enable ../../tmp/x",
      "systemctl --root=/tmp enable velm-test-unit.service",
      "systemctl enable -- -velm-test-unit.service",
  };
  prepare_service_script(log_);
  std::string lines =
      "systemctl --system enable velm-test-unit.service\n"
      "systemctl enable --now velm-test-now.service\n"
      "systemctl preset velm-test-preset.service\n";
  for (const auto& h : hostile) lines += h + "\n";
  // The opening line now stands both first and last. Neither may be logged as a refused command,
  // since the script is read line by line and that line can land anywhere after repeated
  // preparations.
  write_file(kScript, read_file(kScript) + lines + "#!/bin/bash\n");

  run_service_script(log_);
  for (const auto& unit : units) EXPECT_TRUE(fs::is_symlink(link_of(unit))) << unit;
  EXPECT_FALSE(fs::exists(kMark));
  EXPECT_FALSE(fs::exists(kScript));
  Strings expected;
  for (const auto& h : hostile) {
    expected.push_back("延迟服务命令不合规, 不执行: '" + h + "'");
  }
  // The whole list must match in order: one error for each refused line, and none for the three
  // allowed ones.
  EXPECT_EQ(log_.errors(), expected);
  // No leftovers of the run beside the script.
  for (const auto& e : fs::directory_iterator(kScript.parent_path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".run-")));
  }
  for (const auto& unit : units) {
    fs::remove(link_of(unit));
    fs::remove("/etc/systemd/system/" + unit + ".service");
  }
}

TEST_F(ServiceScript, EveryCommandRunsOnceAndAFailureStopsNothing) {
  // For "systemctl start bad" $2 is bad and the shim exits 1. The call was recorded before that,
  // so the failed command still shows in the list.
  shim_systemctl("[ \"$2\" = bad ] && exit 1\nexit 0\n");
  write_file(kScript, "#!/bin/bash\nsystemctl start bad\nsystemctl start good\n");
  run_service_script(log_);
  run_service_script(log_);  // nothing left: nothing runs twice
  EXPECT_THAT(shim_calls(), ElementsAre("start bad", "start good"));
  EXPECT_FALSE(fs::exists(kScript));
}

TEST_F(ServiceScript, ALineAppendedDuringARunWaitsForTheNextRun) {
  // The first command, while it runs, appends as the wrapper in a container would.
  shim_systemctl("[ \"$2\" = first ] && printf 'systemctl start second\\n' >>" + kScript.string() +
                 "\nexit 0\n");
  write_file(kScript, "#!/bin/bash\nsystemctl start first\n");
  run_service_script(log_);
  EXPECT_THAT(shim_calls(), ElementsAre("start first"));
  ASSERT_TRUE(fs::exists(kScript));
  // The taken lines must have left this path before the first command started. Had the run deleted
  // the path at its end, the appended line would be lost; had it kept reading the same file,
  // second would have run already.
  EXPECT_EQ(read_file(kScript), "systemctl start second\n");
  run_service_script(log_);
  EXPECT_THAT(shim_calls(), ElementsAre("start first", "start second"));
  EXPECT_FALSE(fs::exists(kScript));
}

TEST_F(ServiceScript, WhatIsPlantedAtThePathIsRemovedNotFollowed) {
  shim_systemctl();
  const fs::path victim = "/etc/velm-victim";  // beside the script: a hard link can reach it
  struct Row {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Row> rows = {
      {"a link to another file", [&] { fs::create_symlink(victim, kScript); }},
      {"a hard link to another file", [&] { fs::create_hard_link(victim, kScript); }},
      {"a file of another owner",
       [&] {
         write_file(kScript, "systemctl start planted\n");
         ASSERT_EQ(::chown(kScript.c_str(), 65534, 65534), 0);
       }},
      {"a directory",
       [&] {
         fs::create_directories(kScript / "sub");
         write_file(kScript / "sub/f", "x");
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(kScript.c_str(), 0644), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(victim, "systemctl start victim\n");
    // Preparation sets 0744 on the script, so a victim that starts at 0600 also reveals a mode
    // change made through a link.
    fs::permissions(victim, fs::perms(0600));

    // At the run: removed with a log line, nothing of it runs.
    log_.clear();
    row.plant();
    run_service_script(log_);
    // symlink_status looks at the path itself. A plain exists would follow a link and could report
    // a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kScript)));
    EXPECT_THAT(log_.errors(), ElementsAre(HasSubstr("不是 root 的普通文件")));

    // At a preparation: replaced by a fresh script.
    log_.clear();
    // The run above removed the planted object, so it has to be planted again for the second half.
    row.plant();
    prepare_service_script(log_);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kScript)));
    EXPECT_EQ(read_file(kScript), "#!/bin/bash\n");
    // A file still shared with the victim would have a count of 2.
    EXPECT_EQ(fs::hard_link_count(kScript), 1u);
    EXPECT_THAT(log_.errors(), ElementsAre(HasSubstr("不是 root 的普通文件")));
    // The next row creates its own object here, and creating a link or a FIFO fails when the path
    // is taken.
    fs::remove(kScript);

    EXPECT_EQ(read_file(victim), "systemctl start victim\n");
    EXPECT_EQ(mode_of(victim), 0600u);
  }
  EXPECT_THAT(shim_calls(), IsEmpty());
}

TEST_F(ServiceScript, PreparationAndRunTakeTurns) {
  // The lock lies under /run: nothing of it stays in /etc/velm after a purge.
  fs::create_directories("/run/velm");
  files::FileLock held = files::FileLock::open_exclusive("/run/velm/systemctl_commands.sh.lock");
  // The async policy starts the call on its own thread at once. With a deferred one, wait_for
  // would report deferred instead of timeout and nothing would contend for the lock.
  auto prepared = std::async(std::launch::async, [this] { prepare_service_script(log_); });
  EXPECT_EQ(prepared.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The script must not exist yet: the lock is taken before the file is touched.
  EXPECT_FALSE(fs::exists(kScript));
  { files::FileLock released = std::move(held); }
  prepared.get();
  EXPECT_EQ(read_file(kScript), "#!/bin/bash\n");
  EXPECT_FALSE(fs::exists(kScript.string() + ".lock"));
}

// dbus-monitor on the private bus, its output kept in a file until the object goes.
class Monitor {
 public:
  explicit Monitor(const std::string& address) {
    // The file has to be open before the spawn, which hands the descriptor over as the child's
    // stdout. O_TRUNC drops the output of an earlier monitor, whose calls would otherwise be
    // counted.
    out_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    process::SpawnOptions options;
    options.argv = {"dbus-monitor", "--address", address, "type='method_call'"};
    options.stdout_fd = out_;
    pid_ = process::spawn(options);
    // Ready once it shows a call made after its start.
    for (int i = 0; i < 200 && read_file(file_).find("member=GetId") == std::string::npos; ++i) {
      sh("dbus-send --system --print-reply --dest=org.freedesktop.DBus / "
         "org.freedesktop.DBus.GetId >/dev/null");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Monitor() {
    ::kill(pid_, SIGTERM);
    // SIGTERM only asks the monitor to end; waiting makes sure that it has gone, and reaps it,
    // before its file is removed.
    process::wait_for(pid_);
    ::close(out_);
    fs::remove(file_);
  }
  // Calls of ReloadConfig seen so far: a marker call made after them shows up after them.
  int reloads() {
    // The marker uses GetNameOwner and not GetId, so the calls made while the constructor waited
    // are not mistaken for it.
    sh("dbus-send --system --print-reply --dest=org.freedesktop.DBus / "
       "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.DBus >/dev/null");
    // The output file is never cleared, so markers add up: the second call of reloads() has to
    // wait for two of them.
    ++markers_;
    for (int i = 0; i < 500 && count("member=GetNameOwner") < markers_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count("member=ReloadConfig");
  }

 private:
  int count(const std::string& what) const {
    const std::string text = read_file(file_);
    int n = 0;
    // Each search resumes behind the previous hit and starts from the whole file, so the result is
    // a total since the monitor started.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
      ++n;
    }
    return n;
  }

  fs::path file_ = "/tmp/velm-dbus-monitor.txt";
  int out_ = -1;
  pid_t pid_ = -1;
  int markers_ = 0;
};

TEST_F(ServiceScript, EveryRunReloadsTheBusConfigurationOnce) {
  shim_systemctl();
  Monitor monitor(bus_.address());
  run_service_script(log_);  // no script
  // A run without a script still reloads the bus configuration.
  EXPECT_EQ(monitor.reloads(), 1);
  EXPECT_FALSE(fs::exists(kScript));
  write_file(kScript, "#!/bin/bash\nsystemctl start a\n");
  run_service_script(log_);
  // The count is cumulative: one from the run without a script and one from this run.
  EXPECT_EQ(monitor.reloads(), 2);
  EXPECT_THAT(shim_calls(), ElementsAre("start a"));
}

}  // namespace
}  // namespace velm::test
