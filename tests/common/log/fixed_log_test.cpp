// The per-application log: one writer per path, its record layout, no following of links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "log_lines.h"
#include "support/support.h"

namespace velm::test {
namespace {

const std::regex kRecord(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (.*)$)");

class FixedLogTest : public ::testing::Test {
 protected:
  TempDir dir{"velm-fixedlog"};
};

TEST_F(FixedLogTest, ObjectsOfOnePathShareOneWriterAndWriteEachLineOnce) {
  const std::string path = (dir / "app.log").string();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&path, t] {
      FixedLog log(path);  // one object per thread, as one per request
      for (int i = 0; i < kEach; ++i) {
        const std::string msg = "line " + std::to_string(t) + "/" + std::to_string(i) + " {}%s";
        if (i % 2)
          log.error(msg);
        else
          log.info(msg);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string console = ::testing::internal::GetCapturedStderr();

  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::set<std::string> unique;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kRecord)) << line;
    // Neither a level nor a logger name is written.
    EXPECT_EQ(m[1].str().rfind("line ", 0), 0u) << line;
    unique.insert(m[1]);
  }
  EXPECT_EQ(unique.size(), lines.size());
  EXPECT_EQ(console.find("line "), std::string::npos) << "records reached the console";
}

TEST_F(FixedLogTest, AppendsToAnExistingFile) {
  write_file(dir / "old.log", "before\n");
  FixedLog((dir / "old.log").string()).info("after");
  auto lines = lines_of(dir / "old.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "before");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, kRecord));
  EXPECT_EQ(m[1], "after");
}

TEST_F(FixedLogTest, ALinkAtTheFileNameIsRefusedAndTriedAgainLater) {
  write_file(dir / "target", "untouched\n");
  const fs::path link = dir / "pkg.log";
  fs::create_symlink(dir / "target", link);
  try {
    FixedLog log(link.string());
    ADD_FAILURE() << "a link was opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels) << e.what();
  }
  EXPECT_EQ(read_file(dir / "target"), "untouched\n");

  fs::remove(link);
  FixedLog(link.string()).info("now a file");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(lines_of(link).size(), 1u);
  EXPECT_EQ(read_file(dir / "target"), "untouched\n");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A run's output is its owner's alone: 0600 from the start, whatever the umask, after a chmod,
// and in the file that a rotation leaves at the name.
TEST_F(FixedLogTest, TheFileIsItsOwnersAloneOnEveryWriteAndAfterARotation) {
  const mode_t old_umask = ::umask(0);
  const fs::path file = dir / "private.log";
  FixedLog log(file.string());
  ::umask(old_umask);
  EXPECT_EQ(mode_of(file), 0600u);
  fs::permissions(file, fs::perms(0644));
  log.info("after a chmod");
  EXPECT_EQ(mode_of(file), 0600u);

  // The caller opens the name afresh for each request (the run agent does, as the home's
  // owner): a file moved away leaves the next records to the new one.
  fs::rename(file, file.string() + ".1");
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  FixedLog(file.string(), fd).info("after the rotation");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(lines_of(file).size(), 1u);
  EXPECT_EQ(lines_of(file.string() + ".1").size(), 1u);
  // The same file again changes nothing: one writer, each record once.
  const int again = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(again, 0);
  FixedLog(file.string(), again).info("same file");
  EXPECT_EQ(lines_of(file).size(), 2u);
}

TEST_F(FixedLogTest, AMissingDirectoryIsTheCallersFailure) {
  EXPECT_THROW(FixedLog((dir / "none/x.log").string()), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "none"));
}

}  // namespace
}  // namespace velm::test
