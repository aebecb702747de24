#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "bus/velmdbus/velm_dbus.h"
#include "bus/velmdbus/velm_dbus_child.h"
#include "common/process/shell_quote.h"
#include "common/utils/velm_command.h"

namespace velm {
namespace {

constexpr const char* LOGIN1 = "org.freedesktop.login1";
constexpr const char* LOGIN1_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIN1_MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* LOGIN1_SESSION = "org.freedesktop.login1.Session";
constexpr const char* START_FAILED = "卸载进程启动失败: ";

}  // namespace

void VelmDbus::_remove(const std::string& package) {
  try {
    std::unique_lock lock(remove_lock);
    remove_package = package;
    std::shared_ptr<process::Child> child;
    files::Fd read_end;
    try {
      const std::string display = process::shell_quote(get_display());
      Log::prepare(log_path);  // as the install does
      child = job_child::spawn_merged(
          velm_command::under_script("DISPLAY=" + display + " velm -P " + package), read_end);
    } catch (const std::exception& e) {
      const std::string text = START_FAILED + std::string(e.what());
      try {
        removeStatusChanged(remove_package, -1, text);
      } catch (...) {
      }
      log.error(text);
      remove_busy = false;
      return;
    }
    remove_proc = child;
    const int output = read_end.get();
    try {
      std::thread(&VelmDbus::_wait_remove_completion, this, child, output).detach();
      read_end.release();  // the waiter owns it now
    } catch (const std::exception& e) {
      // Nobody would report its end: end it, report, and free the kind.
      child->send_signal(SIGKILL);
      try {
        child->wait();
      } catch (...) {
      }
      const std::string text = START_FAILED + std::string(e.what());
      try {
        removeStatusChanged(remove_package, -1, text);
      } catch (...) {
      }
      log.error(text);
      remove_package = "";
      remove_proc.reset();
      remove_busy = false;
      return;
    }
    try {
      std::thread(&VelmDbus::_monitor_remove_progress, this, child).detach();
    } catch (...) {
      // No heartbeat: the waiter still reports the end.
    }
  } catch (const std::exception& e) {
    log.error(std::string("卸载任务启动异常: ") + e.what());
  } catch (...) {
    log.error("卸载任务启动异常");
  }
}

void VelmDbus::_wait_remove_completion(std::shared_ptr<process::Child> proc, int output) {
  {
    // The transcript is in the typescript; the output is read only so the child never blocks.
    files::Fd fd(output);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  int code = -999;
  try {
    code = _get_final_exit_code(*proc, log_path);
  } catch (...) {
  }
  try {
    log.info("卸载最终退出码: " + std::to_string(code));
  } catch (...) {
  }
  // The final signal goes out under the lock, so no heartbeat can follow it.
  std::lock_guard lock(remove_lock);
  try {
    if (code == 0) {
      removeStatusChanged(remove_package, 0, "");
      log.info("卸载成功");
    } else {
      const std::string message = _get_error_info(code).second;
      removeStatusChanged(remove_package, -1, message);
      log.error("卸载失败: " + message);
    }
  } catch (const std::exception& e) {
    try {
      log.error(std::string("卸载结果发送失败: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  remove_package = "";
  remove_proc.reset();
  remove_busy = false;
  remove_changed_.notify_all();
}

void VelmDbus::_monitor_remove_progress(std::shared_ptr<process::Child> proc) {
  try {
    std::unique_lock lock(remove_lock);
    // A heartbeat serves only the removal that started it.
    while (remove_proc == proc && !proc->try_wait()) {
      removeStatusChanged(remove_package, 1, "");
      log.info("卸载中，正在进行...");
      remove_changed_.wait_for(lock, heartbeat_, [&] { return remove_proc != proc; });
    }
  } catch (const std::exception& e) {
    try {
      log.error(std::string("卸载进度线程异常: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

std::string VelmDbus::get_display() {
  try {
    dbus::Connection& conn = bus();
    const auto reply =
        conn.call(LOGIN1, LOGIN1_PATH, LOGIN1_MANAGER, "ListSessions", {}, LOGIN1_TIMEOUT_MS);
    for (const dbus::Value& entry : reply.at(0).items()) {
      const auto& fields = entry.items();
      if (fields.size() != 5) return ":0";
      const std::string& path = fields[4].as_string();
      if (!conn.get_property(LOGIN1, path, LOGIN1_SESSION, "Active", LOGIN1_TIMEOUT_MS).as_bool()) {
        continue;
      }
      try {
        const std::string display =
            conn.get_property(LOGIN1, path, LOGIN1_SESSION, "Display", LOGIN1_TIMEOUT_MS)
                .as_string();
        if (display.empty()) continue;
        return display[0] == ':' ? display : ":" + display;
      } catch (...) {
        // This session cannot tell its display: try the next.
      }
    }
  } catch (...) {
    // No bus, no login manager, a failed or odd answer: the default display.
  }
  return ":0";
}

}  // namespace velm
