// Standard input of the test process replaced while an object lives: a fresh pseudo-terminal
// (as under script) or /dev/null (as under cron or a pipe), for code under test that decides by
// its caller's standard input.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velm::test {

class TerminalStdin {
 public:
  // `terminal` false puts /dev/null there instead.
  explicit TerminalStdin(bool terminal = true) {
    int slave = -1;
    if (terminal) {
      if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
      }
    } else if ((slave = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
      throw std::system_error(errno, std::generic_category(), "/dev/null");
    }
    saved_ = ::dup(0);
    ::dup2(slave, 0);
    ::close(slave);
  }
  ~TerminalStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
    if (master_ >= 0) ::close(master_);
  }
  TerminalStdin(const TerminalStdin&) = delete;
  TerminalStdin& operator=(const TerminalStdin&) = delete;

 private:
  int master_ = -1;
  int saved_ = -1;
};

}  // namespace velm::test
