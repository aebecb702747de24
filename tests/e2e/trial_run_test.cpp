// velm trial end to end: the real apt of "shadow" (the sandbox's own root seen through the
// overlay) simulates the install through crun under the tini stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/cgroup/crun_start.h"
#include "common/container/crun.h"
#include "common/errors/errors.h"
#include "common/json/json.h"
#include "common/utils/guards.h"
#include "support/deb_fixture.h"
#include "support/env_fixture.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kRunLog = "/var/log/velm/velm-run.log";
constexpr const char* kMarker = "/var/lock/velm-install.lock";
constexpr const char* kTini = "/usr/share/velm/plugins/tini/tini";
constexpr const char* kDebs = "/srv/velm-trial";
constexpr const char* kPidFile = "/tmp/velm_trialrun.pid";
// The pid file's name plus a suffix, so one prefix check in trial_files_left finds both.
constexpr const char* kExitFile = "/tmp/velm_trialrun.pid.exitcode";
// The path apt is given inside the environment, whatever the .deb was called on the command line.
constexpr const char* kCopy = "/tmp/velm-tmp.deb";

// Standard output and standard error are kept apart because apt's lines and velm's log records
// must not mix. The time is wall-clock time of the whole command.
struct Outcome {
  int status;
  std::string out, err;
  double seconds;
};

// The two packages are built once for the suite, while the environment's entry and the log are
// renewed for each test. Assertions on the log therefore see the records of the current test only.
class VelmTrial : public EnvFixture {
 protected:
  static void SetUpTestSuite() {
    EnvFixture::SetUpTestSuite();
    // What follows writes to /usr and empties apt's lists, so it must not run on the real machine.
    if (!in_sandbox()) return;
    ASSERT_EQ(sh("cmake --install '" + binary_dir().string() +
                 "' --component tini --prefix /usr >/dev/null")
                  .first,
              0);
    // apt then knows the installed packages only: what the fixtures need, read in a moment.
    sh("rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /etc/apt/sources.list.d/*");
    // dpkg is already installed, so apt can satisfy this dependency without any package list.
    ok_ = build_deb({.package = "velm-trial-ok", .fields = {{"Depends", "dpkg"}}}, kDebs);
    // No package has this name, so apt's simulation has to fail.
    unmet_ = build_deb(
        {.package = "velm-trial-unmet", .fields = {{"Depends", "velm-no-such-package (>= 1)"}}},
        kDebs);
  }
  void SetUp() override {
    EnvFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(std::string(kApps) + "/config");
    // Makes "shadow" a known environment. A name without an entry here, such as "nowhere", ends
    // with RELEASE_NOT_EXIST.
    write_file(kReleaseJson, json_dumps(Json{{"shadow", std::string(kApps) + "/velm-shadow"}}));
    fs::remove(kRunLog);
  }
  void TearDown() override {
    // Undoes the bind mount of AnInitThatWritesNothing even if that test stops at a failed
    // assertion, so the next one gets the real tini. In the other tests there is nothing to
    // unmount and the error is discarded.
    if (in_sandbox()) sh(std::string("umount ") + kTini + " 2>/dev/null");
    EnvFixture::TearDown();
  }

  // Standard error takes a detour through a file so that it can be returned separately. The file's
  // name matches neither prefix in trial_files_left. The cwd argument lets a test pass a relative
  // .deb path.
  static Outcome trial(const std::string& args, const std::string& cwd = "/") {
    const auto start = Clock::now();
    const auto [status, out] =
        sh("cd " + cwd + " && " + VELM_BIN + " trial " + args + " 2>/tmp/velm-trial-err");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::string err = read_file("/tmp/velm-trial-err");
    fs::remove("/tmp/velm-trial-err");
    return {status, out, err, took};
  }
  // A log that was never written counts as empty, so the caller's matcher reports the failure.
  static std::string run_log() { return fs::exists(kRunLog) ? read_file(kRunLog) : ""; }
  // Matching by prefix also finds names with something appended, such as the .exitcode file.
  // Directory entries are listed without being followed, so a dangling symlink counts too.
  static bool trial_files_left() {
    for (const auto& e : fs::directory_iterator("/tmp")) {
      const std::string name = e.path().filename();
      if (name.starts_with("velm_trialrun.pid") || name.starts_with("velm-tmp.deb")) return true;
    }
    return false;
  }

  static inline fs::path ok_, unmet_;
};

TEST_F(VelmTrial, ASatisfiableDebPassesFromARelativePath) {
  // Nothing configured: "bwrap", which runs with crun after one warning.
  set_container_type(std::nullopt);
  // The directory has to exist, since the path sub/../ is only resolvable through it.
  fs::create_directories(std::string(kDebs) + "/sub");
  const auto r = trial("shadow sub/../" + ok_.filename().string(), kDebs);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Inst velm-trial-ok (1.0 local-deb [all])\n"));
  const std::string log = run_log();
  // The bundle's configuration is handed over through an open descriptor whose number can vary, so
  // this match stops before the number and the next one accepts any digits.
  EXPECT_THAT(log,
              HasSubstr(" - velm - INFO - 试用安装的命令为" + CrunStart::host().program +
                        " run --bundle /opt/velm-applications/shadow/merge -f /proc/self/fd/"));
  EXPECT_THAT(log, ::testing::ContainsRegex("-f /proc/self/fd/[0-9]+ crun_None_"));
  EXPECT_THAT(log, HasSubstr(" - velm - INFO - 进程退出状态为0\n"));
  EXPECT_THAT(log, HasSubstr(" - velm - WARNING - 容器类型 bwrap 不能运行应用，改用 crun\n"));
  // First and last occurrence coincide, so the warning matched above is the only one.
  EXPECT_EQ(log.find("WARNING"), log.rfind("WARNING")) << log;
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
  // The console gets the same records; apt's lines go to standard output only.
  EXPECT_THAT(r.err, HasSubstr("进程退出状态为0"));
  EXPECT_THAT(log, Not(HasSubstr("Inst velm-trial-ok")));

  // The trial places tini inside the environment, and its bytes must equal those of the installed
  // plugin.
  EXPECT_EQ(read_file(merge_of("shadow") + "/usr/bin/tini"), read_file(kTini));
  EXPECT_FALSE(trial_files_left());
  EXPECT_FALSE(fs::exists(kMarker));
}

// apt's own status comes through; files planted in /tmp beforehand are neither trusted nor
// followed.
TEST_F(VelmTrial, UnmetDependsGiveAptsStatusWhateverWasPlanted) {
  set_container_type("crun");
  write_file("/root/victim", "keep");
  write_file(kExitFile, "0\n");  // a forged success
  // The victim detects writes through the links: if velm or tini opened either name as it stands,
  // "keep" would be overwritten.
  fs::create_symlink("/root/victim", kPidFile);
  fs::create_symlink("/root/victim", kCopy);

  const auto r = trial("shadow " + unmet_.string());
  // apt exits with 100 on an error. Had the planted exit code been read, the status would be 0.
  EXPECT_EQ(r.status, 100) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("velm-trial-unmet : Depends: velm-no-such-package (>= 1)"));
  EXPECT_THAT(run_log(), HasSubstr(" - velm - INFO - 进程退出状态为100\n"));
  EXPECT_THAT(run_log(), Not(HasSubstr("ERROR")));
  EXPECT_EQ(read_file("/root/victim"), "keep");
  // The planted names have the same prefixes, so this also requires that they are gone.
  EXPECT_FALSE(trial_files_left());
}

// An init program that writes no pid file: -1 after the pid wait, reported, exit status 255.
// The install marker is held the whole time.
TEST_F(VelmTrial, AnInitThatWritesNothing) {
  set_container_type("crun");
  // Exits with 0 at once but leaves no pid or exit code file, so success cannot be concluded from
  // its status.
  write_file("/tmp/velm-trial-tini", "#!/bin/sh\nexit 0\n");
  fs::permissions("/tmp/velm-trial-tini", fs::perms(0755));
  // A bind mount covers the installed tini without changing it, so unmounting is enough to restore
  // it.
  ASSERT_EQ(sh(std::string("mount --bind /tmp/velm-trial-tini ") + kTini).first, 0);

  // The trial runs in a second thread because the marker has to be observed while velm is still
  // working. The flag is atomic since both threads use it; r is read only after the join.
  std::atomic<bool> done{false};
  Outcome r{};
  std::thread run([&] {
    r = trial("shadow " + ok_.string());
    done = true;
  });
  bool held = false;
  // Ends when the marker is seen or when the trial is over, so a marker that is never taken fails
  // the test and does not hang it. Polling every 50 ms is fine enough for a run of at least 5 s.
  while (!held && !done) {
    held = GlobalSingleton::marker_held(kMarker);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.join();
  EXPECT_TRUE(held);
  // An exit status has eight bits, so -1 arrives as 255.
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  // The pid wait's 5 s; the upper bound only catches a wait that does not end.
  EXPECT_GE(r.seconds, 5);
  EXPECT_LT(r.seconds, 60);
  const std::string log = run_log();
  EXPECT_THAT(log, HasSubstr(" - velm - INFO - 进程退出状态为-1\n"));
  EXPECT_THAT(log, HasSubstr(" - velm - ERROR - 试用安装执行失败-1\n"));
  // Neither file was ever created, so both removals fail with errno 2. These are logged as
  // warnings, and the result stays -1.
  EXPECT_THAT(log, HasSubstr(" - velm - WARNING - 删除PID文件失败: [Errno 2] No such file or "
                             "directory: '/tmp/velm_trialrun.pid'\n"));
  EXPECT_THAT(log, HasSubstr(" - velm - WARNING - 删除退出码文件失败: [Errno 2] No such file or "
                             "directory: '/tmp/velm_trialrun.pid.exitcode'\n"));
  EXPECT_FALSE(trial_files_left());
}

TEST_F(VelmTrial, WhatEndsItBeforeAnythingIsPrepared) {
  set_container_type("crun");
  {
    // An install (or another trial) holds the marker.
    GlobalSingleton install(kMarker);
    // The marker is held by the test process and the trial is a process of its own, so it is
    // refused although its arguments are valid.
    const auto r = trial("shadow " + ok_.string());
    EXPECT_EQ(r.status, VelmErrors::SINGLE_ERROR.code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string(VelmErrors::SINGLE_ERROR.message)));
  }
  // The marker was released at the end of the block above; otherwise these cases would stop at
  // SINGLE_ERROR as well. Each has exactly one wrong argument: a known environment with a missing
  // file, then an existing file with an unknown environment.
  const struct {
    const char* args;
    ErrorEntry error;
    const char* logged;
  } cases[] = {
      {"shadow /srv/velm-trial/missing.deb", VelmErrors::PACKAGE_NOT_EXIST,
       " - velm - ERROR - 软件包文件不存在\n"},
      {"nowhere /srv/velm-trial/velm-trial-ok_1.0_all.deb", VelmErrors::RELEASE_NOT_EXIST,
       " - velm - ERROR - 运行环境不存在: nowhere\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A fresh log for each case, or the error count below would include the previous case.
    fs::remove(kRunLog);
    const auto r = trial(c.args);
    EXPECT_EQ(r.status, c.error.code) << r.err;
    EXPECT_THAT(run_log(), HasSubstr(c.logged));
    EXPECT_EQ(run_log().find("ERROR"), run_log().rfind("ERROR"));
  }
  EXPECT_FALSE(trial_files_left());
  // No directory for either environment shows that the arguments were rejected before any overlay
  // was prepared.
  EXPECT_FALSE(fs::exists(std::string(kApps) + "/shadow"));
  EXPECT_FALSE(fs::exists(std::string(kApps) + "/nowhere"));
  EXPECT_FALSE(fs::exists(kMarker));
}

TEST_F(VelmTrial, TheChrootBackEnd) {
  set_container_type("chroot");
  // The unmet package is used because 100 can only come from apt itself, which proves that it ran
  // inside the chroot and that its status came back.
  const auto r = trial("shadow " + unmet_.string());
  EXPECT_EQ(r.status, 100) << r.out << r.err;
  const std::string log = run_log();
  EXPECT_THAT(log, HasSubstr(" - velm - INFO - 当前生效容器类型: chroot\n"));
  // Nothing in this command varies between runs, so it is compared in full. Tini gets the pid file
  // path through -P, and everything after -- is the command it starts.
  EXPECT_THAT(log, HasSubstr(" - velm - INFO - 试用安装的命令为/usr/sbin/chroot "
                             "/opt/velm-applications/shadow/merge env VELM_APP=True /usr/bin/tini "
                             "-s -g -n -P /tmp/velm_trialrun.pid -- apt install --dry-run "
                             "/tmp/velm-tmp.deb\n"));
  // Unlike "bwrap", this back end runs as configured and needs no switch to crun.
  EXPECT_THAT(log, Not(HasSubstr("WARNING")));
  // The binds went with the trial; the overlays stay.
  EXPECT_EQ(mounts_below(merge_of("shadow")).size(), 5u)
      << ::testing::PrintToString(mounts_below(merge_of("shadow")));
  EXPECT_FALSE(trial_files_left());
}

}  // namespace
}  // namespace velm::test
