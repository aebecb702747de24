#include "install/trialrun/trial_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/utils/path_manager.h"
#include "common/utils/shell_utils.h"
#include "common/utils/shell_utils_pty.h"

namespace velm {
namespace {

using namespace std::chrono_literals;

// How long the dry run's thread may take to end after the wait; then its command is ended.
constexpr auto kJoinBound = 3s;
constexpr const char* kToken = "trial";

std::string current_dir_for(const std::string& path) {
  return path.starts_with('/') ? "/" : std::filesystem::current_path().string();
}

// An operating-system error as the system's messages show one.
std::string os_error_text(int err, const std::string& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
}

// The dry run's command line, streamed to standard output on a thread of its own. The command
// is entered in a process table, so that it can be ended if the thread outlasts the trial.
class Runner {
 public:
  explicit Runner(std::string line) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, line = std::move(line)] {
      try {
        ShellUtils::run_command_realtime(line, nullptr, &state->processes, kToken);
      } catch (...) {
        // A command that cannot start shows as a pid file that never comes.
      }
      {
        std::lock_guard lock(state->mu);
        state->ended = true;
      }
      state->cv.notify_all();
    });
  }
  ~Runner() { finish(nullptr); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Waits up to `bound` for the command to end (its last output line written); whether it has.
  bool wait_ended(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [this] { return state_->ended; });
  }

  // Joins the thread within a bound: when it is still running, its command gets SIGTERM, then
  // SIGKILL, and a thread that still does not end (a process inside holding the terminal) is
  // left to the end of the process.
  void finish(Logger* log) {
    if (!thread_.joinable()) return;
    for (int sig : {0, SIGTERM, SIGKILL}) {
      if (sig != 0) state_->processes.signal(kToken, sig);
      std::unique_lock lock(state_->mu);
      if (state_->cv.wait_for(lock, kJoinBound, [this] { return state_->ended; })) {
        lock.unlock();
        thread_.join();
        return;
      }
    }
    if (log) log->warning("试用安装的输出线程未能结束");
    thread_.detach();
  }

 private:
  struct State {
    ProcessTable processes;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Removes a fixed file of the trial without following a link at its name. A missing file or a
// refused permission is logged (missing: only unless `quiet_if_missing`); any other error ends
// the job.
void remove_trial_file(Logger& log, const std::string& file, const std::string& warning,
                       bool quiet_if_missing = false) {
  if (::unlink(file.c_str()) == 0) return;
  const int err = errno;
  if (err == ENOENT && quiet_if_missing) return;
  if (err == ENOENT || err == EACCES || err == EPERM) {
    log.warning(warning + os_error_text(err, file));
    return;
  }
  throw std::system_error(err, std::generic_category(), "cannot remove " + file);
}

// A file left by an earlier trial would be taken for this one's.
void remove_stale(const std::string& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return;
  files::throw_errno("cannot remove the stale trial file " + file);
}

}  // namespace

namespace trialrun_detail {

TrialStart::TrialStart(const std::string& package_, const char* log_file)
    : package(files::absolute(package_, current_dir_for(package_))), run_log(log_file) {
  struct stat st {};
  if (::stat(package_.c_str(), &st) != 0) {
    throw VelmError(VelmErrors::PACKAGE_NOT_EXIST, run_log);
  }
}

}  // namespace trialrun_detail

TrialRun::TrialRun(const std::string& env, const std::string& package_)
    : GlobalSingleton(LOCK_FILE), TrialStart(package_, RUN_LOG), Container(env, run_log) {
  base_env = env;
  path = std::string(PACKAGE_SAVE_PATH) + env + "/";
  run();
}

void TrialRun::run() {
  // Nothing is prepared for an environment that has no base root.
  const auto release_path = get_release_path(base_env);
  if (!release_path) {
    throw VelmError(RELEASE_NOT_EXIST, *log,
                    fmt::format("{}: {}", RELEASE_NOT_EXIST.message, base_env));
  }
  Container& backend = run_backend();
  const std::string pid_file = PID_FILE;
  const std::string exitcode_file = pid_file + EXITCODE_SUFFIX;
  remove_stale(pid_file);
  remove_stale(exitcode_file);
  make_working_copy();

  backend.create_container(*release_path, base_env);
  copy_file(std::string(PLUGIN_PATH) + "/tini/tini", path + "/merge/usr/bin/");
  std::string command = COMMAND_TEMPLATE;
  command.replace(command.find("{}"), 2, pid_file);
  const std::string line = backend.exec(path + "merge", command);
  log->info("试用安装的命令为" + line);

  int result = -1;
  {
    Runner runner(line);
    result = wait_for_process_exit(pid_file, exitcode_file, 5, std::nullopt,
                                   [&runner](auto bound) { return runner.wait_ended(bound); });
    // The dry run's last lines reach standard output before the process ends.
    runner.finish(log);
  }
  log->info("进程退出状态为" + std::to_string(result));
  if (result == -1) log->error("试用安装执行失败" + std::to_string(result));

  remove_trial_file(*log, pid_file, "删除PID文件失败: ");
  remove_trial_file(*log, exitcode_file, "删除退出码文件失败: ");
  remove_trial_file(*log, WORKING_COPY, "删除临时软件包失败: ", true);
  throw ProcessExit{result};
}

void TrialRun::make_working_copy() {
  try {
    files::make_working_copy(package, WORKING_COPY);
  } catch (const std::exception& e) {
    throw VelmError(PACKAGE_NOT_EXIST, *log,
                    fmt::format("{}: {}", PACKAGE_NOT_EXIST.message, e.what()));
  }
}

}  // namespace velm
