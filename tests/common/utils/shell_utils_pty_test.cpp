/*
 * Runs real child processes on a pseudo-terminal and compares what reaches the logger, the
 * returned status and the process table with fixed expectations. A command is given either as one
 * string, which is split into words without a shell, or as a ready word list. Pauses inside the
 * scripts push writes into separate reads, so they are part of what is tested and not mere delays.
 * The last tests leave the terminal out and call the error-word rule, the tail keeping and the
 * process table directly, the last of these with children they fork themselves.
 */
#include "common/utils/shell_utils_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/text/utf8.h"
#include "common/utils/shell_utils.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;
// The three UTF-8 bytes of U+FFFD, the character expected wherever the output was not valid UTF-8.
const std::string U = "\xEF\xBF\xBD";

// Uses a new log for each call and expects INFO for every record, so a test that expects another
// level needs its own log. The status is written only when the caller passes a pointer.
Words run_lines(const Command& command, int* status = nullptr) {
  test::MemoryLog log;
  int s = ShellUtils::run_command_realtime(command, &log);
  if (status) *status = s;
  for (const auto& r : log.records()) EXPECT_EQ(r.first, "INFO") << r.second;
  return log.messages();
}

TEST(RunCommandRealtime, TerminalOutputBecomesTrimmedLines) {
  struct Case {
    const char* name;
    Command command;
    Words lines;
  };
  // printf repeats its format for each argument, so 'a b' and c give two lines and show where the
  // words were split. In the word lists the format reaches printf as it stands, hence "10%%" for
  // the text 10%.
  const std::vector<Case> cases = {
      {"quoted phrase is one argument", "printf '<%s>\\n' 'a b' c", {"<a b>", "<c>"}},
      {"a pipe is a plain argument", "echo a | tr a b", {"a | tr a b"}},
      {"blank lines are dropped", Words{"printf", "a\n\nb\n"}, {"a", "b"}},
      {"spaces trimmed", Words{"printf", "   padded   \n"}, {"padded"}},
      {"carriage-return redraws", Words{"printf", "10%%\r20%%\r30%%\n"}, {"10%", "20%", "30%"}},
      {"other boundaries", Words{"printf", "v\vf\fx\034y\035z\036\n"}, {"v", "f", "x", "y", "z"}},
      {"unicode boundaries and spaces",
       Words{"printf", "\u3000中文\u00a0\u0085次行\u2028三\n"},
       {"中文", "次行", "三"}},
      {"bytes that are not UTF-8", Words{"printf", "bad \\377 byte\\n"}, {"bad " + U + " byte"}},
      {"standard error in the order written",
       Words{"sh", "-c", "echo out; echo err >&2; echo out2"},
       {"out", "err", "out2"}},
      {"no output", Words{"true"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_lines(c.command), c.lines);
  }
}

TEST(RunCommandRealtime, ReadBoundaries) {
  // One read holds at most 1024 bytes: a long line arrives in pieces.
  Words pieces = run_lines(Words{"sh", "-c", "head -c 3000 /dev/zero | tr '\\0' x; echo"});
  // 3000 bytes need at least three reads (1024 + 1024 + 952). A short read only adds pieces, so
  // the count is a lower bound and the joined text is the exact check.
  EXPECT_GE(pieces.size(), 3u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, std::string(3000, 'x'));

  // A character cut by the read boundary (E2 82 | AC) becomes U+FFFD on both sides.
  Words cut = run_lines(
      Words{"sh", "-c",
            "printf '%s\\342\\202' \"$(head -c 1022 /dev/zero | tr '\\0' a)\"; sleep 0.3; "
            "printf '\\254\\n'"});
  // 1022 letters plus E2 82 fill the 1024 bytes of one read, and the sleep keeps AC out of it. The
  // unfinished pair becomes one U+FFFD after the letters; the lone AC becomes the second line.
  EXPECT_EQ(cut, (Words{std::string(1022, 'a') + U, U}));
}

// The whole-line option: lines longer than one read, or written in pieces, arrive once.
TEST(RunCommandRealtime, WholeLinesSpanReads) {
  // Nearly five reads long, so without the whole-line option it would be logged in pieces.
  const std::string long_line(5000, 'x');
  struct Case {
    const char* name;
    Command command;
    Words lines;
  };
  const std::vector<Case> cases = {
      {"a line longer than a read", Words{"printf", long_line + "\nnext\n"}, {long_line, "next"}},
      {"written in pieces",
       Words{"sh", "-c",
             "printf 'I: Retr'; sleep 0.2; printf 'ieving\\nI: Val'; sleep 0.2; "
             "printf 'idating\\n'"},
       {"I: Retrieving", "I: Validating"}},
      {"a character split between writes",
       Words{"sh", "-c", "printf '\\344\\270'; sleep 0.2; printf '\\255文\\n'"},
       {"中文"}},
      {"last line without an end", Words{"printf", "a\n  tail  "}, {"a", "tail"}},
      {"the usual boundaries", Words{"printf", "10%%\r20%%\vb\n\n"}, {"10%", "20%", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryLog log;
    // The last argument asks for whole lines. The null table and the empty token before it mean
    // that this run is recorded nowhere.
    EXPECT_EQ(ShellUtils::run_command_realtime(c.command, &log, nullptr, {}, true), 0);
    EXPECT_EQ(log.messages(), c.lines);
  }
}

TEST(RunCommandRealtime, ExitStatus) {
  struct Case {
    Words command;
    int status;
  };
  // A child ended by signal n is expected as -n, which keeps it apart from an ordinary exit: exit
  // 255 stays 255 and kill -9 gives -9.
  const std::vector<Case> cases = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -9 $$"}, -9},
      {{"sh", "-c", "kill -15 $$"}, -15},
      // The child starts with the default broken-pipe disposition, whatever the caller has.
      {{"sh", "-c", "kill -PIPE $$"}, -SIGPIPE},
  };
  // An ignored signal stays ignored across exec. If the runner did not reset it in the child, the
  // shell would survive its own SIGPIPE and the last case would return 0.
  signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    // No child can produce 1234, so a status that was not written shows up as a failure.
    int status = 1234;
    run_lines(c.command, &status);
    EXPECT_EQ(status, c.status) << c.command.back();
  }
  // The disposition belongs to the whole process, so it is put back for the tests that follow.
  signal(SIGPIPE, SIG_DFL);
}

TEST(RunCommandRealtime, ChildSeesATerminalThatIsNotItsControllingOne) {
  // Opening /dev/tty works only for a process that has a controlling terminal. The subshell keeps
  // a failed redirection from ending the script, and its complaint goes to /dev/null, so exactly
  // three lines are expected.
  Words lines = run_lines(
      Words{"sh", "-c",
            "test -t 0 && test -t 1 && test -t 2 && echo tty; "
            "(: </dev/tty) 2>/dev/null && echo ctty || echo no-ctty; ls /proc/self/fd | wc -l"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tty");
  // The child stays in the test's session: its controlling terminal is the test's, if any.
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
  // The test opens /dev/tty itself to learn the right answer, so it holds both when started from a
  // terminal and when started without one.
  EXPECT_EQ(lines[1], fd < 0 ? "no-ctty" : "ctty");
  if (fd >= 0) ::close(fd);
  // 0, 1, 2 and the one that ls opens for the listing: nothing else is inherited.
  EXPECT_EQ(lines[2], "4");
}

TEST(RunCommandRealtime, StartFailuresRaiseWithoutOutput) {
  struct Case {
    Command command;
    // Selects the expected exception: system_error when the program cannot be started,
    // invalid_argument when the command yields no usable words, as with an open quote, a trailing
    // backslash or nothing but spaces.
    bool system_error;
  };
  const std::vector<Case> cases = {
      {Words{"/nonexistent/program"}, true},
      {"velm-no-such-program-here --flag", true},
      {Words{"/etc/hostname"}, true},  // not executable
      {"echo 'open", false},
      {"echo trailing\\", false},
      {"   ", false},
      {Words{}, false},
  };
  for (const auto& c : cases) {
    test::MemoryLog log;
    if (c.system_error) {
      EXPECT_THROW(ShellUtils::run_command_realtime(c.command, &log), std::system_error);
    } else {
      EXPECT_THROW(ShellUtils::run_command_realtime(c.command, &log), std::invalid_argument);
    }
    // The exception is the only report of a failed start; the logger must not get a record as
    // well.
    EXPECT_TRUE(log.records().empty());
  }
}

TEST(RunCommandRealtime, WaitsForABackgroundHolderOfTheTerminal) {
  // The shell exits right after "early", but the background subshell still has the terminal open.
  // Returning at the shell's exit would lose "late", which comes half a second later.
  Words lines = run_lines(Words{"sh", "-c", "(sleep 0.5; echo late) & echo early"});
  EXPECT_EQ(lines, (Words{"early", "late"}));
}

// A line written in two pieces, cut inside a character at the first read's 1024 bytes: joined
// only when whole lines are asked for.
TEST(RunCommandRealtime, WholeLinesJoinWhatTwoReadsCut) {
  // 1022 letters and the first byte of 安 make up the 1023 bytes of the first write. The pause lets
  // them be read before the other two bytes of that character arrive.
  const std::string head(1022, 'x');
  const Words command{"python3", "-c",
                      "import os, sys, time\n"
                      "line = ('" +
                          head +
                          "' + '安装成功\\n').encode()\n"
                          "os.write(1, line[:1023]); time.sleep(0.3); os.write(1, line[1023:])\n"};
  struct Case {
    bool whole_lines;
    std::size_t records;
  } cases[] = {{true, 1}, {false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole_lines);
    test::MemoryLog log;
    EXPECT_EQ(ShellUtils::run_command_realtime(command, &log, nullptr, {}, c.whole_lines), 0);
    const Words lines = log.messages();
    EXPECT_EQ(lines.size(), c.records);
    // Without joining, the split character is damaged in both records, so that case checks only
    // the number of records.
    if (c.whole_lines) {
      EXPECT_EQ(lines, Words{head + "安装成功"});
    }
  }
}

TEST(RunCommandRealtime, WithoutLoggerLinesGoToStandardOutput) {
  test::TempDir dir;
  const auto out = dir / "stdout";
  // Text still buffered in stdout would otherwise be flushed into the file after the swap and
  // spoil the comparison.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // From here until the second dup2, descriptor 1 of the whole process is the file, so nothing
  // else may print in between.
  dup2(file, STDOUT_FILENO);
  int status = ShellUtils::run_command_realtime(Words{"printf", "  one \n\ntwo\n"});
  // Standard output comes back before the checks, so that their failure messages are visible. The
  // runner must have flushed its lines by now, or they would miss the file.
  dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::read_file(out), "one\ntwo\n");
}

// Another thread can end the child through the table while the run waits, and never signals a
// pid that the run has reaped.
TEST(RunCommandRealtime, TheTableHoldsTheChildWhileItRuns) {
  ProcessTable table;
  test::MemoryLog log;
  std::atomic<int> status{0};
  std::thread run([&] {
    // exec turns the shell into the sleep, so the pid in the table is that of the process holding
    // the terminal. Without it, SIGTERM would end the shell and leave a sleep that keeps the run
    // waiting.
    status = ShellUtils::run_command_realtime(Words{"sh", "-c", "echo started; exec sleep 30"},
                                              &log, &table, "job");
  });
  // The first logged line proves that the child is running, so the table entry can be examined
  // after it. The deadline bounds the wait if no line comes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.messages().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(log.messages(), Words{"started"});
  const auto entry = table.get("job");
  ASSERT_TRUE(entry.has_value());
  EXPECT_GT(entry->pid, 0);
  EXPECT_FALSE(entry->reaped);
  EXPECT_TRUE(table.signal("job", SIGTERM));
  run.join();
  EXPECT_EQ(status.load(), -SIGTERM);
  EXPECT_TRUE(table.get("job")->reaped);
  // Once a child is reaped the system may give its pid to another process, so the table has to
  // refuse even though it still has the entry.
  EXPECT_FALSE(table.signal("job", SIGTERM));

  // A run that ends by itself is reaped through the table too.
  EXPECT_EQ(ShellUtils::run_command_realtime(Words{"sh", "-c", "exit 3"}, &log, &table, "two"), 3);
  EXPECT_TRUE(table.get("two")->reaped);
}

TEST(RunCommandRealtime, LoggerThatThrowsEndsOnlyTheReader) {
  // info throws on the line "x". The exception must stay inside the run, which still returns the
  // child's own exit status, 5.
  struct Throwing : Logger {
    void info(std::string_view) override { throw std::runtime_error("sink broke"); }
    void error(std::string_view) override {}
  } log;
  EXPECT_EQ(ShellUtils::run_command_realtime(Words{"sh", "-c", "echo x; exit 5"}, &log), 5);
}

// A spawner elsewhere in the process that keeps every descriptor it inherits (fork and exec
// without closing) must not hold our terminal: each run ends when its own child exits.
TEST(RunCommandRealtime, ParallelRunsEndWithTheirOwnChild) {
  std::atomic<bool> done{false};
  // Only the leaker thread touches this list until it is joined, so it needs no lock.
  std::vector<pid_t> holders;
  std::thread leaker([&] {
    // Up to 200 forks with pauses of 2 ms spread the copies of open descriptors over the time in
    // which the runners open and close their terminals.
    while (!done && holders.size() < 200) {
      pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        // _exit leaves the forked copy without running the test program's exit handlers or
        // flushing its buffers.
        _exit(127);
      }
      holders.push_back(pid);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> runners;
  std::atomic<long> slowest_ms{0};
  for (int t = 0; t < 3; ++t) {
    runners.emplace_back([&] {
      // Three threads with 15 runs each give 45 chances for a fork to fall inside a run.
      for (int i = 0; i < 15; ++i) {
        auto start = std::chrono::steady_clock::now();
        test::MemoryLog log;
        EXPECT_EQ(ShellUtils::run_command_realtime(Words{"echo", "hi"}, &log), 0);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        long prev = slowest_ms.load();
        // Keeps the largest time of all threads. A failed exchange loads the current value into
        // prev, so the loop ends once the stored time is at least ms.
        while (ms > prev && !slowest_ms.compare_exchange_weak(prev, ms)) {
        }
      }
    });
  }
  for (auto& r : runners) r.join();
  // The runners are joined first, so forking may go on during their runs. Joining the leaker
  // afterwards makes the list of pids complete before it is read.
  done = true;
  leaker.join();
  for (pid_t pid : holders) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // A leaked child end would keep a run waiting for a minute's sleep; a loaded machine slows an
  // echo by seconds, never by that much.
  EXPECT_LT(slowest_ms.load(), 30000);
}

TEST(PtyRules, ErrorWords) {
  // The match ignores case and looks inside words: "no terror here" counts because "terror"
  // contains "error". In the second list "stderr" does not contain it, and "fail" alone is not
  // enough although "FAILED" is.
  for (const char* line : {"ERROR: disk full", "0 errors", "Build FAILED", "no terror here",
                           "Exception in thread main", "eXcEpTiOn"}) {
    EXPECT_TRUE(pty::is_error_line(line)) << line;
  }
  for (const char* line : {"stderr closed", "warning: low space", "fail", "err or", ""}) {
    EXPECT_FALSE(pty::is_error_line(line)) << line;
  }
}

TEST(PtyRules, KeepTail) {
  // A text of exactly the limit comes back unchanged.
  EXPECT_EQ(pty::keep_tail("short", 5), "short");
  // 100 letters and four characters of three bytes make 112 bytes, so 12 are over the limit even
  // before the marker is counted. The limit is in bytes and includes the marker.
  const std::string text = std::string(100, 'a') + "中文结尾";
  const std::string kept = pty::keep_tail(text, 100);
  EXPECT_LE(kept.size(), 100u);
  EXPECT_EQ(kept.rfind("...(", 0), 0u) << kept;
  EXPECT_EQ(kept.substr(kept.size() - 12), "中文结尾");
  // Cut inside a character: the tail starts on the next whole one.
  for (std::size_t limit = 60; limit < 90; ++limit) {
    std::string k =
        pty::keep_tail(std::string(10, 'a') + std::string(30, 'x') + "中文中文中文", limit);
    EXPECT_EQ(utf8::repair(k), k) << limit;
    EXPECT_LE(k.size(), limit);
  }
}

// The held tail gives the text that the whole output would give, however much came before it.
TEST(PtyRules, TailLinesGiveWhatTheWholeOutputWould) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::size_t limit;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("line " + std::to_string(i) + "\r\n");
  // The sizes sit around the limit. "Just over" is 60 + 1 + 60 = 121 bytes against 100, where the
  // separator counts too; the last case joins to 999 + 1 + 24 + 1 + 3 = 1028 against 1000.
  const std::vector<Case> cases = {
      {"nothing", {}, 100},
      {"one empty line", {""}, 100},
      {"fits", {"a\r\n", "", "b\r\n"}, 100},
      {"just over", {std::string(60, 'a'), std::string(60, 'b')}, 100},
      {"many lines", many, 1000},
      {"one line longer than the limit", {"x", std::string(5000, 'y'), "z"}, 1000},
      {"characters across the cut", {std::string(999, 'a'), "中文中文中文中文", "end"}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pty::TailLines tail(c.limit);
    std::string whole;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      tail.push(c.lines[i]);
      // The separator goes between lines and not after the last one. Lines that carry their own CR
      // LF keep it, so "a\r\n" is followed by another newline.
      whole += (i ? "\n" : "") + c.lines[i];
    }
    // keep_tail over the full text is the reference, so a change to its marker or its cutting must
    // be matched in TailLines.
    EXPECT_EQ(tail.text(), pty::keep_tail(whole, c.limit));
  }
}

TEST(ProcessTable, ReapedPidsAreNeverSignalled) {
  ProcessTable table;
  // -1 stands for a token whose run has no pid yet. Passed to kill, -1 would address every process
  // the caller may signal, so the table must answer false without calling it.
  table.set("app_1", -1);
  EXPECT_FALSE(table.signal("app_1", 0));  // not started yet
  EXPECT_FALSE(table.signal("other", 0));

  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  table.set("app_1", pid);
  EXPECT_TRUE(table.signal("app_1", SIGTERM));
  // reap waits for the child and returns its status in the runner's form, negative for a signal.
  // The entry stays, marked as reaped.
  EXPECT_EQ(table.reap("app_1", pid), -SIGTERM);
  EXPECT_EQ(table.get("app_1"), (ProcessEntry{pid, true}));
  EXPECT_FALSE(table.signal("app_1", SIGTERM));

  // A token given to a new run meanwhile keeps its new entry.
  pid_t second = fork();
  if (second == 0) _exit(4);
  // The token now belongs to a newer run while the second child is still to be reaped. reap must
  // return that child's status, 4, and leave the entry alone because its pid is a different one.
  table.set("app_1", -1);
  EXPECT_EQ(table.reap("app_1", second), 4);
  EXPECT_EQ(table.get("app_1"), (ProcessEntry{-1, false}));
  EXPECT_TRUE(table.erase("app_1"));
  EXPECT_FALSE(table.contains("app_1"));
}

}  // namespace
}  // namespace velm
