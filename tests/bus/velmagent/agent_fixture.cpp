/*
 * Drives a velm agent over the system bus and lets tests observe it from outside. AgentClient runs
 * its connection on a thread of its own, which appends incoming log signals to a list that the
 * test thread reads under the same mutex. The remaining helpers install the agent's configuration,
 * replace the velm command with a recording script, and read the service log. For the log, a test
 * takes the size first, triggers the action, then searches from that offset. The helpers write to
 * system directories, so they need the rights for that.
 */
#include "agent_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bus/velmagent/velm_agent.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm::test {

using namespace std::chrono_literals;

AgentClient::AgentClient() : conn_(dbus::Connection::open(dbus::Connection::system_bus_address())) {
  for (const char* member : {"velmStandardLogUpdate", "velmErrorLogUpdate", "velmLogFinished"}) {
    // All three subscriptions are made before the loop thread starts, so the handlers are in place
    // when dispatching begins.
    conn_->subscribe({"", VelmAgent::OBJECT_PATH, VelmAgent::INTERFACE, member},
                     [this](const dbus::Message& m) {
                       AgentSignal s{m.member, {}};
                       for (const auto& a : m.args) s.args.push_back(a.as_string());
                       // The signal is built before locking; the mutex covers only the shared
                       // list.
                       std::lock_guard lock(mu_);
                       signals_.push_back(std::move(s));
                       cv_.notify_all();
                     });
  }
  loop_ = std::thread([this] { conn_->run(); });
}

AgentClient::~AgentClient() {
  // stop() has to come before join(), which waits for run() to return. The handlers use this
  // object's members, so the thread must be finished before those are destroyed.
  conn_->stop();
  loop_.join();
}

std::vector<dbus::Value> AgentClient::call(const std::string& method,
                                           const std::vector<dbus::Value>& args, int timeout_ms) {
  return conn_->call(VelmAgent::BUS_NAME, VelmAgent::OBJECT_PATH, VelmAgent::INTERFACE, method,
                     args, timeout_ms);
}

// Returns "" when the call succeeds, otherwise the D-Bus error name. Exceptions of other types
// pass through.
std::string AgentClient::error_of(const std::string& method, const std::vector<dbus::Value>& args) {
  try {
    call(method, args);
    return "";
  } catch (const dbus::Error& e) {
    return e.name();
  }
}

// Returns the token's signals in order of arrival, up to and including its velmLogFinished.
// Received signals are not erased, so a finish that came before this call is found at once.
std::vector<AgentSignal> AgentClient::until_finished(const std::string& token,
                                                     std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  auto finished = [&] {
    for (const auto& s : signals_) {
      if (s.member == "velmLogFinished" && s.args.at(0) == token) return true;
    }
    return false;
  };
  // A timeout marks the test as failed but does not end it; what has arrived so far is still
  // returned.
  EXPECT_TRUE(cv_.wait_for(lock, timeout, finished)) << "no velmLogFinished for " << token;
  std::vector<AgentSignal> out;
  for (const auto& s : signals_) {
    if (s.args.at(0) != token) continue;
    out.push_back(s);
    if (s.member == "velmLogFinished") break;
  }
  return out;
}

// Does not wait, and unlike until_finished also returns signals that arrived after the finish.
std::vector<AgentSignal> AgentClient::signals_of(const std::string& token) {
  std::lock_guard lock(mu_);
  std::vector<AgentSignal> out;
  for (const auto& s : signals_) {
    if (s.args.at(0) == token) out.push_back(s);
  }
  return out;
}

// "serve_agent" names the fresh-process case at the end of the file, which runs the agent.
AgentProcess::AgentProcess(const std::vector<std::string>& prefix)
    : ServiceUnderTest("serve_agent", {}, VelmAgent::BUS_NAME, prefix) {}

void install_agent_files() {
  const fs::path src = source_dir() / "tools/velm-service";
  const std::pair<const char*, const char*> files[] = {
      {"com.orvet.velmAgent.conf", "/usr/share/dbus-1/system.d"},
      {"com.orvet.velmAgent.policy", "/usr/share/polkit-1/actions"},
      {"com.orvet.velmAgent.rules", "/usr/share/polkit-1/rules.d"},
  };
  for (const auto& [name, dir] : files) {
    fs::create_directories(dir);
    fs::copy_file(src / name, fs::path(dir) / name, fs::copy_options::overwrite_existing);
  }
}

// Each call adds one line to /tmp/velm-calls with every argument in brackets: `velm install "a b"`
// records "[install][a b]". `body` runs afterwards and so decides the output and exit status.
void write_front_end(const std::string& body) {
  const fs::path path = "/usr/bin/velm";
  std::error_code ec;
  // Removing first means a link at this path is replaced, not written through.
  fs::remove(path, ec);
  write_file(path, "#!/bin/sh\n{ printf '[%s]' \"$@\"; echo; } >> /tmp/velm-calls\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string front_end_calls() {
  std::error_code ec;
  if (!fs::exists("/tmp/velm-calls", ec)) return "";
  return read_file("/tmp/velm-calls");
}

// A log that does not exist yet counts as size 0, so agent_log_since(0) later returns all of it.
std::size_t agent_log_size() {
  std::error_code ec;
  const auto size = fs::file_size(VelmAgent::SERVICE_LOG, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

std::string agent_log_since(std::size_t offset) {
  std::string all;
  try {
    all = read_file(VelmAgent::SERVICE_LOG);
  } catch (...) {
    return {};
  }
  // substr throws for an offset beyond the end, so a log shorter than `offset` yields "" instead.
  return offset < all.size() ? all.substr(offset) : std::string();
}

// Polls every 20 ms and searches again from `offset` each time, so text written in two parts is
// still found. The deadline is tested after the search, so even a zero limit looks once.
bool agent_log_shows(std::size_t offset, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (agent_log_since(offset).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace velm::test

VELM_FRESH_CASE(serve_agent) {
  auto* agent = new velm::VelmAgent();
  // If run() ever returns, the process ends with status 1, without running destructors or exit
  // handlers.
  static_cast<velm::dbus::ServiceObject*>(agent)->run();
  ::_exit(1);
}
