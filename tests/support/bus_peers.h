// Peers of the system-bus services in tests: Debian's polkitd on the private bus, callers that
// are other users, and waiting for a name to be owned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/process/child.h"

namespace velm::test {

// polkitd (Debian's) on the private bus; rules go to the sandbox's /etc/polkit-1/rules.d first.
class Polkitd {
 public:
  Polkitd();
  ~Polkitd();
  void stop();

 private:
  std::unique_ptr<process::Child> child_;
};

// Runs argv as `user` (setpriv, environment kept): (status, output).
std::pair<int, std::string> run_as(const std::string& user, const std::vector<std::string>& argv);

// A bus service in a new copy of the test program (its fresh case `fresh_case` with `args`),
// after `prefix` (strace, env) when given; up once it owns `bus_name`, killed at the end.
class ServiceUnderTest {
 public:
  ServiceUnderTest(const std::string& fresh_case, const std::vector<std::string>& args,
                   const std::string& bus_name, const std::vector<std::string>& prefix = {});
  ~ServiceUnderTest();
  ServiceUnderTest(const ServiceUnderTest&) = delete;
  ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;
  // The service's process: the prefix's child when there is a prefix.
  pid_t pid() const { return pid_; }
  // Threads of the service process (its /proc/PID/task), less those that wait for callers
  // (dbus::CALLER_THREAD_NAME): they stay a while after a call by design.
  std::size_t threads() const;
  // A line of /proc/PID/status ("VmHWM"), in kB; -1 when it is missing.
  long status_kb(const std::string& key) const;

 private:
  std::unique_ptr<process::Child> child_;
  pid_t pid_ = -1;
};

// dbus-monitor run as `user` on the current private system bus: what any local user with a
// match rule gets of the bus's traffic. Up once the bus has given it its name.
class BusListener {
 public:
  explicit BusListener(const std::string& user);
  ~BusListener();
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;
  // All it has got so far, once a mark broadcast now has reached it: whatever the bus sent it
  // before this call is there.
  std::string heard();

 private:
  std::string path_;
  std::unique_ptr<process::Child> child_;
  int marks_ = 0;
};

// Whether `name` gets an owner on the current private system bus within `limit`.
bool wait_for_owner(const std::string& name, std::chrono::milliseconds limit);

// Runs `argv` (a call that waits for no reply) as `user` while the service `service` is held
// stopped, and lets the service go on only once the bus has let the caller go, so that the
// service judges a caller gone for sure. False when the bus still lists the caller after 5 s.
bool send_and_leave(pid_t service, const std::string& user, const std::vector<std::string>& argv);

}  // namespace velm::test
