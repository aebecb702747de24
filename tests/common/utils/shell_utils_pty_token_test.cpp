/*
 * Runs commands through ShellUtils::run_command_line_realtime against a test agent on a private
 * message bus and checks the signals, the process table and the logs. The runner calls the agent's
 * hooks, the hooks emit signals on one connection, and a second connection hears them on its own
 * thread and stores them under a mutex. A sentinel signal sent after a run marks the end of its
 * output, so a test can compare the exact list, or find it empty, without guessing how long to
 * wait. Each test has its own bus, agent and logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/dbus/connection.h"
#include "common/utils/shell_utils.h"
#include "common/utils/shell_utils_pty.h"
#include "support/memory_log.h"
#include "support/private_bus.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Serves both as the bus name that the agent requests and as the name of its interface.
constexpr const char* NAME = "com.orvet.velmAgent";
constexpr const char* PATH = "/com/orvet/velmAgent";

// The run agent as far as the runner needs it: its log, its table and three real signals.
class TestAgent : public RunAgentHooks {
 public:
  explicit TestAgent(std::shared_ptr<dbus::Connection> conn) : conn_(std::move(conn)) {
    conn_->request_name(NAME);
    conn_->export_object(
        PATH,
        {dbus::Interface{NAME,
                         {dbus::Signal{"velmStandardLogUpdate", {{"token", "s"}, {"line", "s"}}},
                          dbus::Signal{"velmErrorLogUpdate", {{"token", "s"}, {"line", "s"}}},
                          dbus::Signal{"velmLogFinished",
                                       {{"token", "s"}, {"stdout", "s"}, {"stderr", "s"}}}}}});
  }
  Logger& agent_log() override { return log; }
  ProcessTable& running_processes() override { return table; }
  void velmStandardLogUpdate(const std::string& token, const std::string& line) override {
    // Lets a test break the delivery of standard lines while the error and finish signals still
    // work. The flag is atomic because the hook may run on a thread other than the test's.
    if (fail_lines) throw std::runtime_error("signal broke");
    conn_->emit_signal(PATH, NAME, "velmStandardLogUpdate", {token, line});
  }
  void velmErrorLogUpdate(const std::string& token, const std::string& line) override {
    conn_->emit_signal(PATH, NAME, "velmErrorLogUpdate", {token, line});
  }
  void velmLogFinished(const std::string& token, const std::string& out,
                       const std::string& err) override {
    conn_->emit_signal(PATH, NAME, "velmLogFinished", {token, out, err});
  }
  // Marks the end of what a test emitted: signals of one sender arrive in order.
  void sentinel() { conn_->emit_signal(PATH, NAME, "velmStandardLogUpdate", {"sentinel", ""}); }

  test::MemoryLog log;
  ProcessTable table;
  std::atomic<bool> fail_lines{false};

 private:
  std::shared_ptr<dbus::Connection> conn_;
};

// One signal as the listener heard it. The defaulted equality lets a single vector comparison
// check order, names and arguments together.
struct Received {
  std::string member;
  Words args;
  bool operator==(const Received&) const = default;
};

// Used by the test library to print a mismatch. The brackets keep an empty argument visible.
std::ostream& operator<<(std::ostream& os, const Received& r) {
  os << r.member << "(";
  for (const auto& a : r.args) os << "[" << a << "]";
  return os << ")";
}

class TokenRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent and the listener have separate connections, so the signals really cross the bus.
    // The listener subscribes before a test can run a command, and its loop starts last.
    agent_conn = dbus::Connection::open(bus.address());
    agent = std::make_unique<TestAgent>(agent_conn);
    listener = dbus::Connection::open(bus.address());
    listener->subscribe({"", PATH, NAME, ""}, [this](const dbus::Message& m) {
      Words args;
      for (const auto& a : m.args) args.push_back(a.as_string());
      // This callback runs on the loop thread, while the tests read the same fields on theirs. The
      // arguments are collected before the lock is taken.
      std::lock_guard lock(mu);
      // Sentinels are counted and not stored, so they do not appear in the lists that the tests
      // compare.
      if (m.member == "velmStandardLogUpdate" && args[0] == "sentinel") {
        sentinels++;
      } else {
        received.push_back({m.member, args});
      }
      cv.notify_all();
    });
    loop = std::thread([this] { listener->run(); });
  }
  void TearDown() override {
    // stop lets run return, without which join would wait for good. The thread must be over before
    // the fields that its callback uses are destroyed.
    listener->stop();
    loop.join();
  }

  // Everything the agent emitted up to now.
  std::vector<Received> drain() {
    // Sent on the connection that carried the agent's signals, so its arrival means that those
    // sent before it have arrived too.
    agent->sentinel();
    std::unique_lock lock(mu);
    // Both counters grow through the whole test and are not reset: the second drain waits for the
    // second sentinel.
    int want = ++sentinels_sent;
    // The wait lets go of the mutex so that the callback can store signals. After 20 seconds it
    // gives up, and the check that follows fails instead of hanging.
    cv.wait_for(lock, 20s, [&] { return sentinels >= want; });
    EXPECT_EQ(sentinels, want);
    // Takes the list and leaves an empty one, so the next drain returns only what came later.
    return std::exchange(received, {});
  }

  int run(const Command& command, const std::optional<std::string>& token = "pkg_1",
          bool with_agent = true) {
    // self_log takes the runner's reports of its own failures, and app_log the lines of the
    // command.
    return ShellUtils::run_command_line_realtime(
        self_log, command, with_agent ? agent.get() : nullptr, token, &app_log);
  }

  // The terminal sends a line's text and the CR LF that ends it as two writes, and a read may
  // fall between them; the runner joins them, and these runs check that every line arrived
  // whole, trying again (up to five times) when one did not.
  std::pair<int, std::vector<Received>> run_whole(
      const Command& command, const std::optional<std::string>& token = "pkg_1") {
    std::pair<int, std::vector<Received>> result;
    // The command is run again on each attempt, so it must be one that can be repeated. The logs
    // are cleared so that the checks see the last attempt alone; the process table is not.
    for (int attempt = 0; attempt < 5; ++attempt) {
      app_log.clear();
      agent->log.clear();
      result.first = run(command, token);
      result.second = drain();
      bool whole = true;
      for (const auto& r : result.second) {
        // A line signal that does not end in a newline was cut. The finish signal is left out
        // because its second argument is the joined text and may be empty.
        if (r.member != "velmLogFinished" && r.args[1].back() != '\n') whole = false;
      }
      if (whole) break;
    }
    // After five cut attempts the last result is returned as it is, and the caller's comparison
    // reports it.
    return result;
  }

  // The limit is 6291456 bytes, below the 7000000 that the huge-output test prints. Declared
  // first, the bus is destroyed after the connections and the agent that use it.
  test::PrivateBus bus{{.max_message_size = 6 * 1024 * 1024, .extra_config = ""}};
  std::shared_ptr<dbus::Connection> agent_conn, listener;
  std::unique_ptr<TestAgent> agent;
  std::thread loop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> received;
  int sentinels = 0, sentinels_sent = 0;
  test::MemoryLog self_log, app_log;
};

TEST_F(TokenRunnerTest, LinesThenFinishedWithTheExactTexts) {
  auto [status, got] = run_whole(Words{"printf", "a\nb\n"});
  EXPECT_EQ(status, 0);
  // The terminal turns each newline into CR LF, and the signals keep it. The finish text joins the
  // lines with a further newline, so "a\r\n" and "b\r\n" become "a\r\n\nb\r\n".
  EXPECT_EQ(got, (std::vector<Received>{
                     {"velmStandardLogUpdate", {"pkg_1", "a\r\n"}},
                     {"velmStandardLogUpdate", {"pkg_1", "b\r\n"}},
                     {"velmLogFinished", {"pkg_1", "a\r\n\nb\r\n", ""}},
                 }));
  // The log gets the same lines without their ends.
  EXPECT_EQ(app_log.messages(), (Words{"a", "b"}));
  EXPECT_TRUE(self_log.records().empty());
}

TEST_F(TokenRunnerTest, ErrorWordsSortTheLines) {
  const Words lines = {"ERROR: disk full",
                       "0 errors",
                       "stderr closed",
                       "Build FAILED",
                       "no terror here",
                       "warning: low space",
                       "Exception in thread main",
                       "",
                       "done"};
  std::string script;
  for (const auto& l : lines) script += l + "\n";
  // The text is an argument to "%s", so printf does not interpret it. All of it goes to standard
  // output: the sorting depends on the words in a line and not on the stream it came from.
  auto [status, got] = run_whole(Words{"printf", "%s", script});
  EXPECT_EQ(status, 0);
  // Line signals keep the order of the output across both kinds, while the finish signal carries
  // two texts, the standard lines and then the error lines. The blank line is kept as "\r\n",
  // where the plain runner drops it.
  const std::vector<Received> want = {
      {"velmErrorLogUpdate", {"pkg_1", "ERROR: disk full\r\n"}},
      {"velmErrorLogUpdate", {"pkg_1", "0 errors\r\n"}},
      {"velmStandardLogUpdate", {"pkg_1", "stderr closed\r\n"}},
      {"velmErrorLogUpdate", {"pkg_1", "Build FAILED\r\n"}},
      {"velmErrorLogUpdate", {"pkg_1", "no terror here\r\n"}},
      {"velmStandardLogUpdate", {"pkg_1", "warning: low space\r\n"}},
      {"velmErrorLogUpdate", {"pkg_1", "Exception in thread main\r\n"}},
      {"velmStandardLogUpdate", {"pkg_1", "\r\n"}},
      {"velmStandardLogUpdate", {"pkg_1", "done\r\n"}},
      {"velmLogFinished",
       {"pkg_1", "stderr closed\r\n\nwarning: low space\r\n\n\r\n\ndone\r\n",
        "ERROR: disk full\r\n\n0 errors\r\n\nBuild FAILED\r\n\nno terror here\r\n\nException in "
        "thread main\r\n"}},
  };
  EXPECT_EQ(got, want);
  // The log gets each line without its terminator, at the level of its kind.
  const std::vector<std::pair<std::string, std::string>> logged = {
      {"ERROR", "ERROR: disk full"},
      {"ERROR", "0 errors"},
      {"INFO", "stderr closed"},
      {"ERROR", "Build FAILED"},
      {"ERROR", "no terror here"},
      {"INFO", "warning: low space"},
      {"ERROR", "Exception in thread main"},
      {"INFO", ""},
      {"INFO", "done"},
  };
  EXPECT_EQ(app_log.records(), logged);
}

TEST_F(TokenRunnerTest, ThePidGoesIntoTheTableAndStaysMarkedReaped) {
  // Gives the token an entry without a pid, which the run then has to fill in.
  agent->table.set("pkg_1", -1);
  auto [status, got] = run_whole(Words{"sh", "-c", "echo $$"});
  EXPECT_EQ(status, 0);
  ASSERT_EQ(got.size(), 2u);
  // The shell prints its own pid, which must be the one in the table. stoi stops at the CR LF.
  const pid_t pid = std::stoi(got[0].args[1]);
  EXPECT_EQ(agent->table.get("pkg_1"), (ProcessEntry{pid, true}));
  EXPECT_FALSE(agent->table.signal("pkg_1", SIGTERM));
  EXPECT_EQ(agent->log.messages(),
            (Words{"[PID] 已更新 token=pkg_1 的进程 PID: " + std::to_string(pid)}));
}

TEST_F(TokenRunnerTest, EmptyOrAbsentTokenRecordsNothing) {
  // Both forms of having no token must act alike: the signals still go out, with an empty token,
  // but neither the table nor the agent's log is touched.
  for (const auto& token : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto [status, got] = run_whole(Words{"echo", "x"}, token);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, (std::vector<Received>{{"velmStandardLogUpdate", {"", "x\r\n"}},
                                          {"velmLogFinished", {"", "x\r\n", ""}}}));
  }
  EXPECT_TRUE(agent->table.snapshot().empty());
  EXPECT_TRUE(agent->log.records().empty());
}

TEST_F(TokenRunnerTest, WithoutBusObjectOnlyTheLogHearsOfIt) {
  // With a null agent the status still comes through and "failed" is still logged as an error, so
  // sorting does not depend on the bus. drain works because the fixture's agent exists; it was
  // just not passed to the runner.
  EXPECT_EQ(run(Words{"sh", "-c", "echo ok; echo failed; exit 7"}, "pkg_1", false), 7);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(app_log.records(), (std::vector<std::pair<std::string, std::string>>{
                                   {"INFO", "ok"}, {"ERROR", "failed"}}));
  EXPECT_TRUE(agent->table.snapshot().empty());
}

TEST_F(TokenRunnerTest, OwnFailuresGiveMinusOneAndNoSignal) {
  // A program that does not exist, a quote left open and a command without words. The runner
  // catches these itself and returns -1 where the plain runner throws.
  const std::vector<Command> failing = {Words{"/nonexistent/velm-program"}, "echo 'open", ""};
  std::size_t failures = 0;
  for (const auto& command : failing) {
    agent->table.set("pkg_1", -1);
    EXPECT_EQ(run(command), -1);
    EXPECT_TRUE(drain().empty());
    // The waiting entry is left as it was: without a child there is neither a pid to store nor
    // anything to reap.
    EXPECT_EQ(agent->table.get("pkg_1"), (ProcessEntry{-1, false}));
    auto records = self_log.records();
    // The log is not cleared between cases, so each failure must add exactly one record: 1, then
    // 2, then 3.
    ASSERT_EQ(records.size(), failures + 1);
    EXPECT_EQ(records.back().first, "ERROR");
    EXPECT_EQ(records.back().second.rfind("执行命令失败: ", 0), 0u) << records.back().second;
    ++failures;
  }
}

TEST_F(TokenRunnerTest, SignalledChildStillFinishes) {
  auto [status, got] = run_whole(Words{"sh", "-c", "echo bye; kill -15 $$"});
  EXPECT_EQ(status, -15);
  ASSERT_FALSE(got.empty());
  // The finish signal is sent for a killed child too, with the output it wrote before it died.
  EXPECT_EQ(got.back(), (Received{"velmLogFinished", {"pkg_1", "bye\r\n", ""}}));
}

TEST_F(TokenRunnerTest, BackgroundHolderDelaysTheFinish) {
  auto [status, got] = run_whole(Words{"sh", "-c", "(sleep 0.5; echo late) & echo early"});
  EXPECT_EQ(status, 0);
  ASSERT_EQ(got.size(), 3u);
  // The late line belongs to this run although the shell has already exited, so the finish must
  // wait until the background process lets go of the terminal.
  EXPECT_EQ(got[1].args[1], "late\r\n");
  EXPECT_EQ(got[2].member, "velmLogFinished");
}

TEST_F(TokenRunnerTest, BytesThatAreNotUtf8CrossTheBus) {
  auto [status, got] = run_whole(Words{"printf", "bad \\377\\n"});
  EXPECT_EQ(status, 0);
  ASSERT_EQ(got.size(), 2u);
  // Strings on the bus must be valid UTF-8, so the byte FF has to be replaced before the signal is
  // emitted.
  EXPECT_EQ(got[0].args[1], "bad \xEF\xBF\xBD\r\n");
}

TEST_F(TokenRunnerTest, ReaderFailureIsLoggedAndTheFinishCarriesWhatCame) {
  // The first line's signal throws and ends the reader, so no line signal arrives. The line itself
  // had already been kept for the finish text, which is sent afterwards.
  agent->fail_lines = true;
  // The reader closed the terminal, so the second echo fails: the status is the command's own.
  EXPECT_EQ(run(Words{"sh", "-c", "echo first; sleep 0.2; echo second"}), 1);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Received{"velmLogFinished", {"pkg_1", "first\r\n", ""}}));
  // The log is expected to hold the failure alone: "first" is not logged, because its hook threw.
  EXPECT_EQ(app_log.messages(), (Words{"输出处理线程异常: signal broke"}));
}

// Above the daemon's message limit the agent would be dropped from the bus; the finished texts
// keep their tail instead.
TEST_F(TokenRunnerTest, HugeOutputKeepsTheAgentOnTheBus) {
  // Calls run and not run_whole, since pieces without a newline are expected here and would only
  // cause repeats.
  EXPECT_EQ(run(Words{"sh", "-c", "head -c 7000000 /dev/zero | tr '\\0' x; echo THE-END"}), 0);
  auto got = drain();
  ASSERT_FALSE(got.empty());
  const auto& finished = got.back();
  ASSERT_EQ(finished.member, "velmLogFinished");
  const std::string& out = finished.args[1];
  EXPECT_LE(out.size(), pty::FINISHED_TEXT_LIMIT);
  EXPECT_EQ(out.rfind("...(", 0), 0u);
  // Nine bytes are the seven of THE-END and the CR LF. They show that the end of the output is
  // what is kept.
  EXPECT_EQ(out.substr(out.size() - 9), "THE-END\r\n");
  EXPECT_TRUE(agent_conn->connected());
  // One line that long goes out in pieces of what the runner holds of a line (64 KiB), never
  // held whole.
  EXPECT_GT(got.size(), 7000000u / (65u * 1024u));
  // 65 KiB leaves 1 KiB of room above the 64 KiB held. In whole numbers 7000000 / 66560 is 105, so
  // the count before this loop asks for at least 106 signals, the finish included.
  for (const auto& r : got) {
    if (r.member != "velmLogFinished") {
      EXPECT_LE(r.args[1].size(), 65u * 1024u);
    }
  }
}

// Where the terminal's reads fall does not cut a line: a line written in parts, or a character
// split between two writes, arrives whole.
TEST_F(TokenRunnerTest, ALineCutBetweenReadsArrivesWhole) {
  struct Case {
    const char* what;
    std::string script;
    std::string line;
  };
  // The scripts pause at a different point each time: inside the text, just before the newline,
  // and after two of the three bytes of 中. Emitting at a pause would give two signals.
  const std::vector<Case> cases = {
      {"a line in two writes", "printf abc; sleep 0.3; printf 'def\\n'", "abcdef\r\n"},
      {"the line end apart", "printf abc; sleep 0.3; printf '\\n'", "abc\r\n"},
      {"a character in two writes", "printf '\\344\\270'; sleep 0.3; printf '\\255\\n'", "中\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_log.clear();
    // Uses run directly, because run_whole would try again and hide a cut line.
    EXPECT_EQ(run(Words{"sh", "-c", c.script}), 0);
    EXPECT_EQ(drain(), (std::vector<Received>{{"velmStandardLogUpdate", {"pkg_1", c.line}},
                                              {"velmLogFinished", {"pkg_1", c.line, ""}}}));
    // Leaves out the two bytes of the CR LF, which the log does not get.
    EXPECT_EQ(app_log.messages(), (Words{c.line.substr(0, c.line.size() - 2)}));
  }
}

}  // namespace
}  // namespace velm
