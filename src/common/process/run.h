// The captured runner: one program from an argument vector, its output held whole.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velm::process {

struct RunOptions {
  // Written to the child's standard input, which is then closed; absent: the caller's standard
  // input is inherited.
  std::optional<std::string> input = std::nullopt;
  // false: standard error is inherited, not captured.
  bool merge_stderr = true;
};

struct RunResult {
  int status;          // exit code, or the negated signal number
  std::string output;  // standard output (and standard error) in the order written, bytes as-is
};

// Runs argv to its end through the spawn facility; no shell sees the words. Throws
// std::system_error when the program cannot be started (a missing program included).
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program that had to succeed ended with another status; what() names the words, the status
// and the captured output.
class CommandError : public std::runtime_error {
 public:
  CommandError(std::vector<std::string> argv, int status, const std::string& output);
  std::vector<std::string> argv;
  int status;
};

// run(), with any status but 0 thrown as CommandError.
RunResult run_checked(const std::vector<std::string>& argv, const RunOptions& options = {});

struct SplitRunResult {
  int status;
  std::string output;  // standard output alone
  std::string error;   // standard error alone
};

// As run, with standard error captured on its own (merge_stderr is not looked at).
SplitRunResult run_split(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace velm::process
