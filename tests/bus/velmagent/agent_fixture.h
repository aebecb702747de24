// The run agent in a process of its own on a private system bus with the shipped policy, a
// client that records its signals, the login-manager stand-in and a stand-in front end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dbus/connection.h"
#include "common/process/child.h"
#include "support/bus_peers.h"
#include "support/private_bus.h"

namespace velm::test {

struct AgentSignal {
  std::string member;
  std::vector<std::string> args;
  friend bool operator==(const AgentSignal&, const AgentSignal&) = default;
};

// Root's client: calls the agent and records its three signals in the order they came.
class AgentClient {
 public:
  AgentClient();
  ~AgentClient();
  // The reply's values; a bus error throws dbus::Error.
  std::vector<dbus::Value> call(const std::string& method, const std::vector<dbus::Value>& args,
                                int timeout_ms = 30000);
  // The error name of a call that fails, "" when it succeeds.
  std::string error_of(const std::string& method, const std::vector<dbus::Value>& args);
  // The signals of `token` up to and including its velmLogFinished; fails the test after
  // `timeout`.
  std::vector<AgentSignal> until_finished(const std::string& token,
                                          std::chrono::seconds timeout = std::chrono::seconds(30));
  std::vector<AgentSignal> signals_of(const std::string& token);

 private:
  std::shared_ptr<dbus::Connection> conn_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AgentSignal> signals_;
};

// The agent: the test program's "serve_agent" case, after `prefix` (strace) when given.
class AgentProcess : public ServiceUnderTest {
 public:
  explicit AgentProcess(const std::vector<std::string>& prefix = {});
};

// The shipped bus policy, polkit actions and rule where the package puts them (in the sandbox).
void install_agent_files();
// A front end at /usr/bin/velm: appends its words as "[w]" on one line to /tmp/velm-calls,
// then runs `body`.
void write_front_end(const std::string& body);
std::string front_end_calls();
// Every record of the agent's log written after `offset` bytes.
std::string agent_log_since(std::size_t offset);
std::size_t agent_log_size();
// Waits up to `limit` for `text` in the agent's log after `offset`.
bool agent_log_shows(std::size_t offset, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velm::test
