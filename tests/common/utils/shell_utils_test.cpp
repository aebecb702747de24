// Captured runners: status and output for exit codes, signals, CR handling and raw bytes.
#include "common/utils/shell_utils.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// Feeds shell commands from a table to three ShellUtils runners and holds them to the same
// expected status and text. gtest hands each RunCase to the test through GetParam. A row's command
// is run three times, so it must give the same result every time.
struct RunCase {
  const char* name;
  const char* command;
  int status;
  std::string output;
};

class CapturedRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(CapturedRun, GivesStatusAndOutput) {
  const auto& c = GetParam();
  EXPECT_EQ(ShellUtils::run_command_status_output(c.command), std::make_pair(c.status, c.output));
  EXPECT_EQ(ShellUtils::run_command_status(c.command), c.status);
  EXPECT_EQ(ShellUtils::run_command(c.command), c.output);
}

// A negative status is the signal that ended the shell itself; a child's death reaches the shell
// as 128 plus the signal, here 128 + 9 = 137. One final line feed is dropped, after CR handling.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapturedRun,
    ::testing::Values(
        RunCase{"one_trailing_lf_dropped", "printf 'a\\n\\n'", 0, "a\n"},
        RunCase{"exit_code_not_wait_status", "exit 3", 3, ""},
        RunCase{"exit_255", "exit 255", 255, ""},
        RunCase{"stderr_is_output", "echo err >&2", 0, "err"},
        RunCase{"streams_in_order", "echo 1; echo 2 >&2; echo 3", 0, "1\n2\n3"},
        RunCase{"cr_becomes_lf", "printf 'a\\r\\nb\\rc\\r\\n'", 0, "a\nb\nc"},
        RunCase{"shell_killed", "kill -9 $$", -9, ""},
        RunCase{"child_killed", "sh -c 'kill -9 $$'", 137, "Killed"},
        RunCase{"bytes_not_utf8_keep_status", "printf '\\377\\376 x\\r'; exit 4", 4, "\xFF\xFE x"},
        RunCase{"background_holds_output", "(sleep 0.2; echo late) & echo now", 0, "now\nlate"},
        RunCase{"not_executable", "/dev/null", 126, "/bin/sh: 1: /dev/null: Permission denied"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CapturedRun, MissingCommandGives127AndTheShellsMessage) {
  auto [status, out] = ShellUtils::run_command_status_output("velm-no-such-command");
  EXPECT_EQ(status, 127);
  // Only this part of the message is checked, as shells word the rest differently.
  EXPECT_NE(out.find("not found"), std::string::npos) << out;
}

}  // namespace
}  // namespace velm
