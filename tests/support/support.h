// Small helpers shared by the tests: temporary trees, files, captured commands.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace velm::test {

namespace fs = std::filesystem;

// A fresh directory removed with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Runs a shell command; returns (exit status or negated signal, stdout+stderr).
std::pair<int, std::string> sh(const std::string& command);

// Source and build directories of the project.
fs::path source_dir();
fs::path binary_dir();

// True inside tests/support/sandbox.
bool in_sandbox();

}  // namespace velm::test
