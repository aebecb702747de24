// The job service's build with the real velm -b as its front end: a failing bootstrap (a
// mirror that answers 404), a front end killed while it waits on a silent mirror, and a real
// build of Debian 11 from the Debian archive (minutes; skipped when the archive does not answer).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bus/velmdbus/velm_dbus.h"
#include "common/errors/errors.h"
#include "common/utils/path_manager.h"
#include "job_service_fixture.h"
#include "support/mirror.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::count_of;
using test::describe;
using test::expect_in_order;
using test::JobClient;
using test::JobSignal;
using test::messages_through;
using test::Mirror;
using test::read_file;
using test::ServiceProcess;
using test::sh;
using test::write_file;
namespace fs = std::filesystem;

// The file name is the environment name that the builds below request.
const fs::path kParams = "/etc/velm/base/e7u1";
const std::string kArchive = "http://deb.debian.org/debian";

// debootstrap refuses an empty --include=, so the list names a package minbase has anyway.
void write_params(const std::string& mirror) {
  // The mirror is pasted into the JSON as it stands, so it must not contain quotes or backslashes.
  write_file(kParams, R"({"BUILD_SUITE": "bullseye", "MIRRORS": ")" + mirror + R"(",
      "COMPONENTS": ["main"], "INCLUDES": ["apt"], "EXTRA_MIRRORS": [], "EXTRA_INCLUDES": [],
      "KEYRING": "/usr/share/keyrings/debian-archive-keyring.gpg"})");
}

// The service's child once it runs the real velm (the front end at /usr/bin/velm execs it).
pid_t front_end_of(pid_t service) {
  for (int i = 0; i < 500; ++i) {
    // The kernel lists children under the thread that forked them, so each of the service's
    // threads is searched, not just the main one.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(service) + "/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) {
        std::error_code ec;
        // Until the script reaches its exec, the link points to the shell, and the child is passed
        // over and looked at again in the next round. A child that has gone sets the error code
        // and yields an empty path, which does not match.
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(VELM_BIN)) {
          return pid;
        }
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Installs the service files, library and front end once for the suite, and gives each test a new
// system bus and no leftovers. A test writes the parameters, starts a ServiceProcess, stores its
// thread count in idle_ and then calls build(), which sets the log offset that messages() and
// expect_failure() read from.
class RealFrontEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first: the steps below write under /usr, /etc and /opt and mount over /data.
    ASSERT_TRUE(test::in_sandbox());
    test::install_service_files();
    test::OvconfFixture::install_library();
    const std::string install =
        "cmake --install '" + test::binary_dir().string() + "' --component ";
    // The prefix applies to the second install only; the payloads go to the build's configured
    // prefix.
    ASSERT_EQ(sh(install + "velm-payloads && " + install + "tini --prefix /usr").first, 0);
    fs::create_directories("/data");
    ASSERT_EQ(sh("mount -t tmpfs -o size=20G velm-data /data").first, 0);
    fs::create_directories("/opt/velm-applications/config");
    // With this save path the root of e7u1 is /data/velm-e7u1, which SetUp removes and the real
    // build expects to find registered.
    write_file("/etc/velm/velm.json", R"({"save-path": "/data/"})");
    test::use_real_front_end(VELM_BIN);
  }
  void SetUp() override {
    std::error_code ec;
    // The real build compares release.json as a whole, so an entry left by an earlier test would
    // break it.
    for (const char* p : {VelmDbus::BUILD_MARKER, "/var/log/velm/velm-build.log",
                          "/opt/velm-applications/config/release.json"}) {
      fs::remove(p, ec);
    }
    // Keeps rm from descending into file systems still mounted inside a root that an interrupted
    // build left.
    sh("rm -rf --one-file-system /data/velm-e7u1");
    test::PrivateBusOptions options;
    options.system = true;
    bus_ = std::make_unique<test::PrivateBus>(options);
  }
  // The service is local to the test body, so it is gone before its bus is taken down.
  void TearDown() override { bus_.reset(); }

  // One build of e7u1 over the bus, call to final signal; checks what every ending shares.
  std::vector<JobSignal> build(ServiceProcess& service, const std::function<void()>& meanwhile,
                               std::chrono::seconds limit) {
    // Taken before the call, so the job's very first records lie past the offset.
    log_at_ = test::log_size();
    // Subscribed before the call as well, or the heartbeat with progress 0 could be missed.
    JobClient client("buildStatusChanged");
    EXPECT_EQ(client.call("buildBaseEnv", {"e7u1"}), 1);
    // Runs on the test's thread once the job is admitted; signals arriving meanwhile collect in
    // the client.
    if (meanwhile) meanwhile();
    const auto signals = client.until_final(limit);
    if (signals.empty()) {
      ADD_FAILURE() << "no signal";
      return signals;
    }
    EXPECT_EQ(signals.front().progress, 0) << "the first heartbeat";
    for (const auto& s : signals) EXPECT_EQ(s.name, "e7u1");
    // Leaves time for a stray heartbeat. If five signals led up to the final one and a sixth came
    // late, all() would hold six and the sizes would differ.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.all().size(), signals.size()) << "a signal after the final one";
    test::wait_idle(service, idle_);
    return signals;
  }

  std::vector<std::string> messages(const std::string& last) {
    // `last` should be the final record the job writes; otherwise the checks could run on a log
    // that is still growing.
    auto out = messages_through(log_at_, last);
    EXPECT_EQ(count_of(out, "INFO - Build process started: ['velm', '-b', 'e7u1']"), 1u);
    expect_in_order(out, {"INFO - monitor Build process output started: ['velm', '-b', 'e7u1']",
                          "INFO - monitor Build process completion started: ['velm', '-b', "
                          "'e7u1']"});
    return out;
  }

  // Checks a failed job from both sides, the last signal and the log. For -9 the record waited for
  // starts with "ERROR - Build failed with exit code -9: ", followed by the message for that code.
  void expect_failure(const std::vector<JobSignal>& signals, int code) {
    SCOPED_TRACE(describe(signals));
    const std::string message = VelmErrors::message_for(code);
    const std::string failed =
        "ERROR - Build failed with exit code " + std::to_string(code) + ": " + message;
    const auto out = messages(failed);
    // Stops here when there are no signals, as back() on an empty vector is undefined.
    ASSERT_FALSE(signals.empty());
    EXPECT_EQ(signals.back().status, -1);
    EXPECT_EQ(signals.back().error_info, message);
    EXPECT_LT(signals.back().progress, 100);
    // The failure record comes after the state reset, which is why it is the one waited for above.
    expect_in_order(out, {"INFO - Build process exited with code " + std::to_string(code),
                          "INFO - Resetting build state.", failed});
    EXPECT_EQ(count_of(out, "INFO - Build completed successfully."), 0u);
    // Passes both when the file is absent and when it exists without naming this root.
    EXPECT_FALSE(fs::exists(PathManager::RELEASE_JSON) &&
                 read_file(PathManager::RELEASE_JSON).find("e7u1") != std::string::npos)
        << "a failed build registered its root";
  }

  std::unique_ptr<test::PrivateBus> bus_;
  std::size_t log_at_ = 0;
  // The service's thread count at rest. A test sets it after starting the service and before
  // build(), which waits for the count to return to it.
  std::size_t idle_ = 0;
};

TEST_F(RealFrontEnd, AFailingBootstrapEndsTheJobWithItsCode) {
  Mirror mirror("status 404");  // the probe passes, debootstrap finds no Release file
  write_params(mirror.url());
  ServiceProcess service(1000);
  idle_ = service.threads();
  const auto signals = build(service, nullptr, 300s);
  expect_failure(signals, VelmErrors::BUILD_INSTALL_ERROR.code);
  // debootstrap's own lines came through and started the first phase.
  const auto out = test::messages_since(log_at_);
  EXPECT_EQ(count_of(out, "INFO - !!! Phase 1 trigger matched !!!"), 1u);
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& m) {
    // The service wraps the front end's log line in its own record, so the inner " - INFO - " is
    // searched for inside the message; rfind at position 0 tests the prefix.
    return m.rfind("INFO - Build output: ", 0) == 0 &&
           m.find(" - INFO - E: Failed getting release file") != std::string::npos;
  }));
}

TEST_F(RealFrontEnd, AKilledFrontEndEndsTheJobMinusItsSignal) {
  Mirror mirror("silent");  // velm -b waits on its probe, 5 s
  write_params(mirror.url());
  ServiceProcess service(1000);
  idle_ = service.threads();
  const auto signals = build(
      service,
      [&] {
        const pid_t velm = front_end_of(service.pid());
        // A fatal assertion returns from the lambda, so kill never receives -1, which would signal
        // every process it may reach.
        ASSERT_GT(velm, 0) << "no velm under the service";
        ::kill(velm, SIGKILL);
      },
      60s);
  // SIGKILL is signal 9, so the job ends with code -9.
  expect_failure(signals, -9);
}

TEST_F(RealFrontEnd, ARealBuildRunsThroughThePhasesToOneHundred) {
  // urlopen raises on an HTTP error or a timeout, which makes python exit non-zero; the test then
  // skips before it starts a service.
  if (sh("/usr/bin/python3 -c 'import urllib.request; urllib.request.urlopen(\"" + kArchive +
         "/dists/bullseye/Release\", timeout=20)'")
          .first != 0) {
    GTEST_SKIP() << "deb.debian.org does not answer";
  }
  write_params(kArchive);
  ServiceProcess service(1000);
  idle_ = service.threads();
  const auto signals = build(service, nullptr, 2400s);
  SCOPED_TRACE(describe(signals));
  ASSERT_FALSE(signals.empty());
  const auto& last = signals.back();
  EXPECT_EQ(last.progress, 100);
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.error_info, "");
  // Each phase's start is one signal at its band's start.
  for (int start : {45, 50, 95}) {
    EXPECT_TRUE(std::any_of(signals.begin(), signals.end(),
                            [start](const JobSignal& s) { return s.progress == start; }))
        << "no signal at " << start;
  }
  // On success the reset is the last of the records checked, whereas a failed job still logs its
  // error after it.
  const auto out = messages("INFO - Resetting build state.");
  for (int phase = 1; phase <= 4; ++phase) {
    EXPECT_GE(count_of(out, "INFO - Build phase " + std::to_string(phase) + " started"), 2u)
        << phase;
  }
  // The front end's output is its log's console lines.
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](const std::string& m) {
                            // The newline in the pattern comes from messages_since joining
                            // continuation lines, so this text must end its line and have another
                            // below it in the same record.
                            return m.rfind("INFO - Build output: ", 0) == 0 &&
                                   m.find(" - INFO - I: Base system installed successfully.\n") !=
                                       std::string::npos;
                          }),
            1);
  expect_in_order(out, {"INFO - Build process exited with code 0",
                        "INFO - Build completed successfully.", "INFO - Resetting build state."});
  // An exact match, so this build's root must be the only one registered.
  EXPECT_EQ(read_file(PathManager::RELEASE_JSON), "{\n    \"e7u1\": \"/data/velm-e7u1\"\n}");
  EXPECT_FALSE(fs::exists(VelmDbus::BUILD_MARKER));
}

}  // namespace
}  // namespace velm
