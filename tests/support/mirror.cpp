/*
 * Starts a Python server in the background and learns its port from the first line it prints to a
 * file; the destructor stops it by pid.
 */
#include "support/mirror.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/support.h"

namespace velm::test {

Mirror::Mirror(const std::string& mode) {
  namespace fs = std::filesystem;
  const std::string script = (source_dir() / "tests/support/mirror.py").string();
  const auto [status, out] =
      sh("/usr/bin/python3 " + script + " " + mode + " > /tmp/mirror.port 2>&1 & echo $!");
  pid_ = std::stoi(out);
  // Polls for up to 200 x 50 ms, ten seconds.
  for (int i = 0; i < 200 && port_.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = fs::exists("/tmp/mirror.port") ? read_file("/tmp/mirror.port") : "";
    // Waiting for the newline avoids taking a half-written port number.
    if (text.find('\n') != std::string::npos) port_ = text.substr(0, text.find('\n'));
  }
  EXPECT_FALSE(port_.empty()) << "the mirror did not start";
}

Mirror::~Mirror() { ::kill(pid_, SIGTERM); }

}  // namespace velm::test
