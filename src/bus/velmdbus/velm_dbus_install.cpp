/*
 * Runs a package installation as a child process and reports it through installStatusChanged, with
 * status 1 while it runs, 0 on success and a negative value on failure. _install starts the child
 * and two detached threads: one reads the output, moves through the progress stages and reports
 * the end, the other sends heartbeats that creep up to the current stage's ceiling. They share the
 * install fields under install_lock, and a heartbeat compares install_proc with its own child to
 * see whether its job is still current.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "bus/velmdbus/velm_dbus.h"
#include "bus/velmdbus/velm_dbus_child.h"
#include "common/fs/fd.h"
#include "common/text/lines.h"
#include "common/text/utf8.h"
#include "common/utils/velm_command.h"

namespace velm {
namespace {

// File times come from the coarse clock: a file written after this moment is never older.
timespec now_realtime() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

}  // namespace

// Keeps a failure apart from the statuses 0 and 1: 5 becomes -5, 0 becomes -1, and -999 stays as
// it is.
int VelmDbus::failure_status(int code) { return code > 0 ? -code : code == 0 ? -1 : code; }

// The calling thread must outlive the job, because spawn_merged has the child sent SIGTERM when
// that thread ends. install_lock is held throughout, so the new threads cannot use the install
// fields until they are set up.
void VelmDbus::_install(const std::string& release, const std::string& package,
                        const std::optional<std::string>& subsystem) {
  try {
    std::unique_lock lock(install_lock);
    current_package = package;
    current_install_progress = 0;
    current_install_stage = 0;
    // Taken before the child starts, so an error file that this run writes cannot look older than
    // the run.
    install_began = now_realtime();
    std::string text = "velm -e " + release + " -i " + package;
    if (subsystem && !subsystem->empty()) text += " --subsystem " + *subsystem;

    std::shared_ptr<process::Child> child;
    files::Fd read_end;
    try {
      // script makes a missing typescript with the service's umask: it is made 0640 first.
      Log::prepare(log_path);
      child = job_child::spawn_merged(velm_command::under_script(text), read_end);
    } catch (...) {
      try {
        _send_install_error(VelmErrors::INSTALL_START_FAILED);
      } catch (...) {
      }
      install_busy = false;
      return;
    }
    install_proc = child;
    // Only the number is passed on: read_end stays the owner until the thread exists, so a failed
    // thread start still closes the pipe.
    const int output = read_end.get();
    try {
      std::thread(&VelmDbus::_analyze_install_output, this, child, output).detach();
      read_end.release();  // the reader owns it now
    } catch (...) {
      // Nobody would read its output or report its end: end it, then report the failure.
      child->send_signal(SIGKILL);
      try {
        child->wait();
      } catch (...) {
      }
      try {
        _send_install_error(VelmErrors::INSTALL_START_FAILED);
      } catch (...) {
      }
      _reset_install_state();
      return;
    }
    try {
      // The heartbeat first waits for install_lock, so it cannot clear install_timer before the
      // flag is set below.
      std::thread(&VelmDbus::_monitor_install_progress, this, child).detach();
      install_timer = true;
    } catch (...) {
      // The reader sees the end of the output and reports the killed run.
      child->send_signal(SIGKILL);
    }
  } catch (const std::exception& e) {
    log.error(std::string("安装任务启动异常: ") + e.what());
  } catch (...) {
    log.error("安装任务启动异常");
  }
}

void VelmDbus::_analyze_install_output(std::shared_ptr<process::Child> proc, int output) {
  files::Fd fd(output);
  try {
    job_child::LineSplitter lines(LINE_LIMIT);
    bool failed = false;
    auto handle = [&](std::string bytes, bool) {
      if (failed) return;  // after a failure the rest is only drained
      try {
        const std::string text = text::strip(utf8::repair(bytes));
        _process_install_line(text);
        log.info("Install output line: " + text);
      } catch (const std::exception& e) {
        log.error(std::string("输出分析失败: ") + e.what());
        failed = true;
      }
    };
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), handle);
        continue;
      }
      // An interrupted read is not the end of the output.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !failed) log.error(std::string("输出分析失败: ") + std::strerror(errno));
      break;
    }
    // Hands on a last line that came without a line end.
    if (!failed) lines.finish(handle);
  } catch (...) {
    // Fall through to the completion: the job must still end and report.
  }
  // Closed before the wait for the child: after a read error, a child still writing would
  // otherwise fill the pipe and block, and the wait with it.
  fd.reset();
  _handle_install_completion(proc);
}

// Looks only for the current stage's pattern, so stages pass strictly in order and one line
// advances at most one of them.
void VelmDbus::_process_install_line(const std::string& line) {
  std::lock_guard lock(install_lock);
  const auto stages = static_cast<int>(progress_stages.size());
  if (current_install_stage >= stages) return;
  const auto& [pattern, percent] = progress_stages[static_cast<std::size_t>(current_install_stage)];
  if (line.find(pattern) == std::string::npos) return;
  // The heartbeat may already have climbed to this percent; the stage then advances without a
  // signal.
  if (percent > current_install_progress) {
    current_install_progress = percent;
    installStatusChanged(current_package, current_install_progress, 1, "");
  }
  ++current_install_stage;
  // The next stage's percent is the heartbeat's ceiling; after the last stage it stops at 99, and
  // the completion sends 100.
  current_install_max_progress =
      current_install_stage < stages
          ? progress_stages[static_cast<std::size_t>(current_install_stage)].second
          : 99;
  log.info("进入阶段 " + std::to_string(current_install_stage + 1) + "，最大进度设为 " +
           std::to_string(current_install_max_progress) + "%");
}

void VelmDbus::_monitor_install_progress(std::shared_ptr<process::Child> proc) {
  try {
    std::unique_lock lock(install_lock);
    for (;;) {
      // A different install_proc means this job was reset, and perhaps a new one started, so this
      // heartbeat must stop.
      if (install_proc != proc || proc->try_wait()) break;
      if (current_install_progress < current_install_max_progress) ++current_install_progress;
      installStatusChanged(current_package, current_install_progress, 1, "");
      log.info("当前安装进度: " + std::to_string(current_install_progress) + "%");
      // The lock is let go while waiting; the job's end wakes the heartbeat at once.
      install_changed_.wait_for(lock, heartbeat_, [&] { return install_proc != proc; });
    }
    // If a newer job has taken over, the flag belongs to its heartbeat.
    if (install_proc == proc) install_timer = false;
  } catch (const std::exception& e) {
    log.error(std::string("安装进度线程异常: ") + e.what());
  } catch (...) {
  }
}

void VelmDbus::_handle_install_completion(const std::shared_ptr<process::Child>& proc) {
  int final_code = -999;
  try {
    // Waits without install_lock, so the heartbeat can go on meanwhile.
    final_code = _get_final_exit_code(*proc, log_path);
  } catch (...) {
  }
  // One lock spans the final signal and the reset, so no heartbeat of this job can follow its
  // result.
  std::lock_guard lock(install_lock);
  try {
    if (final_code == 0) {
      current_install_progress = 100;
      installStatusChanged(current_package, 100, 0, "安装成功");
    } else {
      const auto [code, message] = _get_error_info(final_code, install_began);
      installStatusChanged(current_package, current_install_progress, failure_status(code),
                           message);
    }
  } catch (const std::exception& e) {
    log.error(std::string("安装结果发送失败: ") + e.what());
  } catch (...) {
  }
  // Reached even when sending the signal threw; otherwise install_busy would stay set.
  _reset_install_state();
}

// The caller holds install_lock. Dropping install_proc before the notify is what lets the waiting
// heartbeat see that its job is over.
void VelmDbus::_reset_install_state() {
  current_install_stage = 0;
  current_install_max_progress = 20;
  current_install_progress = 0;
  current_package = "";
  install_proc.reset();
  install_timer = false;
  install_busy = false;
  install_changed_.notify_all();
}

// Called by _install with install_lock held and current_package already set.
void VelmDbus::_send_install_error(const ErrorEntry& error) {
  const auto [code, message] = _get_error_info(error.first());
  installStatusChanged(current_package, 0, failure_status(code), message);
}

}  // namespace velm
