// The backend "vodo" loaded by Debian's libsane: scanimage and a small front end of ours, as a
// real user in the sandbox, with the host executor serving the SANE "test" backend. Every scan
// through the bridge is compared with the same scan made directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "bridge_peer.h"
#include "frontend.h"
#include "sane_fixture.h"
#include "scanner-bridge/common/read_slots.h"
#include "support/support.h"

namespace bridge_test {

Account g_user;
const Account& bridgeUser() { return g_user; }

namespace {

using velm::test::read_file;
using velm::test::sh;
using velm::test::write_file;

const char* const kFrontEndDir = "/tmp/frontend-sane";  // dll.conf: vodo
const char* const kDirectDir = "/tmp/direct-sane";      // dll.conf: test
const char* const kOut = "/tmp/bridge-out";

Outcome runAs(const std::string& command, const std::string& configDir,
              const std::vector<std::string>& env = {}) {
  return runFrontEnd(g_user, command, configDir, env);
}

Outcome bridged(const std::string& args) {
  return runAs("scanimage -d vodo::test:0 " + args, kFrontEndDir);
}
Outcome direct(const std::string& args) { return runAs("scanimage -d test:0 " + args, kDirectDir); }

// The direct reference of a failing read. Its cancel now and then ends the test backend's own
// reader with SIGPIPE inside scanimage ("received signal 13"): that run is SANE's, not the
// bridge's, and is made again.
Outcome directFailingRead(const std::string& args) {
  Outcome outcome = direct(args);
  for (int again = 0; again < 3 && outcome.err.find("received signal 13") != std::string::npos;
       ++again) {
    outcome = direct(args);
  }
  return outcome;
}

std::string logText() { return bridgeLog(g_user); }

class BridgeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(velm::test::in_sandbox());
    installBridge();
    g_user = ensureUser("scan-user", "/home/scan-user");
    write_file("/etc/sane.d/vodo/vodo.conf",
               "[General]\nopenSourceBackends=test\nstartAppTimeout=30000\n"
               "scanResponseTimeout=20000\n");
    const std::string conf = testConf();
    write_file("/etc/sane.d/test.conf", conf);
    write_file(std::string(kFrontEndDir) + "/dll.conf", "vodo\n");
    write_file(std::string(kDirectDir) + "/dll.conf", "test\n");
    write_file(std::string(kDirectDir) + "/test.conf", conf);
    mkdir(kOut, 0777);
    chmod(kOut, 0777);
  }
};

TEST(Backend, ListsTheExecutorsDevicesUnderExposedNames) {
  const Outcome r = runAs("scanimage -L", kFrontEndDir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "device `vodo::test:0' is a Noname frontend-tester virtual device\n"
            "device `vodo::test:1' is a Noname frontend-tester virtual device\n");
  // With the front end serving test itself, the bridged test devices are hidden.
  write_file("/tmp/both-sane/dll.conf", "test\nvodo\n");
  write_file("/tmp/both-sane/test.conf", read_file("/etc/sane.d/test.conf"));
  const Outcome both = runAs("scanimage -L", "/tmp/both-sane");
  EXPECT_EQ(both.out,
            "device `test:0' is a Noname frontend-tester virtual device\n"
            "device `test:1' is a Noname frontend-tester virtual device\n");
  EXPECT_NE(logText().find("[INFO] filter local: test test:0|$|Noname|$|frontend-tester"),
            std::string::npos);
}

TEST(Backend, ScansEqualDirectScansByteForByte) {
  const struct {
    const char* what;
    std::string args;
  } rows[] = {
      {"colour pattern at 300 dpi",
       "--mode Color --test-picture 'Color pattern' --resolution 300 -x 25 -y 20"},
      {"grid in 16-bit gray", "--depth 16 --test-picture Grid --resolution 100 -x 40 -y 30"},
      {"hand-scanner", "--hand-scanner=yes --test-picture Grid --resolution 50"},
      {"three-pass, active only after the mode changed",
       "--mode Color --three-pass=yes --test-picture 'Color pattern' --resolution 100 -x 20 -y 20"},
      {"buffer size 1", "--buffer-size=1 --test-picture Grid --resolution 100 -x 20 -y 20"},
      {"buffer size 1024", "--buffer-size=1024 --mode Color --test-picture Grid --resolution 150"},
      {"read limit 1",
       "--read-limit=yes --read-limit-size 1 --test-picture Grid --resolution 50 "
       "-x 5 -y 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome want = direct(row.args + " --format=pnm");
    const Outcome got = bridged(row.args + " --format=pnm");
    EXPECT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_GT(want.out.size(), 100u);
    EXPECT_TRUE(got.out == want.out) << got.out.size() << " vs " << want.out.size() << "\n"
                                     << scanimageLines(got.err);
  }
}

TEST(Backend, AdfBatchEndsWithNoDocumentsAsDirect) {
  const std::string args =
      "--source 'Automatic Document Feeder' --test-picture Grid --resolution 50 -x 10 -y 10 "
      "--format=pnm --batch=";
  const Outcome want = direct(args + kOut + "/direct-%d.pnm");
  const Outcome got = bridged(args + kOut + "/bridge-%d.pnm");
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(scanimageLines(got.err), scanimageLines(want.err));
  int pages = 0;
  for (int i = 1; std::ifstream(std::string(kOut) + "/direct-" + std::to_string(i) + ".pnm");
       ++i, ++pages) {
    EXPECT_EQ(read_file(std::string(kOut) + "/bridge-" + std::to_string(i) + ".pnm"),
              read_file(std::string(kOut) + "/direct-" + std::to_string(i) + ".pnm"));
  }
  EXPECT_EQ(pages, 10);
  EXPECT_FALSE(std::ifstream(std::string(kOut) + "/bridge-11.pnm"));
}

TEST(Backend, ReadStatusesReachTheFrontEndAsDirect) {
  for (const char* status : {"SANE_STATUS_JAMMED", "SANE_STATUS_NO_DOCS", "SANE_STATUS_IO_ERROR"}) {
    SCOPED_TRACE(status);
    const std::string args =
        std::string("--read-return-value ") + status + " --resolution 50 --format=pnm";
    const Outcome want = directFailingRead(args);
    const Outcome got = bridged(args);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(scanimageLines(got.err), scanimageLines(want.err));
    EXPECT_NE(want.status, 0);
  }
}

TEST(Backend, OptionListingEqualsDirectButForTheName) {
  const Outcome want = direct("-A --enable-test-options=yes");
  const Outcome got = bridged("-A --enable-test-options=yes");
  EXPECT_EQ(got.status, 0) << got.err;
  const std::string renamed = std::regex_replace(got.out, std::regex("`vodo::test:0'"), "`test:0'");
  EXPECT_EQ(renamed, want.out);
  EXPECT_GT(want.out.size(), 2000u);
}

TEST(Backend, SetsValuesOfEveryTypeAsDirect) {
  const std::string args =
      "--enable-test-options=yes --bool-soft-select-soft-detect=yes --int 17 "
      "--fixed 2.5 --string 'a bridged value' "
      "--string-constraint-string-list 'Second entry' --int-constraint-word-list 256 -A";
  const Outcome want = direct(args);
  const Outcome got = bridged(args);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(std::regex_replace(got.out, std::regex("`vodo::test:0'"), "`test:0'"), want.out);
  EXPECT_NE(want.out.find("[a bridged value]"), std::string::npos);
}

TEST(Backend, AFrontEndOfOursAgainstTheLibrary) {
  auto parse = [](const std::string& out) {
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      values[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    return values;
  };
  sh("truncate -s0 " + g_user.home + "/.log/orvet-sane-virtual-backend.log");
  const Outcome got =
      runAs(std::string(FRONTEND_PROBE) + " vodo::test:0", kFrontEndDir, {"VODO_LOG_LEVEL=1"});
  const Outcome want = runAs(std::string(FRONTEND_PROBE) + " test:0", kDirectDir);
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(want.status, 0) << want.err;
  auto g = parse(got.out), w = parse(want.out);
  EXPECT_EQ(g["devices"], "2");
  EXPECT_EQ(g["option0"], w["option0"]);
  EXPECT_EQ(g["info"], "0");              // the second read of option 0 came from the cache
  EXPECT_EQ(g["scanned"], w["scanned"]);  // from a second thread
  EXPECT_EQ(g["set_io_mode"], w["set_io_mode"]);
  EXPECT_EQ(g["get_select_fd"], "1 12345");  // unsupported, descriptor untouched
  // Option 0 was asked for once only.
  const std::string log = logText();
  size_t asked = 0;
  for (size_t at = 0;
       (at = log.find("Starting SANE control_option - option:0 ", at)) != std::string::npos; ++at) {
    ++asked;
  }
  EXPECT_EQ(asked, 1u);
  EXPECT_NE(log.find("[INFO] get option 0 (0) OPTION_NUMBER : "), std::string::npos);
}

TEST(Backend, ReadsAheadOfTwoDevicesOfOneExecutorNeverCross) {
  // Both devices are the host executor's: their reads ahead and the option calls between them
  // share one socket.
  const Outcome got =
      runAs(std::string(FRONTEND_PROBE) + " --interleave vodo::test:0 vodo::test:1", kFrontEndDir);
  const Outcome want =
      runAs(std::string(FRONTEND_PROBE) + " --interleave test:0 test:1", kDirectDir);
  ASSERT_EQ(want.status, 0) << want.err;
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want.out);
  EXPECT_NE(want.out.find("calls 1\n"), std::string::npos) << want.out;
  EXPECT_NE(want.out.find(" 5\nscan1 "), std::string::npos) << want.out;  // ended with EOF
  // Cancelled midway, the next scan starts clean.
  EXPECT_EQ(want.out.substr(want.out.find("rescan0 ") + 8),
            want.out.substr(6, want.out.find('\n') - 6) + "\n");
}

TEST(Backend, InitAndExitRepeatedStartCleanEveryTime) {
  sh("truncate -s0 " + g_user.home + "/.log/orvet-sane-virtual-backend.log");
  // Of what lies in the socket directory, only a socket name older than a week goes.
  const std::string sockets = g_user.home + "/.vodo/";
  const long long now = std::stoll(nowMs());
  const std::string old = std::to_string(now - 8LL * 24 * 3600 * 1000);
  const std::string recent = std::to_string(now - 24LL * 3600 * 1000);
  sh("install -d -m 700 -o " + g_user.name + " " + sockets);
  for (const std::string& name : {old, recent, std::string("abc")}) write_file(sockets + name, "");
  const Outcome r = runAs(std::string(FRONTEND_PROBE) + " --lifecycle", kFrontEndDir);
  ASSERT_EQ(r.status, 0) << r.err;
  // Devices, entries left in the socket directory, descriptors gained: only the log file and the
  // cancels' wake-up, each opened once per process.
  EXPECT_EQ(r.out, "round0 2 2 2\nround1 2 2 0\n");
  EXPECT_FALSE(std::ifstream(sockets + old));
  EXPECT_TRUE(std::ifstream(sockets + recent));
  EXPECT_TRUE(std::ifstream(sockets + "abc"));
  unlink((sockets + recent).c_str());
  unlink((sockets + "abc").c_str());
  const std::string log = logText();
  std::set<std::string> stamps, executors;
  const std::regex started(
      R"(/usr/bin/vodo-app -User=scan-user -AppName=test -LogLevel=0 -Timestamp=(\d+))");
  for (std::sregex_iterator i(log.begin(), log.end(), started), end; i != end; ++i) {
    stamps.insert((*i)[1]);
  }
  EXPECT_EQ(stamps.size(), 2u);
  const std::regex served(R"(\]\[test\]\[(\d+)\])");
  for (std::sregex_iterator i(log.begin(), log.end(), served), end; i != end; ++i) {
    executors.insert((*i)[1]);
  }
  EXPECT_EQ(executors.size(), 2u);
  for (const std::string& pid : executors) {
    EXPECT_EQ(waitGone(std::stoi(pid), kPatienceMs), true) << pid;
  }
}

TEST(Backend, ExecutorsThatNeverConnectCostOneStartTimeoutInAll) {
  // Two launchers never connect; the third connects only once the backend has given up on it.
  // The host executor has the whole start timeout to connect, however loaded the machine.
  const int timeoutMs = 4000;
  const std::string saved = read_file("/etc/sane.d/vodo/vodo.conf");
  write_file("/etc/sane.d/vodo/vodo.conf",
             "[General]\nappSearchPath=/opt/vodo-slow\nopenSourceBackends=test\nstartAppTimeout=" +
                 std::to_string(timeoutMs) + "\n");
  write_file("/opt/vodo-slow/vodo-app-mute1", "#!/bin/sh\nsleep 6\n");
  write_file("/opt/vodo-slow/vodo-app-mute2", "#!/bin/sh\nsleep 6\n");
  write_file("/opt/vodo-slow/vodo-app-late",
             "#!/bin/sh\nfor i in $(seq 600); do\n"
             "  grep -qs 'no soket connect : vodo-app-late' "
             "\"$HOME/.log/orvet-sane-virtual-backend.log\" && exec /usr/bin/vodo-app \"$@\"\n"
             "  sleep 0.1\ndone\n");
  chmod("/opt/vodo-slow", 0755);
  for (const char* f : {"mute1", "mute2", "late"}) {
    chmod((std::string("/opt/vodo-slow/vodo-app-") + f).c_str(), 0755);
  }
  clearBridgeLog(g_user);
  const Outcome r = runAs("scanimage -L", kFrontEndDir);
  write_file("/etc/sane.d/vodo/vodo.conf", saved);
  EXPECT_EQ(r.out,
            "device `vodo::test:0' is a Noname frontend-tester virtual device\n"
            "device `vodo::test:1' is a Noname frontend-tester virtual device\n");
  // The late one finds its socket closed or gone and serves nobody.
  const std::regex lateEnd(R"(\[vodo-app-late\]\[\d+\]\[ERROR\] (no socket|Connection failed))");
  std::string log = logText();
  for (int waited = 0; !std::regex_search(log, lateEnd) && waited < kPatienceMs; waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = logText();
  }
  EXPECT_TRUE(std::regex_search(log, lateEnd)) << log;
  // From the log's own times (ms of the day): every executor was started before the waits
  // began, and the three that never connected were given up on together, one start timeout
  // after the last start; waits one after another would give up a timeout apart.
  const auto msOf = [&log](const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return -1LL;
    const size_t line = log.rfind("\n[", at);
    const std::string stamp = log.substr(line == std::string::npos ? 1 : line + 2, 18);
    return std::stoll(stamp.substr(8, 2)) * 3600000 + std::stoll(stamp.substr(10, 2)) * 60000 +
           std::stoll(stamp.substr(12, 2)) * 1000 + std::stoll(stamp.substr(15, 3));
  };
  const long long lastStart = msOf("/usr/bin/vodo-app -User=scan-user -AppName=test ");
  std::vector<long long> givenUp;
  for (const char* name : {"vodo-app-late", "vodo-app-mute1", "vodo-app-mute2"}) {
    givenUp.push_back(msOf(std::string("[INFO] no soket connect : ") + name));
  }
  ASSERT_GE(lastStart, 0) << log;
  for (long long t : givenUp) {
    ASSERT_GE(t, 0) << log;
    EXPECT_GE(t - lastStart, timeoutMs - 100) << log;
  }
  EXPECT_LT(*std::max_element(givenUp.begin(), givenUp.end()) -
                *std::min_element(givenUp.begin(), givenUp.end()),
            timeoutMs)
      << log;
}

TEST(Backend, ARootFrontEndIsServedThroughRootsOwnHome) {
  // Root's home is not under /home: the executor finds the socket through root's own home.
  const Account root{"root", "/root", 0, 0};
  ASSERT_NE(access("/home/root", F_OK), 0);
  const Outcome listed = runFrontEnd(root, "scanimage -L", kFrontEndDir);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "device `vodo::test:0' is a Noname frontend-tester virtual device\n"
            "device `vodo::test:1' is a Noname frontend-tester virtual device\n");
  const std::string args =
      "--mode Color --test-picture 'Color pattern' --resolution 100 -x 30 "
      "-y 30 --format=pnm";
  const Outcome got = runFrontEnd(root, "scanimage -d vodo::test:0 " + args, kFrontEndDir);
  const Outcome want = direct(args);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_GT(want.out.size(), 1000u);
  EXPECT_TRUE(got.out == want.out) << got.out.size() << " vs " << want.out.size();
  EXPECT_NE(access("/root/.vodo", F_OK), -1);
}

TEST(Backend, AnExecutorKilledMidScanEndsTheScanWithAnIoError) {
  const std::string marker = "VODO_KILL_MARK=" + velm::test::sh("date +%N").second;
  const std::string base = std::string(kOut) + "/killed";
  const pid_t frontEnd =
      startFrontEnd(g_user,
                    "scanimage -d vodo::test:0 --read-delay=yes --read-delay-duration 100000 "
                    "--resolution 300 --format=pnm",
                    kFrontEndDir, {marker}, base);
  // Killed once the image has begun to arrive.
  struct stat st {};
  for (int waited = 0;
       (stat((base + ".out").c_str(), &st) != 0 || st.st_size == 0) && waited < kPatienceMs;
       waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<pid_t> executors = executorsWith(marker);
  ASSERT_EQ(executors.size(), 1u);
  kill(executors[0], SIGKILL);
  // scanimage ends by itself, the way it ends on a device's own I/O error; no SIGPIPE.
  const int status = waitExit(frontEnd, kPatienceMs);
  const Outcome want = direct(
      "--read-return-value SANE_STATUS_IO_ERROR --resolution 50 "
      "--format=pnm");
  EXPECT_EQ(status, want.status);
  EXPECT_EQ(scanimageLines(read_file(base + ".err")), scanimageLines(want.err));
  EXPECT_NE(scanimageLines(want.err).find("Error during device I/O"), std::string::npos);
}

// Ctrl-C: scanimage cancels from its signal handler, which interrupts the read that holds the
// backend's lock. The bridged scan ends as promptly as the direct one; its read ends as the
// device's read after a cancel does (the direct read, cut off inside the test backend, finds
// its pipe closed instead).
TEST(Backend, ASigintDuringAScanEndsIt) {
  const std::string args =
      "--read-delay=yes --read-delay-duration 100000 --resolution 300 --format=pnm";
  const struct {
    const char* route;
    std::string command;
    const char* configDir;
    int status;
    const char* end;
  } routes[] = {
      {"direct", "exec scanimage -d test:0 " + args, kDirectDir, SANE_STATUS_IO_ERROR,
       "Error during device I/O"},
      {"bridged", "exec scanimage -d vodo::test:0 " + args, kFrontEndDir, SANE_STATUS_CANCELLED,
       "Operation was canceled"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.route);
    const std::string base = std::string(kOut) + "/sigint-" + route.route;
    const pid_t frontEnd = startFrontEnd(g_user, route.command, route.configDir, {}, base);
    // Interrupted once the image has begun to arrive, inside a read.
    struct stat st {};
    for (int waited = 0;
         (stat((base + ".out").c_str(), &st) != 0 || st.st_size == 0) && waited < kPatienceMs;
         waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(st.st_size, 0);
    kill(frontEnd, SIGINT);
    const int status = waitExit(frontEnd, kPatienceMs);
    if (status == -1) kill(frontEnd, SIGKILL);
    EXPECT_EQ(status, route.status);
    EXPECT_EQ(scanimageLines(read_file(base + ".err")),
              std::string("scanimage: received signal 2\nscanimage: trying to stop scanner\n"
                          "scanimage: sane_read: ") +
                  route.end + "\n");
  }
}

// An executor that misbehaves on demand, started as a launcher.
class ScriptedExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = read_file("/etc/sane.d/vodo/vodo.conf");
    write_file("/etc/sane.d/vodo/vodo.conf",
               "[General]\nappSearchPath=/opt/vodo-script\nopenSourceBackends=not-installed\n"
               "scanResponseTimeout=1000\nlogLevel=1\n");
    write_file("/opt/vodo-script/vodo-app-script", read_file(SCRIPTED_EXECUTOR));
    chmod("/opt/vodo-script", 0755);
    chmod("/opt/vodo-script/vodo-app-script", 0755);
  }
  void TearDown() override { write_file("/etc/sane.d/vodo/vodo.conf", saved_); }

  std::map<std::string, std::string> probe(const std::string& scenario,
                                           const std::string& args = {},
                                           std::vector<std::string> env = {}) {
    env.push_back("VODO_TEST_SCENARIO=" + scenario);
    const Outcome r = runAs(std::string(FAULT_PROBE) + " " + args, kFrontEndDir, env);
    EXPECT_EQ(r.status, 0) << scenario << "\n" << r.out << r.err;
    std::map<std::string, std::string> values;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      values[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return values;
  }

 private:
  std::string saved_;
};

TEST_F(ScriptedExecutor, AWellBehavedExecutorIsServedAsIs) {
  auto v = probe("");
  EXPECT_EQ(v["device"], "vodo:script:script:0");
  EXPECT_EQ(v["words"], "3 75 150 300");
  EXPECT_EQ(v["string"], "0 3 1");
  EXPECT_EQ(v["int0"], "0 42");
  EXPECT_EQ(v["int1"], "0 42");
  EXPECT_EQ(v["read0"], "0 10 1");
  EXPECT_EQ(v["read1"], "5 0 1");
  EXPECT_TRUE(v.count("done"));
}

TEST_F(ScriptedExecutor, ReadsAheadKeepRequestsAndRepliesInStep) {
  // The executor serves 40 bytes a scan, 10 a read, and records what it is asked: through the
  // socket as executors that know no read slots do, or in the slots it accepted.
  for (const bool inSlots : {false, true}) {
    SCOPED_TRACE(inSlots ? "in read slots" : "through the socket");
    const std::string record = "/tmp/scripted-requests";
    write_file(record, "");
    chmod(record.c_str(), 0666);
    auto v = probe(inSlots ? "slotstream" : "stream", "--stream", {"VODO_TEST_RECORD=" + record});
    const std::string stream = "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd";
    EXPECT_EQ(v["first"], "aaaa 0");
    EXPECT_EQ(v["option"], "0 42");  // its own reply, not the read's taken ahead before it
    EXPECT_EQ(v["rest"], stream.substr(4) + " 5");
    EXPECT_EQ(v["cancelled"], "aaaaaaaaaa 0");
    EXPECT_EQ(v["io_mode"], "0");
    EXPECT_EQ(v["non-blocking"], stream + " 5");  // the read cancelled ahead never shows up
    EXPECT_TRUE(v.count("done"));
    // Blocking reads ask for whole chunks (slots in turn, past those whose replies a cancel
    // dropped), one ahead, none after the end of the image; in non-blocking mode each read is
    // one exchange of the front end's size.
    int slot = 0;
    const auto ahead = [&] {
      if (!inSlots) return "vodo_read " + std::to_string(vodo::kMaxReadLength) + "\n";
      return "vodo_read " + std::to_string(vodo::kReadSlotBytes) + " " + std::to_string(slot++) +
             "\n";
    };
    std::string want = "vodo_start\n" + ahead();
    want += ahead() + "vodo_control_option\n";
    for (int i = 0; i < 3; ++i) want += ahead();
    want += "vodo_cancel\nvodo_start\n";
    for (int i = 0; i < 2; ++i) want += ahead();
    want += "vodo_cancel\nvodo_start\nvodo_set_io_mode\n";
    for (int i = 0; i < 15; ++i) want += "vodo_read 3\n";
    EXPECT_EQ(read_file(record), want + "vodo_cancel\n");
  }
}

TEST_F(ScriptedExecutor, SpoiledRepliesNeverOverrunTheFrontEndsBuffers) {
  const struct {
    const char* scenario;
    const char* key;
    const char* value;
  } rows[] = {
      {"wordlie", "words", "2 75 150"},  // the first word counts what follows
      {"longvalue", "string", "0 7 1"},  // cut at the option's size, still ends with NUL
      {"readlong", "read0", "0 16 1"},   // never past max_length
      {"wrongname", "int0", "11 -1"},      {"error", "int0", "11 -1"},
      {"slotlong", "read0", "0 16 1"},      // nor past the slot
      {"slotwrong", "read0", "9 0 1"},      // bytes of another slot are never taken
      {"slotunsealed", "read0", "0 10 1"},  // memory that may shrink is left: the socket serves
  };
  for (const auto& row : rows) {
    auto v = probe(row.scenario);
    EXPECT_EQ(v[row.key], row.value) << row.scenario;
    EXPECT_TRUE(v.count("done")) << row.scenario;
  }
}

TEST_F(ScriptedExecutor, ALostExecutorGivesIoErrorsAndNeverALateReply) {
  const struct {
    const char* scenario;
    std::map<std::string, std::string> expected;
  } rows[] = {
      // The reply comes after the timeout: that call and every later one fail.
      {"late", {{"int0", "9 -1"}, {"int1", "9 -1"}, {"start", "9"}, {"read0", "9 0 1"}}},
      {"hugelength", {{"read0", "9 0 1"}, {"read1", "9 0 1"}}},
      // Dies mid-scan: no SIGPIPE when close and exit still write to it.
      {"die", {{"read0", "9 0 1"}, {"read1", "9 0 1"}}},
  };
  for (const auto& row : rows) {
    auto v = probe(row.scenario);
    for (const auto& [key, value] : row.expected) {
      EXPECT_EQ(v[key], value) << row.scenario << " " << key;
    }
    EXPECT_TRUE(v.count("done")) << row.scenario;
  }
  EXPECT_NE(logText().find("[ERROR] Timeout waiting for response: vodo_control_option"),
            std::string::npos);
}

}  // namespace
}  // namespace bridge_test

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new bridge_test::BridgeEnvironment);
  return RUN_ALL_TESTS();
}
