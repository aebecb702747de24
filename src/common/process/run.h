// The captured runner: one program from an argument vector, its output held whole.
#pragma once

#include <optional>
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

}  // namespace velm::process
