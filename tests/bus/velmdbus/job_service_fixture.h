// The job service in a process of its own on a private system bus, a client that records its
// signals, a stand-in front end and polkitd, for the job-service tests.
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

// One job signal; a removal's carries no progress (0 here).
struct JobSignal {
  std::string name;
  int progress;
  int status;
  std::string error_info;
  std::chrono::steady_clock::time_point at;
};

// Root's client: calls the service and records one job kind's signals (installStatusChanged,
// removeStatusChanged or buildStatusChanged).
class JobClient {
 public:
  explicit JobClient(const std::string& member = "installStatusChanged");
  ~JobClient();
  // The int32 reply; a bus error throws dbus::Error.
  int call(const std::string& method, const std::vector<std::string>& args);
  // Every signal up to and including the first final one (status other than 1); fails the test
  // after `timeout`.
  std::vector<JobSignal> until_final(std::chrono::seconds timeout = std::chrono::seconds(30));
  std::vector<JobSignal> all();
  // The client's own bus name, where the jobs it starts send their signals.
  std::string unique_name() const { return conn_->unique_name(); }

 private:
  std::shared_ptr<dbus::Connection> conn_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JobSignal> signals_;
};

// One call made as `user` by a client of its own that listens for the kind's signals `member`:
// the answer ("1", "0" or the error name) and, when admitted, the signals it got up to the final
// one.
struct JobAs {
  std::string answer;
  std::vector<JobSignal> signals;
};
JobAs job_as(const std::string& user, const std::string& member, const std::string& method,
             const std::vector<std::string>& args);

// The service: the test program's "serve" case with the heartbeat period in milliseconds, after
// `prefix` (strace, env) when given.
class ServiceProcess : public ServiceUnderTest {
 public:
  explicit ServiceProcess(int heartbeat_ms, const std::vector<std::string>& prefix = {});
};

// The shipped bus policy and polkit actions where the package puts them (in the sandbox).
void install_service_files();
// A front end at /usr/bin/velm: prints its words as "[w]" on one line, then runs `body`.
void write_front_end(const std::string& body);
// The real front end at /usr/bin/velm: it execs `velm`, the built binary.
void use_real_front_end(const std::string& velm);
// Every record of the service log written after `offset` bytes.
std::string log_since(std::size_t offset);
std::size_t log_size();
// The messages of the service log's records after `offset` bytes, each as "LEVEL - text", in
// order; a record of several lines stays one.
std::vector<std::string> messages_since(std::size_t offset);
// The messages since `offset` once `last` is among them (a job logs after its final signal);
// gives up after 5 s.
std::vector<std::string> messages_through(std::size_t offset, const std::string& last);
std::size_t count_of(const std::vector<std::string>& messages, const std::string& text);
// Fails the test unless `texts` stand in `messages` in this order.
void expect_in_order(const std::vector<std::string>& messages,
                     const std::vector<std::string>& texts);
// Waits up to 3 s for the service to be back at `idle` threads; fails the test otherwise.
void wait_idle(const ServiceProcess& service, std::size_t idle);
// The signals as "(name, progress, status, error_info) ...", for traces.
std::string describe(const std::vector<JobSignal>& signals);

}  // namespace velm::test
