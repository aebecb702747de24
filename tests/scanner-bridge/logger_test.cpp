// The bridge logger: line layout, the debug switch, cuts, standard error and shared appends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "scanner-bridge/common/sane_logger.h"
#include "support/support.h"

namespace {

using velm::test::read_file;
using velm::test::TempDir;

// A file that cannot be opened gives no lines, so callers check the count before they index.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs body in a child process with the logger's fresh state; returns its exit status.
template <typename F>
int inChild(F body) {
  // The child leaves by _exit, which skips the exit handlers and buffered output inherited from
  // the test process. Its return value is what reaches the parent; a failed expectation inside the
  // body would not. Death by a signal gives 100 plus its number, so an abort, signal 6, gives 106.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The groups are 1 the application name, 2 the process id, 3 the level and 4 the text; the tests
// index them by these numbers.
const std::regex kLine(
    R"(^\[\d{14}\.\d{3}\]\[([^\]]*)\]\[(\d+)\]\[(DEBUG|INFO|WARN|ERROR)\] (.*)$)");

TEST(SaneLogger, WritesTheLineLayoutAndCreatesTheDirectories) {
  TempDir dir;
  const std::string path = (dir / "a/b/.log/bridge.log").string();
  initSaneLogger(path.c_str());
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b/.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  logMessage(vodo::LOG_INFO, "hello %d %s", 5, "world");
  setAppName("test");
  // Only the warning is logged during the capture: unlike an error, it must not be copied to
  // standard error.
  testing::internal::CaptureStderr();
  logMessage(vodo::LOG_WARN, "%s", "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  initSaneLogger(path.c_str());  // back to the process's own name
  logMessage(vodo::LOG_INFO, "third");

  const auto got = lines(path);
  ASSERT_EQ(got.size(), 3u);
  std::smatch m;
  // The kernel cuts this name to 15 characters and the file ends it with a newline, so it is read
  // here and trimmed instead of being taken from the program's path.
  const std::string comm = read_file("/proc/self/comm");
  const std::string own = comm.substr(0, comm.find('\n'));
  ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
  EXPECT_EQ(m[1], own);
  EXPECT_EQ(m[2], std::to_string(getpid()));
  EXPECT_EQ(m[3], "INFO");
  EXPECT_EQ(m[4], "hello 5 world");
  ASSERT_TRUE(std::regex_match(got[1], m, kLine)) << got[1];
  EXPECT_EQ(m[1], "test");
  EXPECT_EQ(m[3], "WARN");
  ASSERT_TRUE(std::regex_match(got[2], m, kLine)) << got[2];
  EXPECT_EQ(m[1], own);
}

TEST(SaneLogger, DebugSwitch) {
  // A variable set to "0" still turns debug lines on, while the character '0' passed to
  // setLogLevel turns them off, even after the variable turned them on. The number 0 is not that
  // character and turns them on.
  const struct {
    const char* env;  // VODO_LOG_LEVEL, null for unset
    int set;          // setLogLevel argument after init, -1 for none
    bool debug;
  } rows[] = {
      {nullptr, -1, false}, {"0", -1, true},    {"", -1, true},        {"1", '0', false},
      {nullptr, '5', true}, {nullptr, 0, true}, {nullptr, '0', false},
  };
  TempDir dir;
  const std::string path = (dir / "log").string();
  for (const auto& row : rows) {
    // This global outlives a row, so it is put back before each init; otherwise a row with the
    // variable unset could inherit the level of the row before.
    logLevelEnv = '0';
    if (row.env) {
      setenv("VODO_LOG_LEVEL", row.env, 1);
    } else {
      unsetenv("VODO_LOG_LEVEL");
    }
    initSaneLogger(path.c_str());
    if (row.set >= 0) setLogLevel(row.set);
    // All rows append to one file, so growth around the single call tells whether its line was
    // written.
    const size_t before = read_file(path).size();
    logMessage(vodo::LOG_DEBUG, "debug line");
    const bool shown = read_file(path).size() > before;
    EXPECT_EQ(shown, row.debug) << (row.env ? row.env : "(unset)") << " " << row.set;
  }
  unsetenv("VODO_LOG_LEVEL");
  logLevelEnv = '0';
}

TEST(SaneLogger, CutsLongTextsAndCopiesErrorsToStandardError) {
  TempDir dir;
  const std::string path = (dir / "log").string();
  initSaneLogger(path.c_str());
  // The limit of 4095 characters applies to the text alone: the prefix stays whole and the newline
  // is still written, or the error below would not be a line of its own.
  logMessage(vodo::LOG_INFO, "%s", std::string(5000, 'x').c_str());
  testing::internal::CaptureStderr();
  logMessage(vodo::LOG_ERROR, "failed %s", "here");
  const std::string err = testing::internal::GetCapturedStderr();
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, kLine));
  EXPECT_EQ(m[4], std::string(4095, 'x'));
  // The copy equals the file's line down to the time stamp.
  EXPECT_EQ(err, got[1] + "\n");
}

TEST(SaneLogger, WithoutAFileNothingIsWrittenAndNothingFails) {
  TempDir dir;
  // A regular file in a directory's place makes the open fail for root as well, which missing
  // permissions would not.
  const std::string blocked = (dir / "file").string();
  velm::test::write_file(blocked, "");
  testing::internal::CaptureStderr();
  const int rc = inChild([&] {
    initSaneLogger((blocked + "/log").c_str());  // a file stands where the directory would be
    logMessage(vodo::LOG_ERROR, "lost");
    initSaneLogger(nullptr);  // changes nothing
    logMessage(vodo::LOG_ERROR, "lost too");
    return 0;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  // The exact comparison also shows that neither lost error was copied to standard error and that
  // the null path printed nothing.
  EXPECT_EQ(err, "[SANELOGGER] Error opening log file: Not a directory\n");
  // A relative path opens in the working directory and makes no directory.
  EXPECT_EQ(inChild([&] {
              // The directory is changed in the child, so the test process keeps its own.
              if (chdir(dir.path().c_str()) != 0) return 1;
              initSaneLogger("relative.log");
              logMessage(vodo::LOG_INFO, "here");
              return 0;
            }),
            0);
  EXPECT_EQ(lines((dir / "relative.log").string()).size(), 1u);
}

TEST(SaneLogger, ProcessesAppendingTogetherWriteWholeLines) {
  TempDir dir;
  const std::string path = (dir / "shared.log").string();
  constexpr int kProcesses = 4, kLines = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child opens the log after the fork, so the children share no file offset and whole
      // lines depend on how the logger appends.
      initSaneLogger(path.c_str());
      for (int i = 0; i < kLines; ++i) {
        logMessage(vodo::LOG_INFO, "%d %s", i, std::string((i * 37) % 4000, 'a' + p).c_str());
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  const auto got = lines(path);
  ASSERT_EQ(got.size(), size_t(kProcesses * kLines));
  for (const auto& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 80);
    const std::string text = m[4];
    // The conversion stops at the space after the number.
    const int i = std::stoi(text);
    const std::string fill = text.substr(text.find(' ') + 1);
    EXPECT_EQ(fill.size(), size_t((i * 37) % 4000));
    EXPECT_EQ(fill.find_first_not_of(fill.empty() ? 'a' : fill[0]), std::string::npos);
  }
}

}  // namespace
