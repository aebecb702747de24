// The job service end to end: a service process on a private system bus with the shipped
// policy, real script, a stand-in front end at /usr/bin/velm and Debian's polkitd.
#include "bus/velmdbus/velm_dbus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/process/run.h"
#include "common/process/shell_quote.h"
#include "common/utils/guards.h"
#include "job_service_fixture.h"
#include "support/login1_standin.h"
#include "support/support.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::count_of;
using test::describe;
using test::expect_in_order;
using test::JobClient;
using test::JobSignal;
using test::messages_since;
using test::messages_through;
using test::read_file;
using test::ServiceProcess;
using test::wait_idle;
using test::write_file;
namespace fs = std::filesystem;

constexpr int kFast = 100;  // heartbeat period of most rows, in ms

// Uses the error_code overload, so a file that is not there is no failure and nothing throws.
// Other errors are dropped too: a caller that needs the file gone has to check for itself.
void files_reset(const char* path) {
  std::error_code ec;
  fs::remove(path, ec);
}

class JobService : public testing::Test {
 protected:
  // The group has to exist before useradd -G can name it. Exit statuses are not looked at, so
  // accounts left from an earlier run do no harm. velmin is in velmtest, which the polkit rule of
  // write_group_rule admits; velmout is not, and stands for any other local user.
  static void SetUpTestSuite() {
    test::install_service_files();
    process::run({"groupadd", "velmtest"});
    process::run({"useradd", "-M", "-N", "-G", "velmtest", "velmin"});
    process::run({"useradd", "-M", "-N", "velmout"});
  }
  // Clears what an earlier test may have left before the bus starts. Tests take the existence of
  // the typescript as proof that a job ran, and an old error-message file could be mistaken for a
  // job's own, so both must be absent at the start.
  void SetUp() override {
    std::error_code ec;
    for (const char* p : {VelmDbus::INSTALL_MARKER, VelmDbus::REMOVE_MARKER, VelmDbus::BUILD_MARKER,
                          VelmDbus::AGENT_INSALL_ERROR}) {
      fs::remove(p, ec);
    }
    fs::remove(velm_command_typescript(), ec);
    test::PrivateBusOptions options;
    options.system = true;
    // The bus comes up here, ahead of every ServiceProcess and JobClient, as those are made in the
    // test bodies.
    bus_ = std::make_unique<test::PrivateBus>(options);
  }
  void TearDown() override { bus_.reset(); }
  static std::string velm_command_typescript() { return "/var/log/velm/velm-install.log"; }

  // Held by pointer so that a test can end the bus halfway, as TheLauncherServesUntilTheBusIsLost
  // does; the reset in TearDown then finds it empty and does nothing.
  std::unique_ptr<test::PrivateBus> bus_;
};

// Each sleep of 0.35 s spans about three heartbeats of 100 ms, so plain heartbeats are seen
// between the stage lines as well as the jumps to 20, 80, 90 and 99. Shorter sleeps could let two
// stages pass within one heartbeat and lose a value from stages_seen.
TEST_F(JobService, InstallRoadFromFirstHeartbeatToSuccess) {
  test::write_front_end(
      "sleep 0.35; echo 'INFO - ==== Building installation command ===='; sleep 0.35\n"
      "echo 'Installation succeeded'; sleep 0.35; echo 'x Dependencies resolved y'; sleep 0.35\n"
      "echo '==== Resources processed ===='; sleep 0.35; exit 0");
  ServiceProcess service(kFast);
  // Baseline taken before any job: the end of the test waits for the thread count to come back to
  // it.
  const std::size_t idle = service.threads();
  // Start position in the log, so that records of earlier tests cannot satisfy the searches below.
  const std::size_t log_at = test::log_size();
  JobClient client;
  ASSERT_EQ(client.call("install", {"shadow", "/tmp/app_1.0_amd64.deb"}), 1);
  const auto signals = client.until_final();
  SCOPED_TRACE(describe(signals));
  ASSERT_GE(signals.size(), 6u);
  EXPECT_EQ(signals.front().progress, 1);
  // `last` checks that progress never falls; `cap` is the highest value the present stage may
  // reach. Stage one may go up to 20, and each stage value then sets the next limit: 20 gives 80,
  // 80 gives 90, 90 and 99 give 99.
  int last = 0, cap = 20;
  std::vector<int> stages_seen;
  // Looks at every signal but the last, which has its own values. Writing i + 1 < size() rather
  // than i < size() - 1 avoids the unsigned wrap on an empty list.
  for (std::size_t i = 0; i + 1 < signals.size(); ++i) {
    const auto& s = signals[i];
    EXPECT_EQ(s.name, "/tmp/app_1.0_amd64.deb");
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.error_info, "");
    EXPECT_GE(s.progress, last);
    if (s.progress == 20 || s.progress == 80 || s.progress == 90 || s.progress == 99) {
      // A heartbeat may repeat a stage value while progress stands still, so only the first
      // arrival at it counts.
      if (s.progress > last) stages_seen.push_back(s.progress);
      cap = s.progress == 20 ? 80 : s.progress == 80 ? 90 : 99;
    }
    // Compared after the cap was moved: a signal that jumps to 80 is measured against 90, not
    // against the 80 of the stage it leaves.
    EXPECT_LE(s.progress, cap);
    last = s.progress;
  }
  EXPECT_EQ(stages_seen, (std::vector<int>{20, 80, 90, 99}));
  const auto& final_signal = signals.back();
  EXPECT_EQ(final_signal.progress, 100);
  EXPECT_EQ(final_signal.status, 0);
  EXPECT_EQ(final_signal.error_info, "安装成功");

  // Three heartbeat periods, long enough for a heartbeat that was not stopped to show up as an
  // extra signal.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.all().size(), signals.size()) << "a signal after the final one";
  const std::string records = test::log_since(log_at);
  // The stage is logged before the output line that brought it about, and the 80% it names is the
  // cap the loop above applied after 20.
  const auto stage = records.find("INFO - 进入阶段 2，最大进度设为 80%");
  const auto line = records.find("INFO - Install output line: INFO - ==== Building installation");
  ASSERT_NE(stage, std::string::npos) << records;
  EXPECT_LT(stage, line);
  for (const char* text :
       {"进入阶段 3，最大进度设为 90%", "进入阶段 4，最大进度设为 99%",
        "进入阶段 5，最大进度设为 99%", "INFO - 当前安装进度: 1%",
        "INFO - Install output line: [-e][shadow][-i][/tmp/app_1.0_amd64.deb]"}) {
    EXPECT_NE(records.find(text), std::string::npos) << text;
  }
  // Back to idle: the job's threads are gone.
  for (int i = 0; i < 100 && service.threads() != idle; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(service.threads(), idle);
}

// With a front end of 3.5 s the heartbeats fall at about 0 s and 3 s and the job ends before a
// third at 6 s: two heartbeats and the final signal make exactly three. Progress grows by one per
// heartbeat when no stage line is printed.
TEST_F(JobService, TheDefaultHeartbeatComesEveryThreeSeconds) {
  test::write_front_end("sleep 3.5");
  ServiceProcess service(3000);
  JobClient client;
  ASSERT_EQ(client.call("install", {"e7", "/tmp/a.deb"}), 1);
  const auto signals = client.until_final();
  SCOPED_TRACE(describe(signals));
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].progress, 1);
  EXPECT_EQ(signals[1].progress, 2);
  const auto gap = signals[1].at - signals[0].at;
  // The window allows 100 ms early and 300 ms late, for the scheduling of both processes and the
  // delivery over the bus.
  EXPECT_GE(gap, 2900ms);
  EXPECT_LE(gap, 3300ms);
  EXPECT_EQ(signals[2].status, 0);
}

// Follows an argument through its two forms: quoted in the signals and in the command given to
// script, and whole again once the shell has split that command for the front end.
TEST_F(JobService, QuotedArgumentsReachTheFrontEndAsWords) {
  test::write_front_end("exit 0");
  ServiceProcess service(kFast);
  JobClient client;
  struct Row {
    std::string release, package;
    // No value means a call of install; an empty string is a real argument of
    // install_with_subsystem. The last row needs the difference: the empty subsystem must arrive
    // as an empty word, "[--subsystem][]", and not vanish from the command line.
    std::optional<std::string> subsystem;
    std::string words;  // as the front end got them
  };
  const Row rows[] = {
      {"e7", "/tmp/my app.deb", std::nullopt, "[-e][e7][-i][/tmp/my app.deb]"},
      {"e7", "/tmp/it's.deb", std::nullopt, "[-e][e7][-i][/tmp/it's.deb]"},
      {"e7u1", "/tmp/中文.deb", std::nullopt, "[-e][e7u1][-i][/tmp/中文.deb]"},
      {"e7", "/tmp/-i.deb", std::string("dkms"), "[-e][e7][-i][/tmp/-i.deb][--subsystem][dkms]"},
      {"e7", "/tmp/a.deb", std::string(""), "[-e][e7][-i][/tmp/a.deb][--subsystem][]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.package);
    // A client of its own for each row, so that until_final and the name checks see no signals of
    // the row before.
    JobClient one;
    const int reply = row.subsystem ? one.call("install_with_subsystem",
                                               {row.release, row.package, *row.subsystem})
                                    : one.call("install", {row.release, row.package});
    ASSERT_EQ(reply, 1);
    const auto signals = one.until_final();
    // The signals carry the quoted form of the path, not the path as it was sent: a caller that
    // compares names must quote first. A plain path such as /tmp/a.deb is the same in both forms.
    const std::string quoted = process::shell_quote(row.package);
    for (const auto& s : signals) EXPECT_EQ(s.name, quoted);
    EXPECT_EQ(signals.back().status, 0);
    std::string command = "velm -e " + row.release + " -i " + quoted;
    if (row.subsystem) command += " --subsystem " + process::shell_quote(*row.subsystem);
    // script writes the command it runs into the head of its typescript. The first search checks
    // the quoted command line, the second the words the front end received; either could be right
    // with the other wrong.
    const std::string typescript = read_file(velm_command_typescript());
    EXPECT_NE(typescript.find("[COMMAND=\"" + command + "\""), std::string::npos) << typescript;
    EXPECT_NE(typescript.find(row.words), std::string::npos) << typescript;
  }
  // Makes sure the row with the Chinese name does exercise quoting: were the name left as it is,
  // that row would show no more than a plain path does.
  EXPECT_NE(process::shell_quote("/tmp/中文.deb"), "/tmp/中文.deb");
}

// An install that fails reports the negated exit code as its status, so exit 4 becomes -4, along
// with the text for that code. One service runs all the rows, so each admission also shows that
// the failure before it left the kind free.
TEST_F(JobService, FailuresEndNegative) {
  const std::string depends(VelmErrors::DEPENDS_ERROR.second());
  struct Row {
    const char* what;
    std::string front_end;
    // Set when an error-message file is to be in place before the job starts; its content must not
    // turn up in the final signal.
    bool old_error_file;
    int status;
    std::string message;
  };
  // The dependency row turns the JSON list in the error file into one text, its entries joined by
  // a comma without a space. The zero trailer row prints what looks like script's own closing line
  // with code 0, and the real exit code 1 must still win. The last row climbs from the front end's
  // parent, through field 4 of /proc/PID/stat, to the process named script and kills that: the job
  // then reports signal 9 as -9.
  const Row rows[] = {
      {"a missing package", "exit 4", false, -4, "软件包文件不存在"},
      {"a dependency failure",
       "printf '[\"libfoo (>= 2)\", \"libbar\"]' > /etc/velm/error-message; exit 12", false, -12,
       depends + "libfoo (>= 2),libbar"},
      {"an older error-message file", "exit 11", true, -11, "软件包安装失败"},
      {"every stage and a zero trailer, then a failure",
       "echo 'Building installation command'; echo 'Installation succeeded';"
       " echo 'Dependencies resolved'; echo 'Resources processed';"
       " echo 'Script done [COMMAND_EXIT_CODE=\"0\"]'; exit 1",
       false, -1, "未知错误（代码：1）"},
      {"the wrapper killed",
       "p=$PPID; while [ \"$(cat /proc/$p/comm)\" != script ]; do"
       " p=$(cut -d' ' -f4 /proc/$p/stat); done; kill -9 $p; sleep 5",
       false, -9, "未知错误（代码：-9）"},
  };
  ServiceProcess service(kFast);
  fs::create_directories("/etc/velm");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    // The dependency row writes this file, and without the removal its list would still be there
    // for the rows that follow.
    fs::remove(VelmDbus::AGENT_INSALL_ERROR, ec);
    if (row.old_error_file) {
      write_file(VelmDbus::AGENT_INSALL_ERROR, "[\"stale\"]");
      // Puts a clear distance in time between the old file and the start of the job, so that the
      // file cannot pass for one written by it.
      std::this_thread::sleep_for(20ms);
    }
    test::write_front_end(row.front_end);
    JobClient client;
    ASSERT_EQ(client.call("install", {"e7", "/tmp/a.deb"}), 1);
    const auto signals = client.until_final();
    SCOPED_TRACE(describe(signals));
    EXPECT_EQ(signals.back().status, row.status);
    EXPECT_EQ(signals.back().error_info, row.message);
    EXPECT_EQ(signals.back().name, "/tmp/a.deb");
  }
}

// The call is answered 1 although the job cannot start: the reply only says that the job was
// admitted, and the failure arrives as a single signal with progress 0. No heartbeat may come
// before it or after it.
TEST_F(JobService, WithoutScriptOneStartFailureSignal) {
  ServiceProcess service(kFast);
  const std::size_t idle = service.threads();
  ASSERT_EQ(::rename("/usr/bin/script", "/usr/bin/script.away"), 0);
  JobClient client;
  // Nothing is asserted from here until script is back in its place: a failed ASSERT returns at
  // once and would leave the machine without script for every later test.
  const int reply = client.call("install", {"e7", "/tmp/my app.deb"});
  const auto signals = client.until_final(5s);
  std::this_thread::sleep_for(300ms);
  ::rename("/usr/bin/script.away", "/usr/bin/script");
  EXPECT_EQ(reply, 1);
  ASSERT_EQ(client.all().size(), 1u) << describe(client.all());
  EXPECT_EQ(signals[0].name, "'/tmp/my app.deb'");
  EXPECT_EQ(signals[0].progress, 0);
  // The table holds the code as a positive number; signals carry it negated, like an exit code.
  EXPECT_EQ(signals[0].status, -VelmErrors::INSTALL_START_FAILED.first());
  EXPECT_EQ(signals[0].error_info, VelmErrors::INSTALL_START_FAILED.second());
  for (int i = 0; i < 100 && service.threads() != idle; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(service.threads(), idle);
  // The kind is free again.
  test::write_front_end("exit 0");
  JobClient again;
  EXPECT_EQ(again.call("install", {"e7", "/tmp/a.deb"}), 1);
  EXPECT_EQ(again.until_final().back().status, 0);
}

// script runs its command with $SHELL: the service's own must not decide.
TEST_F(JobService, TheChildGetsAShellWhateverTheServiceHas) {
  test::write_front_end("exit 0");
  // The service itself runs under env with SHELL=/bin/false. If the child inherited that, script
  // would start /bin/false in place of a shell: the job would fail and the front end's words would
  // be missing from the typescript.
  ServiceProcess service(kFast, {"env", "SHELL=/bin/false"});
  JobClient client;
  ASSERT_EQ(client.call("install", {"e7", "/tmp/a.deb"}), 1);
  const auto signals = client.until_final();
  EXPECT_EQ(signals.back().status, 0) << describe(signals);
  EXPECT_NE(read_file(velm_command_typescript()).find("[-e][e7][-i][/tmp/a.deb]"),
            std::string::npos);
}

// Every row has one bad argument, and the service must answer with the invalid-arguments error
// rather than with 0 or 1. Arguments end up on a command line, so a leading dash, an empty word, a
// space, a relative package path or a capital in a package name to remove is refused before any
// job starts.
TEST_F(JobService, OptionsFromCallersAreRefused) {
  ServiceProcess service(kFast);
  JobClient client;
  struct Row {
    std::string method;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"install", {"-e", "/tmp/a.deb"}},
      {"install", {"", "/tmp/a.deb"}},
      {"install", {"e7 x", "/tmp/a.deb"}},
      {"install", {"../e7", "/tmp/a.deb"}},
      {"install", {"e7", "-i"}},
      {"install", {"e7", "a.deb"}},
      {"install", {"e7", ""}},
      {"install_with_subsystem", {"e7", "/tmp/a.deb", "--subsystem"}},
      {"install_with_subsystem", {"e7", "/tmp/a.deb", "a b"}},
      {"remove", {"-P"}},
      {"remove", {"Foo"}},
      {"buildBaseEnv", {"-b"}},
      {"buildBaseEnv", {"e7 e8"}},
  };
  for (const auto& row : rows) {
    // The index 1 % size picks the second argument where there is one and falls back to the first:
    // 1 % 2 and 1 % 3 are 1, 1 % 1 is 0.
    SCOPED_TRACE(row.method + " " + row.args[0] + " " + row.args[1 % row.args.size()]);
    try {
      client.call(row.method, row.args);
      // Reached only when the call returns instead of throwing, whatever the reply. ADD_FAILURE
      // does not leave the loop, so the other rows are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const dbus::Error& e) {
      EXPECT_EQ(e.name(), dbus::ERROR_INVALID_ARGS) << e.what();
    }
  }
  // SetUp removed the typescript and no valid call was made, so its existence could only come from
  // a refused request that ran all the same.
  EXPECT_FALSE(fs::exists(velm_command_typescript())) << "a job ran";
}

// A marker file alone does not make a kind busy. Among these rows only a root-owned marker with a
// lock on it gets the answer 0; an unlocked one, or one that belongs to a user, does not stop an
// install.
TEST_F(JobService, MarkersAndBusyJobs) {
  test::write_front_end("sleep 1");
  ServiceProcess service(kFast);
  JobClient client;
  const char* marker = VelmDbus::INSTALL_MARKER;
  // Starts from a new file each time, so that neither owner nor mode carries over from the row
  // before. A null owner leaves the file with the user running the test.
  auto make_marker = [&](mode_t mode, const char* owner) {
    files_reset(marker);
    write_file(marker, "");
    ::chmod(marker, mode);
    if (owner) process::run({"chown", owner, marker});
  };
  struct Row {
    const char* what;
    // Called once per row just before the install; the function it returns is called after the job
    // and releases whatever the row holds.
    std::function<std::function<void()>()> arrange;  // returns what ends the arrangement
    int reply;
  };
  const Row rows[] = {
      {"held by a root job",
       [&] {
         make_marker(0600, nullptr);
         const int fd = ::open(marker, O_RDONLY);
         ::flock(fd, LOCK_EX);
         // The lock belongs to the open descriptor, so it must stay open during the call; closing
         // it is what lets the marker go.
         return std::function<void()>([fd] { ::close(fd); });
       },
       0},
      {"stale",
       [&] {
         make_marker(0600, nullptr);
         return std::function<void()>([] {});
       },
       1},
      {"a user's file, locked by the user",
       [&] {
         make_marker(0644, "velmout");
         process::SpawnOptions options;
         options.argv = {"setpriv",         "--reuid=velmout",
                         "--regid=velmout", "--clear-groups",
                         "flock",           marker,
                         "sleep",           "30"};
         // Shared because std::function needs a target that can be copied, while there is one
         // process to end.
         auto holder = std::make_shared<process::Child>(options);
         // Gives setpriv and flock time to start and take the lock; without the wait the row could
         // pass as a mere unlocked file.
         std::this_thread::sleep_for(300ms);
         return std::function<void()>([holder] {
           holder->send_signal(SIGKILL);
           holder->wait();
         });
       },
       1},
      {"a user's flock on a stale root marker",
       [&] {
         make_marker(0600, nullptr);
         // Mode 0600 keeps velmout from opening the marker at all, so flock -n fails. The marker
         // is therefore stale as in the second row, and the install goes ahead.
         const auto [status, out] = test::run_as("velmout", {"flock", "-n", marker, "true"});
         EXPECT_NE(status, 0) << "a user could lock a 0600 marker: " << out;
         return std::function<void()>([] {});
       },
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto end = row.arrange();
    JobClient one;
    EXPECT_EQ(one.call("install", {"e7", "/tmp/a.deb"}), row.reply);
    // An admitted job runs for a second. Without waiting for its end, the next row would be judged
    // with this job still running and not by its marker alone.
    if (row.reply == 1) one.until_final();
    end();
    // The next row creates its marker as a new file, so a lock still held on this one does not
    // count there.
    files_reset(marker);
  }
  // Other kinds' markers do not hold up an install.
  make_marker(0600, nullptr);
  ::rename(marker, VelmDbus::REMOVE_MARKER);
  const int held = ::open(VelmDbus::REMOVE_MARKER, O_RDONLY);
  ::flock(held, LOCK_EX);
  JobClient last;
  EXPECT_EQ(last.call("install", {"e7", "/tmp/a.deb"}), 1);
  // The same locked marker that the install passed by does stop a removal, which shows that the
  // lock was real and that only the kind made the difference.
  EXPECT_EQ(last.call("remove", {"vim"}), 0);
  last.until_final();
  ::close(held);
}

// A service stopped or killed in the middle of a job takes the job with it: the front end gets
// SIGTERM, ends its own children and lets its marker go, so that the next service admits the
// next job instead of answering 0 for a job that nobody follows.
TEST_F(JobService, AStoppedOrKilledServiceEndsItsRunningJob) {
  // Stands in for the front end: holds the install marker as a job does, through a child, and
  // on a stop ends that child as the front end does.
  const std::string holding =
      "trap 'kill $child; exit 143' TERM HUP INT\n"
      "exec 9>" +
      std::string(VelmDbus::INSTALL_MARKER) +
      "; flock 9\n"
      "sleep 300 & child=$!\n"
      "echo $child > /tmp/velm-job-child.new && mv /tmp/velm-job-child.new /tmp/velm-job-child\n"
      "wait $child\n";
  // SIGTERM leaves the service a chance to end its job; SIGKILL cannot be caught, so there the job
  // has to end without any help from the service's own code.
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    files_reset(VelmDbus::INSTALL_MARKER);
    // The file of the round before would satisfy the wait below at once and give the pid of a
    // child long gone.
    fs::remove("/tmp/velm-job-child");
    test::write_front_end(holding);
    {
      ServiceProcess service(kFast);
      JobClient client;
      ASSERT_EQ(client.call("install", {"e7", "/tmp/a.deb"}), 1);
      // Up to five seconds for the front end to come up. It writes the child's pid after taking
      // the lock and moves the finished file into place, so once the file exists the pid is
      // complete and the marker is held.
      for (int i = 0; i < 500 && !fs::exists("/tmp/velm-job-child"); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(fs::exists("/tmp/velm-job-child"));
      const pid_t child = std::stoi(read_file("/tmp/velm-job-child"));
      ASSERT_TRUE(GlobalSingleton::marker_held(VelmDbus::INSTALL_MARKER));
      ::kill(service.pid(), sig);
      EXPECT_TRUE(test::process_gone_soon(child)) << "the job's child outlived the service";
    }
    // The marker is let go by the front end's exit, which may come shortly after its child's, so
    // up to three seconds are allowed.
    for (int i = 0; i < 300 && GlobalSingleton::marker_held(VelmDbus::INSTALL_MARKER); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(GlobalSingleton::marker_held(VelmDbus::INSTALL_MARKER));
    test::write_front_end("exit 0");
    // The first service object is gone with the block above, so this one takes the bus name
    // without a rival. Its admission of a new install is the point of the test: a marker still
    // held would be answered with 0.
    ServiceProcess next(kFast);
    JobClient again;
    EXPECT_EQ(again.call("install", {"e7", "/tmp/a.deb"}), 1);
    EXPECT_EQ(again.until_final().back().status, 0);
  }
}

// The job lasts three seconds so that it is still running when the last of the hundred calls is
// judged; otherwise a second caller could rightly be admitted.
TEST_F(JobService, AHundredCallersAtOnceAdmitOne) {
  test::write_front_end("sleep 3");
  ServiceProcess service(kFast);
  // Connected one after another (the daemon lets only so many connect at once), called at once.
  std::vector<std::unique_ptr<JobClient>> callers;
  for (int i = 0; i < 100; ++i) callers.push_back(std::make_unique<JobClient>());
  std::vector<std::future<int>> replies;
  std::atomic<bool> go{false};
  for (auto& caller : callers) {
    // launch::async gives each call a thread of its own; a deferred call would only run inside
    // get(), one after another. The threads spin on `go` so that the calls set off together. The
    // client is captured as a plain pointer: `callers` no longer changes and outlives the futures.
    replies.push_back(std::async(std::launch::async, [&go, c = caller.get()] {
      while (!go) std::this_thread::yield();
      return c->call("install", {"e7", "/tmp/a.deb"});
    }));
  }
  go = true;
  int admitted = 0;
  JobClient* starter = nullptr;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // get() blocks until that call is answered, so after the loop all hundred replies are in and
    // `admitted` is the full count.
    if (replies[i].get() == 1) {
      ++admitted;
      starter = callers[i].get();
    }
  }
  ASSERT_EQ(admitted, 1);
  const auto signals = starter->until_final();
  EXPECT_EQ(signals.back().status, 0);
  for (const auto& caller : callers) {
    // The refused callers listened during the whole job, so a signal meant for everyone would be
    // found in their lists.
    if (caller.get() == starter) continue;
    EXPECT_TRUE(caller->all().empty()) << "a signal to a refused caller";
  }
  JobClient next;
  EXPECT_EQ(next.call("install", {"e7", "/tmp/a.deb"}), 1) << "the kind stayed busy";
  next.until_final();
}

TEST_F(JobService, TheLauncherServesUntilTheBusIsLost) {
  const std::string launcher = (test::binary_dir() / "tools/velm-service/velm-service").string();
  // Without an argument the launcher must not serve: it ends by itself with status 2. The word
  // "job" below selects this service.
  EXPECT_EQ(process::run({launcher}).status, 2);
  process::SpawnOptions options;
  options.argv = {launcher, "job"};
  process::Child child(options);
  auto conn = dbus::Connection::open(dbus::Connection::system_bus_address());
  // Owning the bus name is the sign that the launcher is ready. Waits up to 250 times 20 ms, five
  // seconds.
  for (int i = 0; i < 250 && !conn->name_has_owner(VelmDbus::BUS_NAME); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(conn->name_has_owner(VelmDbus::BUS_NAME));
  // An empty status means that the process still runs: having taken the name, it stays to serve.
  EXPECT_EQ(child.try_wait(), std::nullopt);
  // The test's own connection is closed first, so that it is not in use when the bus goes away
  // under the launcher.
  conn.reset();
  bus_.reset();
  std::optional<int> status;
  // The assignment inside the condition ends the loop as soon as a status is there, and keeps it
  // for the check below.
  for (int i = 0; i < 250 && !(status = child.try_wait()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status, 1);
  // A launcher that did not notice the loss is killed here, so that it does not outlive the failed
  // test.
  if (!status) child.send_signal(SIGKILL);
}

// The signal that reports each method's job.
std::string member_of(const std::string& method) {
  return method == "remove"         ? "removeStatusChanged"
         : method == "buildBaseEnv" ? "buildStatusChanged"
                                    : "installStatusChanged";
}

// dbus-send's answer to one call as `user`: "1", "0" or the error name.
std::string send_as(const std::string& user, const std::string& method,
                    const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dbus-send",       "--system",
                                "--print-reply",   "--dest=org.orvet.velm",
                                "/org/orvet/velm", std::string("org.orvet.velm.") + method};
  for (const auto& a : args) argv.push_back("string:" + a);
  // Both branches yield a pair of exit status and output: root runs dbus-send directly, any other
  // user through run_as.
  const auto [status, out] = user == "root" ? [&] {
    auto r = process::run(argv);
    return std::pair<int, std::string>(r.status, r.output);
  }()
                                            : test::run_as(user, argv);
  // The reply is printed as "int32 1". The number starts six characters after the match, and one
  // character is enough as the answers are 0 and 1.
  if (const auto at = out.find("int32 "); status == 0 && at != std::string::npos) {
    return out.substr(at + 6, 1);
  }
  const auto at = out.find("Error ");
  // For "Error org.freedesktop.DBus.Error.AccessDenied: text" this cuts from behind "Error " up to
  // the colon, leaving the bare error name. Output with neither form is returned whole, so that a
  // failed comparison shows what dbus-send said.
  return at == std::string::npos ? out : out.substr(at + 6, out.find(':', at) - at - 6);
}

// Lets members of velmtest use every action under org.orvet.velm. without a password. For anyone
// else the function returns nothing, and polkit goes on to the action's own defaults. Tests write
// the rule before they start Polkitd, so that it applies from the first question on.
void write_group_rule() {
  fs::create_directories("/etc/polkit-1/rules.d");
  write_file(
      "/etc/polkit-1/rules.d/50-velm-test.rules",
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id.indexOf(\"org.orvet.velm.\") == 0 && subject.isInGroup(\"velmtest\"))\n"
      "    return polkit.Result.YES;\n"
      "});\n");
}

// Tries each method as root, as a group member and as an outsider, then the special cases: a
// caller that has left the bus, no polkit at all, and a user who tries to take the service's name.
TEST_F(JobService, WhoMayCall) {
  write_group_rule();
  test::Polkitd polkitd;
  test::write_front_end("exit 0");
  ServiceProcess service(kFast);
  const std::string denied = dbus::ERROR_ACCESS_DENIED;
  struct Row {
    const char* caller;
    const char* method;
    std::vector<std::string> args;
    std::string answer;
  };
  const Row rows[] = {
      {"root", "install", {"e7", "/tmp/a.deb"}, "1"},
      {"velmin", "install", {"e7", "/tmp/a.deb"}, "1"},
      {"velmin", "install_with_subsystem", {"e7", "/tmp/a.deb", ""}, "1"},
      {"velmin", "remove", {"vim"}, "1"},
      {"velmin", "buildBaseEnv", {"e7"}, "1"},
      {"velmout", "install", {"e7", "/tmp/a.deb"}, denied},
      {"velmout", "install_with_subsystem", {"e7", "/tmp/a.deb", ""}, denied},
      {"velmout", "remove", {"vim"}, denied},
      {"velmout", "buildBaseEnv", {"e7"}, denied},
      {"nobody", "install", {"e7", "/tmp/a.deb"}, denied},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.caller) + " " + row.method);
    const std::size_t log_at = test::log_size();
    // Sends and listens as the row's user, because job signals go to the caller alone and a client
    // run by root would not see them.
    const auto got = test::job_as(row.caller, member_of(row.method), row.method, row.args);
    EXPECT_EQ(got.answer, row.answer);
    if (row.answer == "1") {
      ASSERT_FALSE(got.signals.empty());
      EXPECT_EQ(got.signals.back().status, 0);
    }
    const std::string records = test::log_since(log_at);
    if (row.answer == denied) {
      const auto uid = process::run({"id", "-u", row.caller}).output;
      // id prints the uid with a newline, which is cut off before the comparison. The record must
      // name the method and the caller's uid, so that a refusal can be traced to a user.
      EXPECT_NE(records.find("WARNING - 拒绝调用 " + std::string(row.method) + "：调用者 uid " +
                             uid.substr(0, uid.find('\n'))),
                std::string::npos)
          << records;
    } else {
      EXPECT_EQ(records.find("WARNING"), std::string::npos) << records;
    }
  }

  // A caller gone once it has sent: refused, nothing runs. The service is held stopped until
  // the bus has let the caller go, so that it judges a caller gone for sure.
  files_reset(velm_command_typescript().c_str());
  const std::size_t log_at = test::log_size();
  EXPECT_TRUE(test::send_and_leave(
      service.pid(), "velmin",
      {"dbus-send", "--system", "--type=method_call", "--dest=org.orvet.velm", "/org/orvet/velm",
       "org.orvet.velm.install", "string:e7", "string:/tmp/a.deb"}));
  for (int i = 0; i < 100 && test::log_since(log_at).find("WARNING") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(test::log_since(log_at).find("WARNING - 拒绝调用 install"), std::string::npos);
  // The refusal is already logged at this point; the wait gives a job started in spite of it the
  // time to leave its typescript.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(velm_command_typescript()));

  // Without polkit only root passes.
  polkitd.stop();
  // The group rule is still on disk, but with nobody to ask, the service refuses velmin instead of
  // letting the call through. Root is admitted without polkit.
  EXPECT_EQ(send_as("velmin", "install", {"e7", "/tmp/a.deb"}), denied);
  JobClient client;
  EXPECT_EQ(client.call("install", {"e7", "/tmp/a.deb"}), 1);
  client.until_final();

  // No user owns the service's name.
  const auto [status, out] = test::run_as(
      "velmin", {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
                 "string:org.orvet.velm", "uint32:0"});
  // The bus's own policy turns the request down, so a user cannot pose as the service and collect
  // its calls.
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find(denied), std::string::npos) << out;
}

// A job's signals are its caller's: another local user listening on the bus, and a root client
// that merely listens, get neither the package path nor the error text, whatever the kind.
TEST_F(JobService, JobSignalsReachTheirCallerAlone) {
  write_group_rule();
  test::Polkitd polkitd;
  // The job fails on purpose: a failure's final signal carries an error text besides the name, and
  // neither may reach the others.
  test::write_front_end("echo 'secret failure' >&2; exit 3");
  ServiceProcess service(kFast);
  const struct {
    const char* method;
    std::vector<std::string> args;
    const char* secret;
  } rows[] = {
      {"install", {"e7", "/tmp/velmin-secret.deb"}, "velmin-secret"},
      {"install_with_subsystem", {"e7", "/tmp/velmin-secret2.deb", ""}, "velmin-secret2"},
      {"remove", {"velmin-secret3"}, "velmin-secret3"},
      {"buildBaseEnv", {"secretenv"}, "secretenv"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Both listeners are in place before the job is called, so that its first signal would be
    // heard too. The root client asks for the right signal and makes no call.
    test::BusListener other("velmout");
    JobClient root_listener(member_of(row.method));
    const auto got = test::job_as("velmin", member_of(row.method), row.method, row.args);
    ASSERT_EQ(got.answer, "1");
    ASSERT_FALSE(got.signals.empty());
    // The caller does receive the secret, which proves that the signals carried it; without this
    // the silence of the listeners would prove nothing. find is used because the name may be
    // quoted.
    EXPECT_NE(got.signals.back().name.find(row.secret), std::string::npos);
    EXPECT_LT(got.signals.back().status, 0);
    const std::string heard = other.heard();
    // Looks for the signal's name as well as the secret, so a signal that reached the listener
    // with other content would also be found.
    for (const std::string& text : {std::string(row.secret), member_of(row.method)}) {
      EXPECT_EQ(heard.find(text), std::string::npos) << text << " in\n" << heard;
    }
    EXPECT_TRUE(root_listener.all().empty()) << describe(root_listener.all());
  }
}

// A refused caller's request reaches no file: neither its package nor a marker is looked at.
TEST_F(JobService, ARefusalTouchesNoFile) {
  write_group_rule();
  test::Polkitd polkitd;
  test::write_front_end("exit 0");
  test::TempDir dir;
  const fs::path trace = dir / "trace";
  {
    // strace -f follows threads and child processes, and %file records the system calls that take
    // a file name. The block ends the service before the trace is read, so that strace has written
    // everything by then.
    ServiceProcess service(kFast, {"strace", "-f", "-e", "trace=%file", "-o", trace.string()});
    EXPECT_EQ(send_as("velmout", "install", {"e7", "/tmp/refused.deb"}), dbus::ERROR_ACCESS_DENIED);
    EXPECT_EQ(send_as("velmout", "remove", {"vim"}), dbus::ERROR_ACCESS_DENIED);
    JobClient client;
    EXPECT_EQ(client.call("install", {"e7", "/tmp/admitted.deb"}), 1);
    client.until_final();
  }
  const std::string calls = read_file(trace);
  EXPECT_EQ(calls.find("refused.deb"), std::string::npos);
  EXPECT_EQ(calls.find(VelmDbus::REMOVE_MARKER), std::string::npos);
  // The trace does see what an admitted request touches.
  EXPECT_NE(calls.find(VelmDbus::INSTALL_MARKER), std::string::npos);
  EXPECT_NE(calls.find("admitted.deb"), std::string::npos);
}

// Over 0.45 s with a period of 100 ms several heartbeats are due, so three signals, the final one
// included, is a cautious minimum. Unlike an install, a removal that succeeds ends with an empty
// text.
TEST_F(JobService, RemovalRoadFromHeartbeatsToSuccess) {
  test::write_front_end("sleep 0.45; exit 0");
  ServiceProcess service(kFast);
  const std::size_t idle = service.threads();
  const std::size_t log_at = test::log_size();
  JobClient client("removeStatusChanged");
  ASSERT_EQ(client.call("remove", {"vim"}), 1);
  const auto signals = client.until_final();
  SCOPED_TRACE(describe(signals));
  ASSERT_GE(signals.size(), 3u);
  for (std::size_t i = 0; i + 1 < signals.size(); ++i) {
    EXPECT_EQ(signals[i].name, "vim");
    EXPECT_EQ(signals[i].status, 1);
    EXPECT_EQ(signals[i].error_info, "");
  }
  EXPECT_EQ(signals.back().name, "vim");
  EXPECT_EQ(signals.back().status, 0);
  EXPECT_EQ(signals.back().error_info, "");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.all().size(), signals.size()) << "a signal after the final one";
  const auto messages = messages_through(log_at, "INFO - 卸载成功");
  // Every signal but the last is a heartbeat, and each heartbeat leaves one record.
  EXPECT_EQ(count_of(messages, "INFO - 卸载中，正在进行..."), signals.size() - 1);
  expect_in_order(messages,
                  {"INFO - 卸载中，正在进行...", "INFO - 卸载最终退出码: 0", "INFO - 卸载成功"});
  const std::string typescript = read_file(velm_command_typescript());
  EXPECT_NE(typescript.find("[COMMAND=\"DISPLAY=:0 velm -P vim\""), std::string::npos)
      << typescript;
  EXPECT_NE(typescript.find("[-P][vim]"), std::string::npos) << typescript;
  wait_idle(service, idle);
  // The kind is free again.
  JobClient again("removeStatusChanged");
  EXPECT_EQ(again.call("remove", {"vim"}), 1);
  EXPECT_EQ(again.until_final().back().status, 0);
}

// A removal reports -1 for every failure and gives the exit code only through its text and the
// log, where an install puts the negated code in the status.
TEST_F(JobService, RemovalFailuresEndMinusOne) {
  struct Row {
    const char* what;
    std::string front_end;
    int code;  // what the removal reports: -1 and this code's text
  };
  // The second row writes the very file an install would read, and the text must still be the
  // plain one for code 12. In the last row the shell kills itself with signal 9, which script
  // turns into 128 + 9 = 137.
  const Row rows[] = {
      {"a failing front end", "exit 3", 3},
      {"an error-message file is the install's, not ours",
       "printf '[\"libfoo\"]' > /etc/velm/error-message; exit 12", 12},
      {"killed", "kill -9 $$", 137},  // script ends with 128 + the signal
  };
  ServiceProcess service(kFast);
  fs::create_directories("/etc/velm");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::write_front_end(row.front_end);
    const std::size_t log_at = test::log_size();
    JobClient client("removeStatusChanged");
    ASSERT_EQ(client.call("remove", {"vim"}), 1);
    const auto signals = client.until_final();
    SCOPED_TRACE(describe(signals));
    const std::string message = VelmErrors::message_for(row.code);
    EXPECT_EQ(signals.back().name, "vim");
    EXPECT_EQ(signals.back().status, -1);
    EXPECT_EQ(signals.back().error_info, message);
    expect_in_order(
        messages_through(log_at, "ERROR - 卸载失败: " + message),
        {"INFO - 卸载最终退出码: " + std::to_string(row.code), "ERROR - 卸载失败: " + message});
  }
}

// The three million characters are a single line, some 45 times the 64 KiB a Linux pipe holds by
// default. If the job stopped reading, the writer would block, the front end would never exit and
// the final signal would not come.
TEST_F(JobService, ARemovalOfMuchOutputRunsToItsEnd) {
  // Far beyond what a pipe holds, with nothing read by the job but the drain.
  test::write_front_end("head -c 3000000 /dev/zero | tr '\\0' x; echo; exit 0");
  ServiceProcess service(kFast);
  JobClient client("removeStatusChanged");
  ASSERT_EQ(client.call("remove", {"vim"}), 1);
  const auto signals = client.until_final(60s);
  EXPECT_EQ(signals.back().status, 0) << describe(signals);
}

TEST_F(JobService, WithoutScriptARemovalSendsOneSignal) {
  ServiceProcess service(kFast);
  const std::size_t idle = service.threads();
  const std::size_t log_at = test::log_size();
  ASSERT_EQ(::rename("/usr/bin/script", "/usr/bin/script.away"), 0);
  JobClient client("removeStatusChanged");
  const int reply = client.call("remove", {"vim"});
  client.until_final(5s);
  std::this_thread::sleep_for(300ms);
  ::rename("/usr/bin/script.away", "/usr/bin/script");
  EXPECT_EQ(reply, 1);
  // Taken after the wait, so that the list also holds anything that came after the final signal.
  const auto signals = client.all();
  ASSERT_EQ(signals.size(), 1u) << describe(signals);
  EXPECT_EQ(signals[0].name, "vim");
  EXPECT_EQ(signals[0].status, -1);
  // rfind with position 0 asks whether the text starts with this prefix. What follows is the
  // reason for the failed start, which is compared with the log below and not with fixed words.
  EXPECT_EQ(signals[0].error_info.rfind("卸载进程启动失败: ", 0), 0u) << signals[0].error_info;
  const auto messages = messages_since(log_at);
  EXPECT_EQ(count_of(messages, "ERROR - " + signals[0].error_info), 1u);
  EXPECT_EQ(count_of(messages, "INFO - 卸载中，正在进行..."), 0u);
  wait_idle(service, idle);
  test::write_front_end("exit 0");
  JobClient again("removeStatusChanged");
  EXPECT_EQ(again.call("remove", {"vim"}), 1);
  EXPECT_EQ(again.until_final().back().status, 0);
}

// Only the second session is active, so its display must be chosen over the ":1" of the first. It
// has no colon and gets one, and its space makes quoting necessary: "a b" becomes DISPLAY=':a b'
// on the command line and arrives as the one value ":a b".
TEST_F(JobService, TheActiveSessionsDisplayReachesTheFrontEndWhole) {
  test::Login1StandIn login1(
      nlohmann::json{{"sessions",
                      {{{"id", "s1"}, {"active", false}, {"display", ":1"}},
                       {{"id", "s2"}, {"active", true}, {"display", "a b"}}}}});
  test::write_front_end("echo \"display=[$DISPLAY]\"");
  ServiceProcess service(kFast);
  JobClient client("removeStatusChanged");
  ASSERT_EQ(client.call("remove", {"vim"}), 1);
  EXPECT_EQ(client.until_final().back().status, 0);
  const std::string typescript = read_file(velm_command_typescript());
  EXPECT_NE(typescript.find("[COMMAND=\"DISPLAY=':a b' velm -P vim\""), std::string::npos)
      << typescript;
  EXPECT_NE(typescript.find("display=[:a b]"), std::string::npos) << typescript;
}

// The two front ends overlap: the removal fails after 0.4 s while the install goes on to 0.8 s.
// Both must be admitted, and neither name, status nor text may cross over to the other.
TEST_F(JobService, AnInstallAndARemovalAtOnceKeepTheirOwn) {
  test::write_front_end("case \"$1\" in -e) sleep 0.8; exit 0;; -P) sleep 0.4; exit 3;; esac");
  ServiceProcess service(kFast);
  JobClient installs;
  JobClient removals("removeStatusChanged");
  ASSERT_EQ(installs.call("install", {"e7", "/tmp/a.deb"}), 1);
  ASSERT_EQ(removals.call("remove", {"vim"}), 1);
  const auto removed = removals.until_final();
  const auto installed = installs.until_final();
  SCOPED_TRACE(describe(removed) + " | " + describe(installed));
  for (const auto& s : removed) EXPECT_EQ(s.name, "vim");
  for (const auto& s : installed) EXPECT_EQ(s.name, "/tmp/a.deb");
  EXPECT_EQ(removed.back().status, -1);
  EXPECT_EQ(removed.back().error_info, VelmErrors::message_for(3));
  EXPECT_EQ(installed.back().status, 0);
  // Two signals each means at least one heartbeat besides the final signal, so both jobs kept
  // their own beat while running side by side.
  EXPECT_GE(removed.size(), 2u);
  EXPECT_GE(installed.size(), 2u);
}

// A build's front end: prints the lines it is given, then ends as `end` says. The real velm -b
// runs in velm_dbus_build_test; this one gives line endings and timings a real bootstrap does not
// give on demand.
void write_build_front_end(const std::string& lines, const std::string& end) {
  // `lines` becomes the format of printf inside single quotes: backslash sequences are expanded
  // there, a percent sign would be read as a conversion, and a single quote would end the word.
  test::write_front_end("printf '" + lines + "'; " + end);
}

// Runs a success, a failure and a kill through one service. A killed build is reported as -9, not
// as the 137 of a removal, because no script stands between the service and the front end here.
TEST_F(JobService, BuildRoadEndsAsItsFrontEnd) {
  struct Row {
    const char* what;
    std::string end;
    int code;
  };
  const Row rows[] = {
      {"success below 100", "sleep 0.3; exit 0", 0},
      {"a failure", "sleep 0.3; exit 2", 2},
      {"killed", "sleep 0.3; kill -9 $$", -9},
  };
  ServiceProcess service(kFast);
  const std::size_t idle = service.threads();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Four lines with three kinds of ending: LF, CR LF and a lone CR. The checks below expect each
    // to be logged with a single LF.
    write_build_front_end("I: Retrieving InRelease\\nI: Extracting base-files\\r\\nI: x\\rI: y\\n",
                          row.end);
    const std::size_t log_at = test::log_size();
    JobClient client("buildStatusChanged");
    ASSERT_EQ(client.call("buildBaseEnv", {"e7"}), 1);
    const auto signals = client.until_final();
    SCOPED_TRACE(describe(signals));
    ASSERT_GE(signals.size(), 2u);
    EXPECT_EQ(signals.front().progress, 0) << "the first heartbeat";
    for (const auto& s : signals) EXPECT_EQ(s.name, "e7");
    const auto& last = signals.back();
    // The record that closes the job differs: a success ends with the reset of the build state,
    // while a failure logs its error after the reset. Taking the reset as the end in both cases
    // would cut off the error record.
    const std::string end_text = row.code == 0 ? "INFO - Resetting build state."
                                               : "ERROR - Build failed with exit code " +
                                                     std::to_string(row.code) + ": " +
                                                     VelmErrors::message_for(row.code);
    const auto messages = messages_through(log_at, end_text);
    EXPECT_EQ(count_of(messages, "INFO - Build process started: ['velm', '-b', 'e7']"), 1u);
    expect_in_order(messages,
                    {"INFO - monitor Build process output started: ['velm', '-b', 'e7']",
                     "INFO - monitor Build process completion started: ['velm', '-b', 'e7']"});
    EXPECT_EQ(count_of(messages, "INFO - Build output: I: Extracting base-files\n"), 1u);
    EXPECT_EQ(count_of(messages, "INFO - Build output: I: x\n"), 1u) << "a lone CR ends a line";
    const std::string exited = "INFO - Build process exited with code " + std::to_string(row.code);
    if (row.code == 0) {
      EXPECT_EQ(last.progress, 100);
      EXPECT_EQ(last.status, 0);
      EXPECT_EQ(last.error_info, "");
      expect_in_order(messages, {exited, "INFO - Build completed successfully.",
                                 "INFO - Resetting build state."});
    } else {
      const std::string message = VelmErrors::message_for(row.code);
      // A failed build keeps the progress its output had brought it to, while a successful one is
      // set to 100 although no line said so.
      EXPECT_EQ(last.progress, 45) << "the progress reached";
      // As with a removal, the status is -1 whatever the code; the code itself is found only in
      // the log.
      EXPECT_EQ(last.status, -1);
      EXPECT_EQ(last.error_info, message);
      expect_in_order(messages, {exited, "INFO - Resetting build state.",
                                 "ERROR - Build failed with exit code " + std::to_string(row.code) +
                                     ": " + message});
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.all().size(), signals.size()) << "a signal after the final one";
    wait_idle(service, idle);
  }
}

// Here the missing program is the front end itself, which a build starts directly, so the start
// fails at once and the caller, already answered 1, gets one signal.
TEST_F(JobService, WithoutAFrontEndABuildSendsOneSignal) {
  std::error_code ec;
  fs::remove("/usr/bin/velm", ec);
  ServiceProcess service(kFast);
  const std::size_t idle = service.threads();
  const std::size_t log_at = test::log_size();
  JobClient client("buildStatusChanged");
  ASSERT_EQ(client.call("buildBaseEnv", {"e7"}), 1);
  client.until_final(5s);
  std::this_thread::sleep_for(300ms);
  const auto signals = client.all();
  ASSERT_EQ(signals.size(), 1u) << describe(signals);
  EXPECT_EQ(signals[0].name, "e7");
  EXPECT_EQ(signals[0].progress, 0);
  EXPECT_EQ(signals[0].status, -1);
  const std::string prefix = "Build process start failed: ";
  // An ASSERT, because the substr below cuts the prefix off and would throw on a text shorter than
  // it.
  ASSERT_EQ(signals[0].error_info.rfind(prefix, 0), 0u) << signals[0].error_info;
  // Log and signal give the same reason behind different openings: "Process start failed: " in the
  // log, "Build process start failed: " in the signal.
  EXPECT_EQ(count_of(messages_since(log_at), "ERROR - Process start failed: " +
                                                 signals[0].error_info.substr(prefix.size())),
            1u);
  wait_idle(service, idle);
  test::write_front_end("exit 0");
  JobClient again("buildStatusChanged");
  EXPECT_EQ(again.call("buildBaseEnv", {"e7"}), 1);
  EXPECT_EQ(again.until_final().back().status, 0);
}

TEST_F(JobService, BuildOutputWithLongLinesAndBadBytes) {
  // One line of 200 KiB comes in pieces of 64 KiB; a byte that is no UTF-8 becomes U+FFFD.
  test::write_front_end(
      "head -c 204800 /dev/zero | tr '\\0' y; printf '\\nbad \\377 byte\\n'; sleep 0.3");
  ServiceProcess service(kFast);
  const std::size_t log_at = test::log_size();
  JobClient client("buildStatusChanged");
  ASSERT_EQ(client.call("buildBaseEnv", {"e7"}), 1);
  EXPECT_EQ(client.until_final().back().status, 0);
  const auto messages = messages_through(log_at, "INFO - Resetting build state.");
  std::size_t pieces = 0;
  for (const auto& m : messages) {
    if (m.rfind("INFO - Build output: yyy", 0) == 0) {
      ++pieces;
      // The limit applies to the line's own bytes; the record adds its opening words and the
      // newline, which are allowed for here.
      EXPECT_LE(m.size(), std::string("INFO - Build output: \n").size() + VelmDbus::LINE_LIMIT);
    }
  }
  // 200 KiB are 204800 bytes: three full pieces of 65536 make 196608, and the remaining 8192 are
  // the fourth.
  EXPECT_EQ(pieces, 4u);
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8; EF BF BD is U+FFFD encoded. The text
  // on both sides of the bad byte must come through unchanged.
  EXPECT_EQ(count_of(messages, "INFO - Build output: bad \xEF\xBF\xBD byte\n"), 1u);
}

}  // namespace
}  // namespace velm
