/*
 * Runs an admitted build from spawn to final signal. _build_base_env starts the front end and
 * hands it to three detached threads: a heartbeat that repeats the current progress, a reader that
 * turns output lines into progress, and a waiter that reports the result and resets the state.
 * They share the build state under build_lock, and the heartbeat and reader compare build_proc
 * with their own child to notice that their job is over.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "bus/velmdbus/velm_dbus.h"
#include "bus/velmdbus/velm_dbus_child.h"
#include "common/text/lines.h"
#include "common/text/printed.h"
#include "common/text/utf8.h"
#include "common/utils/velm_command.h"

namespace velm {

// Returns true once the waiter thread is running, since that thread reports the end. It expects
// build_busy to have been set already by admit().
bool VelmDbus::_build_base_env(const std::string& base_env) {
  try {
    const auto argv = velm_command::build(base_env);
    const std::string printed = text::printed(argv);
    std::shared_ptr<process::Child> child;
    files::Fd read_end;
    {
      std::lock_guard lock(build_lock);
      base_environment = base_env;
      try {
        child = job_child::spawn_merged(argv, read_end);
      } catch (const std::exception& e) {
        log.error(std::string("Process start failed: ") + e.what());
        // A signal that cannot be sent must not keep build_busy from being cleared below.
        try {
          buildStatusChanged(base_env, 0, -1,
                             std::string("Build process start failed: ") + e.what());
        } catch (...) {
        }
        build_busy = false;
        return false;
      }
      build_proc = child;
      log.info("Build process started: " + printed);
      current_build_progress = 0;
      current_build_phase = 0;
      phase_line_count = 0;
    }
    try {
      // Each thread gets its own shared_ptr, so the child object outlives the reset of build_proc.
      std::thread(&VelmDbus::_monitor_build_progress, this, child).detach();
    } catch (...) {
      // No heartbeat: the output and the end are still reported.
    }
    // read_end keeps the descriptor until the reader thread exists; if the thread cannot be
    // created, read_end still closes it.
    const int output = read_end.get();
    try {
      std::thread(&VelmDbus::_monitor_build_output, this, child, output).detach();
      read_end.release();  // the reader owns it now
      log.info("monitor Build process output started: " + printed);
    } catch (...) {
      // Unread, the child would block on a full pipe: the waiter reports it ended.
      child->send_signal(SIGKILL);
    }
    try {
      std::thread(&VelmDbus::_wait_for_build_completion, this, child).detach();
      log.info("monitor Build process completion started: " + printed);
    } catch (...) {
      // Nobody would report its end: end it, report, and free the kind.
      child->send_signal(SIGKILL);
      try {
        // The killed child is reaped before build_lock is taken, so the other threads are not held
        // up meanwhile.
        child->wait();
      } catch (...) {
      }
      std::lock_guard lock(build_lock);
      // The signal must precede the reset, which blanks base_environment and the progress.
      buildStatusChanged(base_environment, current_build_progress, -1,
                         "Build process start failed: no thread for its completion");
      _reset_build_state();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    log.error(std::string("Build job start failed: ") + e.what());
  } catch (...) {
    log.error("Build job start failed");
  }
  return false;
}

void VelmDbus::_monitor_build_progress(std::shared_ptr<process::Child> proc) {
  try {
    std::unique_lock lock(build_lock);
    // A heartbeat serves only the build that started it.
    while (build_proc == proc && !proc->try_wait()) {
      // Status 1 means running; the waiter sends 0 for success and -1 for failure. The first
      // heartbeat goes out at once, not after a full period.
      buildStatusChanged(base_environment, current_build_progress, 1, "");
      log.info("[构建心跳] 当前进度: " + std::to_string(current_build_progress) + "%");
      // The wait releases build_lock for the other threads, and the notification from
      // _reset_build_state ends it early.
      build_changed_.wait_for(lock, heartbeat_, [&] { return build_proc != proc; });
    }
  } catch (const std::exception& e) {
    try {
      log.error(std::string("Build heartbeat failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void VelmDbus::_monitor_build_output(std::shared_ptr<process::Child> proc, int output) {
  files::Fd fd(output);
  // Takes build_lock itself, so it must not be called with that lock held.
  auto finished = [&] {
    std::lock_guard lock(build_lock);
    return build_proc != proc || proc->try_wait().has_value();
  };
  try {
    job_child::LineSplitter lines(LINE_LIMIT);
    bool stop = false;
    auto handle = [&](const std::string& bytes, bool ended) {
      // One read can yield several lines; once the job is over, the rest of them are dropped.
      if (stop) return;
      const std::string line = utf8::repair(bytes);
      log.info("Build output: " + line + (ended ? "\n" : ""));
      std::lock_guard lock(build_lock);
      // The job may have ended while this line was read: its state is no longer ours.
      if (build_proc != proc) {
        stop = true;
        return;
      }
      // build_lock is already held here, so _process_line, which takes it again, would deadlock.
      process_line_locked(text::strip(line));
    };
    char buf[65536];
    while (!stop && !finished()) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), handle);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of stream and read errors other than EINTR both arrive here; finish hands over a last
      // line that had no newline.
      lines.finish(handle);
      if (!stop) log.info("Build output: ");
      break;
    }
  } catch (const std::exception& e) {
    try {
      log.error(std::string("Build output failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void VelmDbus::_wait_for_build_completion(std::shared_ptr<process::Child> proc) {
  // Stays in place if wait() throws; being non-zero, it is reported as a failure.
  int code = -999;
  try {
    code = proc->wait();
  } catch (...) {
  }
  try {
    log.info("Build process exited with code " + std::to_string(code));
  } catch (...) {
  }
  // Taken only after the child has ended, and kept through signal and reset, so no heartbeat can
  // follow the final signal and no new build is admitted in between.
  std::lock_guard lock(build_lock);
  std::string message;
  try {
    if (code == 0) {
      // The progress is estimated from output and may stop at, say, 87; success still reports 100,
      // while a failure reports the value reached.
      if (current_build_progress < 100) current_build_progress = 100;
      buildStatusChanged(base_environment, current_build_progress, 0, "");
      log.info("Build completed successfully.");
    } else {
      message = _get_error_info(code).second;
      buildStatusChanged(base_environment, current_build_progress, -1, message);
    }
  } catch (const std::exception& e) {
    try {
      log.error(std::string("Build result not sent: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    _reset_build_state();
  } catch (...) {
  }
  if (code != 0) {
    try {
      log.error("Build failed with exit code " + std::to_string(code) + ": " + message);
    } catch (...) {
    }
  }
}

void VelmDbus::_send_build_progress_signal(int status) {
  buildStatusChanged(base_environment, current_build_progress, status, "");
  log.info("emit signal: " + std::to_string(current_build_progress) + "%");
}

void VelmDbus::_reset_build_state() {
  // The state is reset even when the log line cannot be written.
  struct Reset {
    VelmDbus& s;
    // Runs however the function is left, even by an exception from the log call. Clearing
    // build_busy lets admit() accept the next build, and the notification wakes a sleeping
    // heartbeat, which then finds build_proc empty.
    ~Reset() {
      s.current_build_progress = 0;
      s.current_build_phase = 0;
      s.phase_line_count = 0;
      s.base_environment = "";
      s.build_proc.reset();
      s.build_busy = false;
      s.build_changed_.notify_all();
    }
  } reset{*this};
  log.info("Resetting build state.");
}

}  // namespace velm
