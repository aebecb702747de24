/*
 * Gives the tests scratch directories, whole-file reads and writes, captured commands and process
 * checks. python() writes its script with write_file() and runs it through sh(), which calls
 * process::run and reports a failing command only in the returned status. start_session() uses
 * process::spawn instead and leaves the child running, for process_alive() and process_gone_soon()
 * to watch by pid.
 */
#include "support/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/process/run.h"
#include "common/process/spawn.h"

namespace velm::test {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp fills in the X's in place, so tmpl holds the real name only after the call.
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::pair<int, std::string> sh(const std::string& command) {
  process::RunResult r = process::run({"/bin/sh", "-c", command});
  return {r.status, std::move(r.output)};
}

std::string python(const TempDir& dir, const std::string& script, const std::string& args) {
  const auto path = dir / "check.py";
  write_file(path, script);
  // Debian's python3: a version manager's shim on PATH costs seconds per start.
  auto [status, out] = sh("/usr/bin/python3 " + path.string() + " " + args);
  EXPECT_EQ(status, 0) << out;
  return out;
}

fs::path source_dir() {
  if (const char* s = getenv("VELM_SOURCE_DIR")) return s;
  return VELM_SOURCE_DIR;
}

fs::path binary_dir() {
  if (const char* s = getenv("VELM_BINARY_DIR")) return s;
  return VELM_BINARY_DIR;
}

std::string output_of(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  // Standard error is pointed at descriptor 1 only after gtest has redirected that, so both
  // streams land in one capture; the flushes keep buffered text on its own side of each switch.
  std::cerr.flush();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  body();
  std::cout.flush();
  std::cerr.flush();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return ::testing::internal::GetCapturedStdout();
}

bool in_sandbox() { return getenv("VELM_SANDBOX_INNER") != nullptr; }

pid_t start_session(std::vector<std::string> argv) {
  process::SpawnOptions options;
  options.argv = std::move(argv);
  options.new_session = true;
  return process::spawn(options);
}

bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The name in parentheses may itself hold blanks or ")", so the state letter is taken two
  // characters past the last one: "7 (a) b) Z 1" gives "Z".
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

bool process_gone_soon(pid_t pid) {
  for (int i = 0; i < 300 && process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_alive(pid);
}

}  // namespace velm::test
