// vodo-app's start-up: its command line, the socket it trusts, and the home fallback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "bridge_peer.h"
#include "support/support.h"

namespace bridge_test {
namespace {

using velm::test::read_file;

// The log is one file per home, so a process's own lines are picked out by its pid between the
// brackets: pid 412 matches "][412][" but not "][4123][". If the log cannot be opened, the loop
// reads nothing and the result is empty.
std::string logOf(const Account& user, pid_t pid) {
  std::ifstream in(user.home + "/.log/orvet-sane-virtual-backend.log");
  std::string out;
  const std::string tag = "][" + std::to_string(pid) + "][";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) != std::string::npos) out += line + "\n";
  }
  return out;
}

// A refusal ends with status 0, so the exit status alone proves little and the log line is what
// tells the cases apart. Each row starts a process of its own, whose pid keeps its lines apart
// from those of earlier rows.
TEST(ExecutorStart, RefusesBadCommandLinesWithStatusZero) {
  const Account& user = bridgeUser();
  const struct {
    std::vector<std::string> args;
    const char* line;
  } rows[] = {
      {{}, "[ERROR] saneapp no args"},
      {{"-user=" + user.name, "-AppName=test"}, "[ERROR] args error : user"},
      {{"-User=", "-AppName=test"}, "[ERROR] args error : user"},
      {{"-User=..", "-AppName=test"}, "[ERROR] args error : user : .."},
      {{"-User=../" + user.name, "-AppName=test"}, "[ERROR] args error : user : ../"},
      {{"-User=" + user.name, "-AppName=../test"}, "[ERROR] args error : appName : ../test"},
      {{"-User=" + user.name, "-AppName=."}, "[ERROR] args error : appName : ."},
      {{"-User=nobody-here", "-AppName=test"}, "[ERROR] no dir : /home/nobody-here/.vodo/"},
  };
  for (const auto& row : rows) {
    const pid_t pid = startAs(user, "/usr/bin/vodo-app", row.args);
    EXPECT_EQ(waitExit(pid, kPatienceMs), 0);
    // Matched as a substring, so a row may give just the start of a message: the row for "../"
    // plus the user's name stops at "../".
    EXPECT_NE(logOf(user, pid).find(row.line), std::string::npos) << row.line;
  }
}

TEST(ExecutorStart, LastOptionWinsAndTheLogLevelOptionDecides) {
  const Account& user = bridgeUser();
  BridgePeer peer(user);
  // An unknown option and an earlier -User= are ignored; -LogLevel=0 turns DEBUG off even with
  // VODO_LOG_LEVEL set.
  peer.startExecutor({"-User=someone-else", "-Verbose", "-User=" + user.name, "-AppName=test",
                      "-LogLevel=0", "-Timestamp=" + peer.stamp()},
                     {"VODO_LOG_LEVEL=1"});
  // The peer belongs to the last -User= given, so a connection here shows that "someone-else" was
  // overridden.
  ASSERT_TRUE(peer.accept());
  // The call returns with the reply, so the executor has served a request, and has had something
  // to log, before its log is read.
  peer.call({{"B_FUNC_NAME", QString("vodo_get_devices")}, {"B_LOCAL_ONLY", 0}});
  const std::string log = logOf(user, peer.pid());
  EXPECT_NE(log.find("[INFO] Starting SANE get device (APP)"), std::string::npos);
  EXPECT_EQ(log.find("[DEBUG]"), std::string::npos) << log;
}

TEST(ExecutorStart, ChoosesTheNewestSocketWhenNoStampIsGiven) {
  const Account& user = bridgeUser();
  {
    // A stamp that names no socket: the newest one may be another backend's, so none is used.
    BridgePeer other(user, {}, "1700000000002");
    const pid_t pid =
        startAs(user, "/usr/bin/vodo-app", {"-User=" + user.name, "-Timestamp=1600000000000"});
    EXPECT_EQ(waitExit(pid, kPatienceMs), 0);
    // The process has already ended, so a connection it had made would be pending by now.
    EXPECT_FALSE(other.accept(0));
    EXPECT_NE(
        logOf(user, pid).find("[ERROR] no socket : /home/" + user.name + "/.vodo/1600000000000"),
        std::string::npos);
  }
  for (const char* stamp : {""}) {
    SCOPED_TRACE(stamp);
    BridgePeer older(user, {}, "1700000000000");
    BridgePeer newer(user, {}, "1700000000001");
    // Greater names that are no sockets, and a hidden one, are passed over.
    velm::test::write_file(user.home + "/.vodo/1800000000000", "");
    mkdir((user.home + "/.vodo/1900000000000").c_str(), 0700);
    symlink(newer.socketPath().c_str(), (user.home + "/.vodo/2000000000000").c_str());
    newer.startExecutor({"-User=" + user.name, "-AppName=test", std::string("-Timestamp=") + stamp},
                        {});
    EXPECT_TRUE(newer.accept());
    // Asked after the newer peer has accepted, when the executor has already made its choice.
    EXPECT_FALSE(older.accept(100));
    // These names are greater than the peers' stamps and would otherwise still be lying in the
    // directory when later sockets are looked for.
    velm::test::sh("rm -rf " + user.home + "/.vodo/1800000000000 " + user.home +
                   "/.vodo/1900000000000 " + user.home + "/.vodo/2000000000000");
  }
  // An empty directory gives nothing to connect to.
  velm::test::sh("rm -rf " + user.home + "/.vodo/*");
  const pid_t pid = startAs(user, "/usr/bin/vodo-app", {"-User=" + user.name, "-AppName=test"});
  EXPECT_EQ(waitExit(pid, kPatienceMs), 0);
  EXPECT_NE(logOf(user, pid).find("[ERROR] no socket in : "), std::string::npos);
}

TEST(ExecutorStart, TrustsOnlyASocketOfItsOwnInAPrivateDirectory) {
  const Account& user = bridgeUser();
  const std::string dir = user.home + "/.vodo";
  const struct {
    const char* what;
    mode_t dirMode;
    bool rootOwnsSocket;
    bool dirIsLink;
  } rows[] = {
      {"private directory", 0700, false, false},
      {"directory writable by others", 0777, false, false},
      {"socket of another user", 0700, true, false},
      {"directory is a link", 0700, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row builds the directory afresh, because the one before may have left a link or another
    // mode. Removing a link leaves its target, hence the second path.
    velm::test::sh("rm -rf " + dir + " /tmp/real-vodo");
    std::string listenDir;
    if (row.dirIsLink) {
      mkdir("/tmp/real-vodo", 0700);
      // The real directory gets the right owner and mode 0700, so the link is the one thing wrong
      // in this row.
      ASSERT_EQ(chown("/tmp/real-vodo", user.uid, user.gid), 0);
      ASSERT_EQ(symlink("/tmp/real-vodo", dir.c_str()), 0);
      listenDir = "/tmp/real-vodo/";
    }
    BridgePeer peer(user, listenDir);
    chmod(dir.c_str(), row.dirMode);
    if (row.rootOwnsSocket) {
      ASSERT_EQ(chown(peer.socketPath().c_str(), 0, 0), 0);
    }
    // Anyone may connect as far as the socket's mode goes. Without this the root-owned socket
    // could be refused by the kernel, and the row would not show the executor's own check. It
    // comes after the peer has made the socket.
    chmod(peer.socketPath().c_str(), 0777);
    peer.startExecutor();
    // One departure is enough to lose trust; the first row alone meets the three conditions.
    const bool trusted = row.dirMode == 0700 && !row.rootOwnsSocket && !row.dirIsLink;
    if (trusted) {
      EXPECT_TRUE(peer.accept());
    } else {
      EXPECT_EQ(peer.exitStatus(), 0);
      EXPECT_FALSE(peer.accept(0));
      EXPECT_NE(logOf(user, peer.pid()).find("[ERROR] socket not trusted : "), std::string::npos);
    }
  }
  velm::test::sh("rm -rf " + dir + " /tmp/real-vodo");
}

// The account's home lies under /srv, while the refusal test above shows the executor naming
// /home/<user>/.vodo/. A connection therefore means that it went on to look in the account's real
// home.
TEST(ExecutorStart, FindsTheSocketUnderTheUsersOwnHomeWhenHomeHasNone) {
  const Account elsewhere = ensureUser("scan-elsewhere", "/srv/scan-elsewhere");
  mkdir((elsewhere.home + "/.vodo").c_str(), 0700);
  // The directory was made by the test's own user, so it is handed to the account; the executor
  // must find a directory it can trust there.
  ASSERT_EQ(chown((elsewhere.home + "/.vodo").c_str(), elsewhere.uid, elsewhere.gid), 0);
  BridgePeer peer(elsewhere, elsewhere.home + "/.vodo/");
  peer.startExecutor();
  ASSERT_TRUE(peer.accept());
  EXPECT_EQ(peer.call({{"B_FUNC_NAME", QString("vodo_get_devices")}, {"B_LOCAL_ONLY", 0}})
                .value("B_SANE_STATUS"),
            QVariant(0));
}

}  // namespace
}  // namespace bridge_test
