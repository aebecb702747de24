// Exit status recovery and error texts of the job service, on typescripts of real script runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "bus/velmdbus/velm_dbus.h"
#include "common/process/run.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velm {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// One bus and one service object serve all tests of the suite, so the service log runs on from
// test to test. Each test reads it through new_records(), which returns only what was added since
// seen_.
class ExitStatus : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new test::PrivateBus();
    service_ = new VelmDbus();  // one per process, as the launcher has it
  }
  static void TearDownTestSuite() { delete bus_; }

  // The service log's records since the last call.
  std::string new_records() {
    std::string all = read_file(VelmDbus::SERVICE_LOG);
    // The clamp covers a log that has become shorter than seen_: substr throws when its start lies
    // past the end, while a start equal to the size gives an empty string.
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
  }
  // Moves seen_ to the end of the log, so records of earlier tests don't count for this one.
  void SetUp() override { new_records(); }

  // A typescript as script writes it for a command that ends with `code`.
  static std::string real_typescript(const fs::path& path, int code) {
    // With -c the typescript's closing line holds the command's status as COMMAND_EXIT_CODE="3".
    // Because of -a a second run on the same path would append to the first.
    process::run({"script", "-a", "-e", "-q", "-c", "echo hello; exit " + std::to_string(code),
                  path.string()});
    return read_file(path);
  }

  static test::PrivateBus* bus_;
  static VelmDbus* service_;
  std::size_t seen_ = 0;
  test::TempDir dir_;
};

test::PrivateBus* ExitStatus::bus_ = nullptr;
VelmDbus* ExitStatus::service_ = nullptr;

// Searches from the end because the part to edit is in the closing line, and the command's output
// or the header may hold the same text. Without a match the text comes back unchanged.
std::string replace_last(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.rfind(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(ExitStatus, TypescriptsOfRealRunsEdited) {
  const fs::path ts = dir_ / "velm-install.log";
  const std::string base = real_typescript(ts, 3);
  // The rows below edit exactly this field and the final line feed. If either were missing,
  // replace_last would change nothing and the rows would test the wrong text.
  ASSERT_NE(base.find("COMMAND_EXIT_CODE=\"3\""), std::string::npos) << base;
  ASSERT_EQ(base.back(), '\n');
  struct Row {
    const char* what;
    std::string content;
    // 0 is also the result for a last line without a code; those rows expect no record at all.
    int parsed;
    const char* logged;  // the record of the parse, or nothing
  };
  // Only the last line counts: a second line feed makes it empty, and another writer's line hides
  // the code, so both give 0. A final line without a line feed is still read. Of several fields
  // the first with digits decides, so "" followed by "6" gives 6. Forty nines don't fit an int and
  // give INT_MAX, while the record shows the digits as text.
  const Row rows[] = {
      {"as written", base, 3, "INFO - 解析的退出码: 3"},
      {"leading zeros", replace_last(base, "\"3\"", "\"007\""), 7, "INFO - 解析的退出码: 007"},
      {"40 digits", replace_last(base, "\"3\"", "\"" + std::string(40, '9') + "\""), INT_MAX,
       "INFO - 解析的退出码: 9999999999"},
      {"two line feeds at the end", base + "\n", 0, nullptr},
      {"no line feed at the end", base.substr(0, base.size() - 1), 3, "解析的退出码: 3"},
      {"bad bytes in the last line", replace_last(base, "[COMMAND_EXIT", "\xff\xfe[COMMAND_EXIT"),
       3, "解析的退出码: 3"},
      {"another writer's line after it", base + "other job's output\n", 0, nullptr},
      {"a last line longer than a block",
       base + std::string(10000, 'x') + " COMMAND_EXIT_CODE=\"4\"\n", 4, "解析的退出码: 4"},
      {"one line and no line feed", "COMMAND_EXIT_CODE=\"5\"", 5, "解析的退出码: 5"},
      {"no digits, then digits", "COMMAND_EXIT_CODE=\"\" COMMAND_EXIT_CODE=\"6\"\n", 6,
       "解析的退出码: 6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(ts, row.content);
    EXPECT_EQ(service_->_parse_exit_code(ts), row.parsed);
    const std::string records = new_records();
    if (row.logged) {
      EXPECT_NE(records.find(row.logged), std::string::npos) << records;
    } else {
      EXPECT_EQ(records, "");
    }
  }
  write_file(ts, replace_last(base, "[COMMAND_EXIT", "\xff\xfe[COMMAND_EXIT"));
  const auto line = service_->_get_last_line(ts);
  ASSERT_TRUE(line);
  // The byte 0xff occurs in no valid UTF-8, so the line has to be cleaned of it and still keep its
  // readable start.
  EXPECT_EQ(line->find('\xff'), std::string::npos);
  EXPECT_EQ(line->rfind("Script done on ", 0), 0u) << *line;
}

TEST_F(ExitStatus, UnreadableTypescripts) {
  struct Row {
    const char* what;
    // A function and not a path, because each file has to be made in the directory of the running
    // test.
    std::function<fs::path(const test::TempDir&)> make;
    const char* logged;
  };
  const Row rows[] = {
      {"missing", [](const test::TempDir& d) { return d / "gone.log"; },
       "ERROR - 日志文件不存在: "},
      {"one byte",
       [](const test::TempDir& d) {
         write_file(d / "one.log", "x");
         return d / "one.log";
       },
       "ERROR - 读取日志失败: "},
      {"a directory",
       [](const test::TempDir& d) {
         fs::create_directory(d / "dir.log");
         return d / "dir.log";
       },
       "ERROR - 读取日志失败: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path path = row.make(dir_);
    EXPECT_EQ(service_->_get_last_line(path), std::nullopt);
    EXPECT_EQ(service_->_parse_exit_code(path), 0);
    const std::string records = new_records();
    // Both calls above may have written records, and they are read together: the expected text has
    // to appear at least once.
    EXPECT_NE(records.find(row.logged), std::string::npos) << records;
  }
}

// script -e hands on the command's status; the shared typescript speaks only when the wait
// fails.
TEST_F(ExitStatus, TheWrappersOwnStatusWinsOverTheTypescript) {
  const fs::path ts = dir_ / "ts.log";
  struct Row {
    const char* what;
    const char* command;
    const char* typescript;
    bool reap_first;  // someone else collects the status: the wait fails
    int final_code;
  };
  // The shell kills itself in the third row, so the status is the negated signal number, -9. With
  // a failed wait the typescript's 3 is taken; when its last line has no code either, the result
  // is -999, not the 0 that _parse_exit_code alone would give.
  const Row rows[] = {
      {"typescript 3, wrapper 0", "exit 0", "Script done [COMMAND_EXIT_CODE=\"3\"]\n", false, 0},
      {"typescript 0, wrapper 5", "exit 5", "Script done [COMMAND_EXIT_CODE=\"0\"]\n", false, 5},
      {"killed wrapper", "kill -9 $$", "", false, -9},
      {"failed wait, typescript 3", "exit 0", "Script done [COMMAND_EXIT_CODE=\"3\"]\n", true, 3},
      {"failed wait, no closing line", "exit 0", "some output\n", true, -999},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(ts, row.typescript);
    process::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", row.command};
    process::Child child(options);
    if (row.reap_first) {
      int status = 0;
      // Once the status is collected here the kernel has no child left to report, so the service's
      // own wait on this pid fails.
      ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
    }
    EXPECT_EQ(service_->_get_final_exit_code(child, ts), row.final_code);
  }
}

TEST_F(ExitStatus, ErrorTexts) {
  const fs::path file = VelmDbus::AGENT_INSALL_ERROR;
  fs::create_directories(file.parent_path());
  const std::string depends(VelmErrors::DEPENDS_ERROR.second());
  struct Row {
    const char* what;
    int code;
    std::optional<std::string> file;  // written after the job began, unless `old`
    bool old;
    bool install;
    std::string message;
  };
  // A fresh file with a JSON array of texts replaces the code's message, whatever the code: the
  // entries are joined by commas without blanks, and an empty array leaves just the prefix. Other
  // content falls back to the code's text, as does the last row, whose 70000 letters plus four
  // characters of JSON exceed 65536 bytes.
  const Row rows[] = {
      {"a known code", 4, std::nullopt, false, true, "软件包文件不存在"},
      {"an unknown code", 77, std::nullopt, false, true, "未知错误（代码：77）"},
      {"a failed wait", -999, std::nullopt, false, true, "未知错误（代码：-999）"},
      {"two entries", 12, R"x(["libfoo (>= 2)", "libbar"])x", false, true,
       depends + "libfoo (>= 2),libbar"},
      {"an empty array, any code", 24, "[]", false, true, depends},
      {"a file older than the job", 11, R"(["libfoo"])", true, true, "软件包安装失败"},
      {"not for a removal or build", 13, R"(["libfoo"])", false, false, "软件包卸载失败"},
      {"not an array", 11, R"({"a": 1})", false, true, "软件包安装失败"},
      {"entries that are not texts", 11, R"(["a", 2])", false, true, "软件包安装失败"},
      {"not JSON", 11, "[\"a\"", false, true, "软件包安装失败"},
      {"above 64 KiB", 11, "[\"" + std::string(70000, 'a') + "\"]", false, true, "软件包安装失败"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    // Rows without a file must not find the one the previous row left.
    fs::remove_all(file, ec);
    if (row.file && row.old) {
      write_file(file, *row.file);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the coarse clock's tick
    }
    // The coarse clock can lag the precise one by a tick, as file times taken from it do. With a
    // precise start time, a file written right afterwards could look older than the job.
    timespec began{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
    if (row.file && !row.old) write_file(file, *row.file);
    // The call without a start time stands for removals and builds, and must leave even a fresh
    // file unused.
    const auto [code, message] = row.install ? service_->_get_error_info(row.code, began)
                                             : service_->_get_error_info(row.code);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(message, row.message);
  }
  std::error_code ec;
  fs::remove_all(file, ec);
  fs::create_directory(file);
  // Zero is the epoch, so the directory can't be turned down for its age, only for what it is.
  timespec began{};
  EXPECT_EQ(service_->_get_error_info(11, began).second, "软件包安装失败") << "a directory";
  fs::remove_all(file, ec);
}

TEST(FailureStatus, NeverZeroOrAbove) {
  EXPECT_EQ(VelmDbus::failure_status(3), -3);
  // INT_MAX can be negated without overflow, as the int range reaches one further below zero.
  // Codes already negative keep their sign, or a killed job's -9 would turn into a positive
  // status.
  EXPECT_EQ(VelmDbus::failure_status(INT_MAX), -INT_MAX);
  EXPECT_EQ(VelmDbus::failure_status(-9), -9);
  EXPECT_EQ(VelmDbus::failure_status(-999), -999);
}

}  // namespace
}  // namespace velm
