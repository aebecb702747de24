// The run methods: commands on a pseudo-terminal for an application, and CUPS filters on the
// caller's descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "bus/velmagent/velm_agent.h"
#include "common/process/spawn.h"

namespace velm {
namespace {

// The first number a filter's own descriptors may take in the child: the moves onto 0 to 4 then
// never overwrite a descriptor that a later move still reads.
constexpr int kFirstFreeFd = 5;

void close_all(const int (&fds)[5]) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// The token runner's view of the agent for one run: the run's signals go to its caller alone,
// even when another caller starts a run under the same token.
class CallerRun final : public RunAgentHooks {
 public:
  CallerRun(VelmAgent& agent, std::string caller) : agent_(agent), caller_(std::move(caller)) {}
  Logger& agent_log() override { return agent_.agent_log(); }
  ProcessTable& running_processes() override { return agent_.running_processes(); }
  void velmStandardLogUpdate(const std::string& token, const std::string& line) override {
    agent_.velmStandardLogUpdate(token, line, caller_);
  }
  void velmErrorLogUpdate(const std::string& token, const std::string& line) override {
    agent_.velmErrorLogUpdate(token, line, caller_);
  }
  void velmLogFinished(const std::string& token, const std::string& stdout_text,
                       const std::string& stderr_text) override {
    agent_.velmLogFinished(token, stdout_text, stderr_text, caller_);
  }

 private:
  VelmAgent& agent_;
  const std::string caller_;
};

}  // namespace

void VelmAgent::run(const std::string& cmd, const std::string& package_name,
                    std::uint32_t starter) {
  log.info("dbus run cmd: " + cmd + " package_name: " + package_name);
  auto logger = container_logger(package_name, starter);
  std::thread([cmd, logger] {
    try {
      ShellUtils::run_command_realtime(cmd, logger.get());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "run worker failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "run worker failed\n");
    }
  }).detach();
  _delayed_write_containers(package_name, REFRESH_DELAY);
}

void VelmAgent::run_command_line(const std::string& cmd, const std::string& package_name,
                                 const std::string& token, std::uint32_t starter,
                                 const std::string& caller) {
  log.info("运行命令: " + cmd + " (包名: " + package_name + ", token: " + token + ")");
  _running_processes.set(token, -1);
  {
    std::lock_guard hold(tokens_mu_);
    token_starters_[token] = starter;
  }
  auto logger = container_logger(package_name, starter);
  std::thread([this, cmd, token, logger, caller] {
    try {
      CallerRun hooks(*this, caller);
      ShellUtils::run_command_line_realtime(log, cmd, &hooks, token, logger.get());
    } catch (...) {
      // The runner reports its own failures to the agent's log.
    }
  }).detach();
  _delayed_write_containers(package_name, REFRESH_DELAY);
}

void VelmAgent::run_cups_filter(const std::string& cmd, const std::string& package_name,
                                int stdin_fd, int stdout_fd, int stderr_fd, int back_fd,
                                int side_fd, std::optional<std::vector<std::string>> argv) {
  const int fds[5] = {stdin_fd, stdout_fd, stderr_fd, back_fd, side_fd};
  try {
    log.info("dbus run cmd: " + cmd + " package_name: " + package_name);
    std::thread(&VelmAgent::_run, this, cmd, package_name, stdin_fd, stdout_fd, stderr_fd, back_fd,
                side_fd, std::move(argv))
        .detach();
  } catch (...) {
    close_all(fds);
    throw;
  }
  _delayed_write_containers(package_name, REFRESH_DELAY);
}

void VelmAgent::_run(const std::string& cmd, const std::string& package_name, int stdin_fd,
                     int stdout_fd, int stderr_fd, int back_fd, int side_fd,
                     const std::optional<std::vector<std::string>>& argv) {
  (void)package_name;
  int held[5] = {stdin_fd, stdout_fd, stderr_fd, back_fd, side_fd};
  try {
    // Each descriptor moves above the child's five numbers first.
    for (int& fd : held) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
      if (moved < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "descriptor " + std::to_string(fd) + " cannot be used");
      }
      ::close(fd);
      fd = moved;
    }
    process::SpawnOptions options;
    options.argv = argv ? *argv : std::vector<std::string>{"/bin/sh", "-c", cmd};
    options.stdin_fd = held[0];
    options.stdout_fd = held[1];
    options.stderr_fd = held[2];
    options.extra_fds = {{held[3], 3}, {held[4], 4}};
    options.inherit_fds_through = 4;
    const pid_t pid = process::spawn(options);
    const int status = process::wait_for(pid);
    if (status != 0) {
      log.error("CUPS 过滤器退出状态 " + std::to_string(status) + ": " + cmd);
    }
  } catch (const std::exception& e) {
    log.info(e.what());
  }
  // Closed only now: a reader at the far end sees the end of its stream once the filter is gone.
  close_all(held);
}

}  // namespace velm
