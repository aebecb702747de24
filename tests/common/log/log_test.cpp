// The process log: record layout, one output per console and per file, paths that fail.
#include "common/log/log.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm::test {
namespace {

const std::regex kRecord(
    R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}) - velm - (INFO|WARNING|ERROR) - (.*)$)");

class ProcessLogTest : public ::testing::Test {
 protected:
  TempDir dir{"velm-log"};
};

TEST_F(ProcessLogTest, EveryLineHasTheRecordLayoutWhenManyThreadsLog) {
  Log log((dir / "threads.log").string());
  constexpr int kThreads = 8, kEach = 150;
  const char* levels[] = {"INFO", "WARNING", "ERROR"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        // Format directives and Chinese text must come out as they stand.
        std::string msg = "t" + std::to_string(t) + "-" + std::to_string(i) + " %s {} 安装";
        switch (i % 3) {
          case 0:
            log.info(msg);
            break;
          case 1:
            log.warning(msg);
            break;
          default:
            log.error(msg);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::string, int> seen;
  for (const auto& line : lines_of(dir / "threads.log")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kRecord)) << line;
    const std::string msg = m[9];
    const int i = std::stoi(msg.substr(msg.find('-') + 1));
    EXPECT_EQ(m[8], levels[i % 3]) << line;
    EXPECT_EQ(msg.substr(msg.find(' ')), " %s {} 安装") << line;
    ++seen[msg];
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
  for (const auto& [msg, n] : seen) EXPECT_EQ(n, 1) << msg;
}

TEST_F(ProcessLogTest, EachRecordIsWrittenOnceToTheConsoleAndToEachFile) {
  fs::create_directories(dir / "sub");
  fs::create_symlink("one.log", dir / "link.log");
  // Three spellings of one file and a second file.
  Log a((dir / "one.log").string());
  Log b((dir / "sub/../one.log").string());
  Log c((dir / "link.log").string());
  Log d((dir / "two.log").string());

  ::testing::internal::CaptureStderr();
  b.info("once-only marker");
  const std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(count(console, "once-only marker"), 1u) << console;
  EXPECT_EQ(count(read_file(dir / "one.log"), "once-only marker"), 1u);
  // Every file of the process receives every record of the process.
  EXPECT_EQ(count(read_file(dir / "two.log"), "once-only marker"), 1u);
  EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
}

TEST_F(ProcessLogTest, ConsoleGetsTheSameRecordLayout) {
  Log log((dir / "console.log").string());
  ::testing::internal::CaptureStderr();
  log.warning("on the console");
  const std::string console = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  std::string line = console.substr(0, console.find('\n'));
  ASSERT_TRUE(std::regex_match(line, m, kRecord)) << console;
  EXPECT_EQ(m[8], "WARNING");
  EXPECT_EQ(m[9], "on the console");
}

// The container configurations are detail records: always in the file, on the console only when
// asked for (velm --verbose), and then once, as INFO records like the others.
TEST_F(ProcessLogTest, DetailRecordsReachTheConsoleOnlyWhenAskedFor) {
  Log log((dir / "detail.log").string());
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "hidden");
    Log::show_details(shown);
    ::testing::internal::CaptureStderr();
    log.detail("crun mounts : [...]");
    log.info("an ordinary record");
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(console, "crun mounts : [...]"), shown ? 1u : 0u) << console;
    EXPECT_EQ(count(console, "an ordinary record"), 1u) << console;
  }
  Log::show_details(false);
  const std::string file = read_file(dir / "detail.log");
  EXPECT_EQ(count(file, " - velm - INFO - crun mounts : [...]"), 2u) << file;
  EXPECT_EQ(count(file, "an ordinary record"), 2u) << file;
}

TEST_F(ProcessLogTest, MissingDirectoriesAreCreatedAndABareNameUsesTheWorkingDirectory) {
  const fs::path deep = dir / "a/b/c/deep.log";
  Log(deep.string()).info("deep record");
  EXPECT_EQ(count(read_file(deep), "deep record"), 1u);

  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  try {
    Log("bare.log").info("bare record");
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
  EXPECT_EQ(count(read_file(dir / "bare.log"), "bare record"), 1u);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask of the process while it lives: a log's access is its own, not the caller's umask.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The logs hold every user's command lines and output: no other user reads them, whatever the
// umask, someone's chmod or a rotation did.
TEST_F(ProcessLogTest, AFileIsReadByItsOwnerAndAdmAloneOnEveryWriteAndAfterARotation) {
  const Umask open_umask(0);
  const fs::path file = dir / "var/log/velm/velm-run.log";
  Log log(file.string());
  log.info("first");
  EXPECT_EQ(mode_of(dir / "var/log/velm"), 0755u) << "a directory others could write";
  EXPECT_EQ(mode_of(file), 0640u);
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const group* adm = ::getgrnam("adm");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, adm ? adm->gr_gid : 0u);
  }

  fs::permissions(file, fs::perms(0644));
  log.info("after a chmod");
  EXPECT_EQ(mode_of(file), 0640u);

  // As logrotate without copytruncate moves it: the next record goes to a fresh file.
  fs::rename(file, file.string() + ".1");
  log.warning("after the rotation");
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(count(read_file(file), "after the rotation"), 1u);
  EXPECT_EQ(count(read_file(file.string() + ".1"), "after the rotation"), 0u);
  EXPECT_EQ(count(read_file(file.string() + ".1"), "after a chmod"), 1u);

  // A log that another program appends to (script's typescript) is made the same way.
  const fs::path typescript = dir / "var/log/velm/velm-install.log";
  Log::prepare(typescript.string());
  EXPECT_EQ(read_file(typescript), "");
  EXPECT_EQ(mode_of(typescript), 0640u);
  fs::permissions(typescript, fs::perms(0666));
  Log::prepare(typescript.string());
  EXPECT_EQ(mode_of(typescript), 0640u);
}

TEST_F(ProcessLogTest, ExistingContentIsKept) {
  write_file(dir / "kept.log", "earlier line\n");
  Log((dir / "kept.log").string()).error("later line");
  auto lines = lines_of(dir / "kept.log");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines.back().find(" - velm - ERROR - later line"), std::string::npos);
}

TEST_F(ProcessLogTest, RecordsBelowTheThresholdAreDropped) {
  Log strict((dir / "strict.log").string(), LogLevel::ERROR);
  EXPECT_FALSE(strict.info_enabled());
  strict.info("dropped info");
  strict.warning("dropped warning");
  strict.error("kept error");
  Log reset((dir / "reset.log").string());  // back to INFO for whatever logs next
  EXPECT_TRUE(reset.info_enabled());
  const std::string text = read_file(dir / "strict.log");
  EXPECT_EQ(count(text, "dropped"), 0u) << text;
  EXPECT_EQ(count(text, "kept error"), 1u) << text;
}

TEST_F(ProcessLogTest, PathsThatFail) {
  write_file(dir / "plain", "x");
  fs::create_directories(dir / "adir");
  struct Case {
    std::string name;
    std::string path;
    bool invalid_path;  // true: "Invalid log path: <path>"; false: the open error
    std::errc open_error;
  };
  const std::vector<Case> cases = {
      {"parent cannot be created", (dir / "plain/sub/x.log").string(), true, {}},
      {"path holds a NUL byte", (dir / "nul").string() + std::string(1, '\0') + "/x.log", true, {}},
      {"parent is a regular file", (dir / "plain/x.log").string(), false,
       std::errc::not_a_directory},
      {"path is a directory", (dir / "adir").string(), false, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Log log(c.path);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_FALSE(c.invalid_path) << e.what();
      EXPECT_EQ(e.code(), std::make_error_condition(c.open_error)) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.invalid_path) << e.what();
      // what() is a C string: a NUL inside the path ends it there.
      EXPECT_STREQ(e.what(), ("Invalid log path: " + c.path).c_str());
    }
  }
  EXPECT_FALSE(fs::exists(dir / "plain/sub"));
}

// A process whose first output cannot be written (/dev/full) and whose second can; prints what
// went to stderr after the console's own records.
VELM_FRESH_CASE(failing_output) {
  Log full("/dev/full");
  Log kept(args.at(0));
  for (int i = 0; i < 3; ++i) kept.info("record " + std::to_string(i));
  return 0;
}

TEST_F(ProcessLogTest, AnOutputThatFailsHidesNothingFromTheOthers) {
  const fs::path kept = dir / "kept.log";
  auto [status, err] = run_fresh("failing_output", {kept.string()});
  EXPECT_EQ(status, 0) << err;
  const std::string text = read_file(kept);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count(text, "record " + std::to_string(i)), 1u) << text;
  // Reported once on stderr, however many records it missed.
  EXPECT_EQ(count(err, "/dev/full"), 1u) << err;
  EXPECT_EQ(count(err, "record 2"), 1u) << "the console gets every record too: " << err;
}

}  // namespace
}  // namespace velm::test
