/*
 * Checks the text helpers used on commands and terminal output: splitting into words and lines,
 * stripping white space, spotting error lines and cutting long output to its tail. These are
 * tables of input and expected result. The last case uses real forked children to check that a
 * ProcessTable signals a process only between its start and its collection.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/text/utf8.h"
#include "common/utils/pty_runner.h"
#include "common/utils/shell_split.h"

namespace velm {
namespace {

using Words = std::vector<std::string>;

TEST(ShellSplit, Words) {
  struct Case {
    std::string text;
    Words words;
  };
  // Pieces that touch join into one word, so a'b c'"d"e gives "ab cde", while a pair of empty
  // quotes still makes an empty word.
  const std::vector<Case> cases = {
      {"ls -l /tmp", {"ls", "-l", "/tmp"}},
      {" \t a\r\nb \n", {"a", "b"}},
      {"echo 'a b' c", {"echo", "a b", "c"}},
      {"echo a | grep b ; x & y < z > w # c",
       {"echo", "a", "|", "grep", "b", ";", "x", "&", "y", "<", "z", ">", "w", "#", "c"}},
      {"echo $HOME ~ * $(id) `id`", {"echo", "$HOME", "~", "*", "$(id)", "`id`"}},
      {"a'b c'\"d\"e", {"ab cde"}},
      {"x '' \"\" y", {"x", "", "", "y"}},
      {R"(a\ b \'c\" \\)", {"a b", "'c\"", "\\"}},
      {R"("q\"q" "b\\s" "k\n$")", {"q\"q", "b\\s", "k\\n$"}},
      {R"('in\single')", {"in\\single"}},
      {"a\\\nb", {"a\nb"}},
      {"中文 '参 数'", {"中文", "参 数"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.text), c.words) << c.text;
}

TEST(ShellSplit, UnfinishedTextIsAnError) {
  for (const char* text : {"echo 'open", "echo \"open", "echo \"end\\\"", "trailing\\"}) {
    EXPECT_THROW(shell_split(text), std::invalid_argument) << text;
  }
}

TEST(PtyText, SplitLines) {
  struct Case {
    std::string text;
    Words plain, kept;
  };
  // "\r\n" is one line end but "\n\r" is two, with an empty line between them. A line end at the
  // close of the text opens no further line, so "10%\r20%\r" gives two.
  const std::vector<Case> cases = {
      {"a\r\n\r\nb\r\n", {"a", "", "b"}, {"a\r\n", "\r\n", "b\r\n"}},
      {"10%\r20%\r", {"10%", "20%"}, {"10%\r", "20%\r"}},
      {"tail", {"tail"}, {"tail"}},
      {"a\n\rb", {"a", "", "b"}, {"a\n", "\r", "b"}},
      {"v\vf\fx\034y\035z\036",
       {"v", "f", "x", "y", "z"},
       {"v\v", "f\f", "x\034", "y\035", "z\036"}},
      {"n\xC2\x85l\xE2\x80\xA8p\xE2\x80\xA9q",
       {"n", "l", "p", "q"},
       {"n\xC2\x85", "l\xE2\x80\xA8", "p\xE2\x80\xA9", "q"}},
      {"unit\x1fsep", {"unit\x1fsep"}, {"unit\x1fsep"}},  // 0x1F is space, not a boundary
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pty::split_lines(c.text, false), c.plain) << c.text;
    EXPECT_EQ(pty::split_lines(c.text, true), c.kept) << c.text;
  }
}

TEST(PtyText, Strip) {
  struct Case {
    std::string in, both, right;
  };
  // 0x1F is stripped as white space here although split_lines does not break at it.
  const std::vector<Case> cases = {
      {"  a b  ", "a b", "  a b"},
      {"\t\x0b\x1f x\x1c\r\n", "x", "\t\x0b\x1f x"},
      {"\xE3\x80\x80中文\xC2\xA0\xE2\x80\x83", "中文",
       "\xE3\x80\x80中文"},                                    // U+3000, NBSP, EM SPACE
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},  // zero-width space is no white space
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pty::strip(c.in), c.both) << c.in;
    EXPECT_EQ(pty::rstrip(c.in), c.right) << c.in;
  }
}

TEST(PtyText, ErrorWords) {
  // The match ignores case and looks inside words, so "terror" counts through its "error".
  for (const char* line : {"ERROR: disk full", "0 errors", "Build FAILED", "no terror here",
                           "Exception in thread main", "eXcEpTiOn"}) {
    EXPECT_TRUE(pty::is_error_line(line)) << line;
  }
  // "stderr" holds only "err", and "fail" alone is not enough although "FAILED" is.
  for (const char* line : {"stderr closed", "warning: low space", "fail", "err or", ""}) {
    EXPECT_FALSE(pty::is_error_line(line)) << line;
  }
}

TEST(PtyText, KeepTail) {
  EXPECT_EQ(pty::keep_tail("short", 5), "short");
  // 100 letters and four characters of three bytes make 112 bytes, so a limit of 100 forces a cut.
  const std::string text = std::string(100, 'a') + "中文结尾";
  const std::string kept = pty::keep_tail(text, 100);
  EXPECT_LE(kept.size(), 100u);
  // The marker put in front counts towards the limit, and the end of the text survives whole.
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

TEST(ProcessTable, ReapedPidsAreNeverSignalled) {
  ProcessTable table;
  // -1 holds the place of a run with no process yet. It must not reach kill(), where -1 means
  // every process the caller may signal.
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
  EXPECT_EQ(table.reap("app_1", pid), -SIGTERM);
  // reap() leaves the entry in place but marks it finished, which is what makes the next signal()
  // refuse: the kernel may already have given the number to another process.
  EXPECT_EQ(table.get("app_1"), (ProcessEntry{pid, true}));
  EXPECT_FALSE(table.signal("app_1", SIGTERM));

  // A token given to a new run meanwhile keeps its new entry.
  pid_t second = fork();
  if (second == 0) _exit(4);
  table.set("app_1", -1);
  // The entry now holds -1, not the pid being reaped, so the child is collected and its status 4
  // returned while the entry stays unfinished.
  EXPECT_EQ(table.reap("app_1", second), 4);
  EXPECT_EQ(table.get("app_1"), (ProcessEntry{-1, false}));
  EXPECT_TRUE(table.erase("app_1"));
  EXPECT_FALSE(table.contains("app_1"));
}

}  // namespace
}  // namespace velm
