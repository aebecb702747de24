// The front end's `velm run` for a caller who is not root: the run agent starts the program as
// the caller; this process passes its streams, waits for the status and forwards its signals.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/dbus/connection.h"
#include "common/errors/errors.h"
#include "run/apprun/app_run.h"

extern char** environ;

namespace velm::apprun {
namespace {

// libdbus's "no timeout": a run lasts as long as the program does.
constexpr int kNoTimeout = INT_MAX;

[[noreturn]] void refuse(const ErrorEntry& entry, const std::string& line) {
  std::cerr << "velm: " << line << "\n";
  throw ProcessExit{entry.code};
}

std::string start_hint() {
  return "请启动 D-Bus 系统总线（systemctl start dbus），运行代理 com.orvet.velmAgent 由它按需启动";
}

// How often the wait looks for a signal to pass on.
constexpr std::chrono::milliseconds kSignalLook{50};
// How long a signal waits for crun's container to exist (the agent has not started it yet).
constexpr int kSignalTries = 100;

}  // namespace

int run_through_agent(bool redirect_io, const std::vector<std::string>& words) {
  // Blocked before any thread starts (the bus library's included), so that the forwarding
  // thread alone takes them: a signal that reached another thread would end velm, not the
  // program.
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const std::string address = dbus::Connection::system_bus_address();
  if (dbus::Connection::socket_missing(address)) {
    refuse(VelmErrors::RUN_AGENT_UNAVAILABLE, "系统总线不可用（" + address + "）：" + start_hint());
  }
  std::shared_ptr<dbus::Connection> bus;
  try {
    bus = dbus::Connection::open(address);
  } catch (const std::exception& e) {
    refuse(VelmErrors::RUN_AGENT_UNAVAILABLE,
           "无法连接系统总线（" + address + "）：" + e.what() + "；" + start_hint());
  }
  if (!bus->can_pass_fds()) {
    refuse(VelmErrors::RUN_AGENT_UNAVAILABLE, "系统总线不能传递文件描述符（" + address + "）");
  }

  // The caller's descriptors by number; one it has closed is not passed.
  std::vector<dbus::Value> fds, numbers;
  for (int number = 0; number <= (redirect_io ? CUPS_LAST_FD : 2); ++number) {
    if (::fcntl(number, F_GETFD) < 0) continue;
    fds.push_back(dbus::Value::unix_fd(number));
    numbers.push_back(dbus::Value(std::int32_t{number}));
  }
  std::vector<dbus::Value> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq == std::string::npos || !is_application_variable(text.substr(0, eq))) continue;
    env.push_back(dbus::Value::dict_entry(dbus::Value(text.substr(0, eq)),
                                          dbus::Value(dbus::bus_text(text.substr(eq + 1)))));
  }
  const std::vector<std::string> program(words.begin() + 1, words.end());

  // One thread and one connection: the run's call is answered while the signals the caller
  // gets (a terminal's, a print job's cancel) go to the agent on the same connection, which is
  // how the agent knows they are this run's.
  // Shared with the handlers, which may outlive this frame when the bus goes.
  auto answer = std::make_shared<std::optional<dbus::CallResult>>();
  auto undelivered = std::make_shared<std::vector<std::pair<int, int>>>();  // (signal, tries left)
  std::vector<std::pair<int, int>> unsent;
  std::vector<dbus::Value> reply;
  try {
    bus->call_async(
        AGENT_NAME, APPLICATION_PATH, APPLICATION_INTERFACE, "runApplication",
        {dbus::Value(words.at(0)), dbus::Value(program), dbus::Value(redirect_io),
         dbus::Value::array("{ss}", std::move(env)), dbus::Value::array("h", std::move(fds)),
         dbus::Value::array("i", std::move(numbers))},
        kNoTimeout, [answer](dbus::CallResult r) { *answer = std::move(r); });
    while (!*answer && bus->connected()) {
      bus->iterate(kSignalLook);
      const timespec now{0, 0};
      for (int sig; (sig = ::sigtimedwait(&set, nullptr, &now)) > 0;) {
        unsent.emplace_back(sig, kSignalTries);
      }
      // A signal that came before crun's container existed is sent again, a while.
      unsent.insert(unsent.end(), undelivered->begin(), undelivered->end());
      undelivered->clear();
      for (const auto& [sig, tries] : unsent) {
        if (tries <= 0 || *answer) continue;
        bus->call_async(AGENT_NAME, APPLICATION_PATH, APPLICATION_INTERFACE, "signalApplication",
                        {dbus::Value(std::int32_t{sig})}, dbus::DEFAULT_TIMEOUT,
                        [undelivered, sig = sig, tries = tries](const dbus::CallResult& r) {
                          if (!r.error && !r.values.empty() && !r.values[0].as_bool()) {
                            undelivered->emplace_back(sig, tries - 1);
                          }
                        });
      }
      unsent.clear();
    }
    auto& result = *answer;
    if (!result) throw dbus::Error("org.freedesktop.DBus.Error.Disconnected", "the bus is gone");
    if (result->error) throw *result->error;
    reply = std::move(result->values);
  } catch (const dbus::Error& e) {
    const std::string& name = e.name();
    if (name == dbus::ERROR_ACCESS_DENIED) {
      refuse(VelmErrors::RUN_NOT_AUTHORIZED,
             std::string("polkit 未授权操作 ") + RUN_APPLICATION_ACTION + "，未运行任何程序");
    }
    if (name.starts_with(RUN_ERROR_PREFIX)) {
      const int code = std::atoi(name.c_str() + std::string_view(RUN_ERROR_PREFIX).size());
      refuse(ErrorEntry{code > 0 ? code : VelmErrors::UNEXPECTED_ERROR.code, ""}, e.what());
    }
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Spawn.ChildExited" ||
        name.starts_with("org.freedesktop.DBus.Error.Spawn") ||
        name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod") {
      refuse(VelmErrors::RUN_AGENT_UNAVAILABLE,
             std::string("运行代理 ") + AGENT_NAME + " 不可用（" + e.what() +
                 "）：请安装 velm 的总线服务文件，或以 root 运行 velm-service agent");
    }
    refuse(VelmErrors::RUN_AGENT_UNAVAILABLE,
           std::string("运行代理 ") + AGENT_NAME + " 未能运行程序：" + e.what());
  }
  if (reply.size() != 1) refuse(VelmErrors::UNEXPECTED_ERROR, "运行代理的回答无效");
  return reply[0].as_int32();
}

}  // namespace velm::apprun
