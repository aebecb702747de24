// StandInProcess: a platform stand-in service started for a test; it lives until the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process/spawn.h"

namespace velm::test {

// Starts `argv` and waits for the line "ready" on its standard output (the stand-ins print it
// once they own their bus name); SIGTERM and a wait at the end.
class StandInProcess {
 public:
  explicit StandInProcess(std::vector<std::string> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    process::SpawnOptions options;
    options.argv = std::move(argv);
    options.stdout_fd = out[1];
    const std::string what = options.argv.at(0);
    pid_ = process::spawn(options);
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    char line[64] = {};
    const bool ready = fgets(line, sizeof line, from) && std::string(line) == "ready\n";
    fclose(from);
    if (!ready) {
      stop();
      throw std::runtime_error(what + " did not start");
    }
  }
  ~StandInProcess() { stop(); }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    process::wait_for(pid_);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

}  // namespace velm::test
