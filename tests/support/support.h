// Small helpers shared by the tests: temporary trees, files, captured commands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// Runs shell text through /bin/sh and the one runner (common/process/run.h): (exit status or
// negated signal, standard output and error together).
std::pair<int, std::string> sh(const std::string& command);

// Runs python3 on `script` (written into dir) with the words `args`; its standard output. A
// failing script fails the test.
std::string python(const TempDir& dir, const std::string& script, const std::string& args);

// Source and build directories of the project.
fs::path source_dir();
fs::path binary_dir();

// What `body` writes on standard output and standard error, in the order written (as a
// terminal shows both).
std::string output_of(const std::function<void()>& body);

// True inside tests/support/sandbox.
bool in_sandbox();

// Starts argv in a session of its own (kill(-pid, ...) then ends the whole tree); its id.
pid_t start_session(std::vector<std::string> argv);
// The process runs and has not ended (a zombie has).
bool process_alive(pid_t pid);
// Waits up to 3 seconds for the process to end; whether it did.
bool process_gone_soon(pid_t pid);

}  // namespace velm::test
