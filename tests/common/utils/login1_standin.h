// Login1StandIn: runs the login-manager stand-in on the current private bus with given users.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/process/spawn.h"
#include "support/support.h"

namespace velm::test {

// `config` as velm-login1-standin reads it: {"users": [{"uid", "name", "state", "display"}],
// "fail": [method names]}. The service owns org.freedesktop.login1 once the constructor
// returns, and stops with the object.
class Login1StandIn {
 public:
  explicit Login1StandIn(const nlohmann::json& config) {
    write_file(dir_ / "users.json", config.dump());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    process::SpawnOptions options;
    options.argv = {(binary_dir() / "platform/login1/velm-login1-standin").string(),
                    (dir_ / "users.json").string()};
    options.stdout_fd = out[1];
    pid_ = process::spawn(options);
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    char line[64] = {};
    const bool ready = fgets(line, sizeof line, from) && std::string(line) == "ready\n";
    fclose(from);
    if (!ready) {
      stop();
      throw std::runtime_error("the login1 stand-in did not start");
    }
  }
  ~Login1StandIn() { stop(); }
  Login1StandIn(const Login1StandIn&) = delete;
  Login1StandIn& operator=(const Login1StandIn&) = delete;

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    process::wait_for(pid_);
    pid_ = -1;
  }

  TempDir dir_{"velm-login1"};
  pid_t pid_ = -1;
};

}  // namespace velm::test
