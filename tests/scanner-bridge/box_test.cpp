// The bridge with two executors: the host executor of the "test" backend (one device, from its
// private test.conf) and vodo-app-box, a launcher that runs vodo-app in a user and mount
// namespace of its own whose SANE library serves three test devices and lists vodo too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <regex>
#include <thread>

#include "bridge_peer.h"
#include "frontend.h"
#include "sane_fixture.h"
#include "support/support.h"

namespace bridge_test {

Account g_user;
const Account& bridgeUser() { return g_user; }

namespace {

using velm::test::read_file;
using velm::test::write_file;

const char* const kFrontEndDir = "/tmp/box-frontend";  // dll.conf: vodo
const char* const kBothDir = "/tmp/box-both";          // dll.conf: test, vodo
const char* const kDirectDir = "/tmp/box-direct";      // dll.conf: test
const char* const kLaunchers = "/opt/vodo-box";

std::string vodoConf(const std::string& extra = {}) {
  return std::string("[General]\nappSearchPath=") + kLaunchers +
         "\nopenSourceBackends=test\nstartAppTimeout=30000\nscanResponseTimeout=20000\n" + extra;
}

Outcome runAs(const std::string& command, const std::string& configDir,
              const std::vector<std::string>& env = {}) {
  return runFrontEnd(g_user, command, configDir, env);
}

std::string deviceLines(const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& name : names) {
    lines += "device `" + name + "' is a Noname frontend-tester virtual device\n";
  }
  return lines;
}

class BoxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(velm::test::in_sandbox());
    installBridge();
    g_user = ensureUser("scan-user", "/home/scan-user");
    write_file("/etc/sane.d/vodo/vodo.conf", vodoConf());
    write_file("/etc/sane.d/test.conf", testConf());
    // The launcher as a driver environment's would be: root's, in a directory only root writes.
    mkdir(kLaunchers, 0755);
    const std::string launcher = std::string(kLaunchers) + "/vodo-app-box";
    write_file(launcher, read_file(BOX_LAUNCHER));
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    // The host executor's private copy, seeded before its first start: one device.
    const std::string privateDir = g_user.home + "/.config/vodo-apptest";
    write_file(privateDir + "/test.conf", testConf({{"number_of_devices", "1"}}));
    velm::test::sh("chown -R " + g_user.name + ": " + g_user.home + "/.config");
    write_file(std::string(kFrontEndDir) + "/dll.conf", "vodo\n");
    write_file(std::string(kBothDir) + "/dll.conf", "test\nvodo\n");
    write_file(std::string(kBothDir) + "/test.conf", testConf());
    write_file(std::string(kDirectDir) + "/dll.conf", "test\n");
    write_file(std::string(kDirectDir) + "/test.conf", testConf({{"number_of_devices", "3"}}));
  }
};

TEST(Box, ListsBothExecutorsDevicesAndDropsTheBoxsRepeat) {
  clearBridgeLog(g_user);
  const Outcome r = runAs("scanimage -L", kFrontEndDir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, deviceLines({"vodo::test:0", "vodo:box:test:1", "vodo:box:test:2"}));
  EXPECT_NE(bridgeLog(g_user).find("[INFO] filter repeat: vodo-app-box "
                                   "test:0|$|Noname|$|frontend-tester|$|virtual device"),
            std::string::npos);

  // Without the repeat filter the box's test:0 is listed too, and opening it reaches the box.
  write_file("/etc/sane.d/vodo/vodo.conf", vodoConf("filterRepeatDevice=false\n"));
  const Outcome all = runAs("scanimage -L", kFrontEndDir);
  EXPECT_EQ(all.out,
            deviceLines({"vodo::test:0", "vodo:box:test:0", "vodo:box:test:1", "vodo:box:test:2"}));
  clearBridgeLog(g_user);
  const Outcome opened =
      runAs("scanimage -d vodo:box:test:0 -n", kFrontEndDir, {"VODO_LOG_LEVEL=1"});
  write_file("/etc/sane.d/vodo/vodo.conf", vodoConf());
  EXPECT_EQ(opened.status, 0) << opened.err;
  const std::string log = bridgeLog(g_user);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(
               R"(\[vodo-app-box\]\[\d+\]\[DEBUG\] get data\(\d+\) ,keynum:4 funcname:vodo_open)")))
      << log;
  EXPECT_FALSE(std::regex_search(
      log, std::regex(R"(\[test\]\[\d+\]\[DEBUG\] get data\(\d+\) ,keynum:4 funcname:vodo_open)")));
}

TEST(Box, AFrontEndServingTestItselfSeesNoBridgedTestDevice) {
  clearBridgeLog(g_user);
  const Outcome r = runAs("scanimage -L", kBothDir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, deviceLines({"test:0", "test:1"}));
  const std::string log = bridgeLog(g_user);
  EXPECT_NE(log.find("[INFO] filter local: test test:0|$|"), std::string::npos);
  for (const char* device : {"test:1", "test:2"}) {
    EXPECT_NE(log.find(std::string("[INFO] filter local: vodo-app-box ") + device + "|$|"),
              std::string::npos)
        << device;
  }
}

TEST(Box, ScansThroughTheBoxEqualDirectScans) {
  const char* const rows[] = {
      "--mode Color --test-picture 'Color pattern' --resolution 150 -x 40 -y 30",
      "--depth 16 --test-picture Grid --resolution 100 -x 30 -y 30 --buffer-size=1",
  };
  for (const char* args : rows) {
    SCOPED_TRACE(args);
    const Outcome want = runAs(std::string("scanimage -d test:1 --format=pnm ") + args, kDirectDir);
    const Outcome got =
        runAs(std::string("scanimage -d vodo:box:test:1 --format=pnm ") + args, kFrontEndDir);
    EXPECT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(got.status, 0) << scanimageLines(got.err);
    EXPECT_GT(want.out.size(), 1000u);
    EXPECT_TRUE(got.out == want.out) << got.out.size() << " vs " << want.out.size();
  }
}

TEST(Box, TheBackendThatTheBoxsLibraryLoadsStaysIdle) {
  clearBridgeLog(g_user);
  const std::string marker = "VODO_BOX_MARK=" + nowMs();
  const std::string release = "/tmp/box-hold-release";
  unlink(release.c_str());
  // The front end lets go of its executors however the test ends.
  struct Release {
    std::string path;
    ~Release() { write_file(path, ""); }
  } releaseAtEnd{release};
  const pid_t frontEnd = startFrontEnd(g_user, std::string(FRONTEND_PROBE) + " --hold " + release,
                                       kFrontEndDir, {"VODO_LOG_LEVEL=1", marker}, "/tmp/box-hold");
  const auto listed = [] {
    return access("/tmp/box-hold.out", F_OK) == 0 ? read_file("/tmp/box-hold.out") : "";
  };
  // The box's library has loaded vodo once the device list is through.
  for (int waited = 0; listed().empty() && waited < kPatienceMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listed(), "devices 3\n");
  // Two executors and no third one started from inside the box; the box's runs in a user
  // namespace of its own. Judged while the front end holds them: they end with it.
  const std::vector<pid_t> executors = executorsWith(marker);
  const std::string ours = velm::test::sh("readlink /proc/self/ns/user").second;
  int boxed = 0, ownNamespace = 0;
  for (pid_t pid : executors) {
    const std::string theirs =
        velm::test::sh("readlink /proc/" + std::to_string(pid) + "/ns/user").second;
    boxed += !theirs.empty() && theirs != ours;
    ownNamespace += theirs == ours;
  }
  write_file(release, "");
  EXPECT_EQ(waitExit(frontEnd, kPatienceMs), 0);
  ASSERT_EQ(executors.size(), 2u);
  EXPECT_EQ(boxed, 1);
  EXPECT_EQ(ownNamespace, 1);
  const std::string log = bridgeLog(g_user);
  std::smatch box;
  ASSERT_TRUE(std::regex_search(log, box, std::regex(R"(\[vodo-app-box\]\[(\d+)\])")));
  EXPECT_NE(log.find("[vodo-app][" + box[1].str() + "][DEBUG] vodo-app is not need run vodo"),
            std::string::npos)
      << log;
  size_t starts = 0;
  for (size_t at = 0; (at = log.find("==========VODO===========", at)) != std::string::npos; ++at) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
}

}  // namespace
}  // namespace bridge_test

int main(int argc, char** argv) {
  bridge_test::leaveChroot();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new bridge_test::BoxEnvironment);
  return RUN_ALL_TESTS();
}
