// The per-application log: one writer per path, its record layout, no following of links.
#include <gtest/gtest.h>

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

TEST_F(FixedLogTest, AMissingDirectoryIsTheCallersFailure) {
  EXPECT_THROW(FixedLog((dir / "none/x.log").string()), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "none"));
}

}  // namespace
}  // namespace velm::test
