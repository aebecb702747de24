// PrivateBus: a dbus-daemon of the test's own, exported as DBUS_SYSTEM_BUS_ADDRESS while it lives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "support/support.h"

namespace velm::test {

struct PrivateBusOptions {
  // <limit name="max_message_size">: messages above it make the daemon drop their sender.
  std::optional<std::size_t> max_message_size;
  // More <busconfig> elements (policies, servicedirs), inserted as they are.
  std::string extra_config;
  // As a system bus: deny by default, like Debian's system bus, plus the policies that
  // /usr/share/dbus-1/system.d holds (inside the sandbox: what the tests installed there); any
  // user may connect.
  bool system = false;
};

class PrivateBus {
 public:
  explicit PrivateBus(const PrivateBusOptions& options = {});
  ~PrivateBus();  // stops the daemon and puts the previous DBUS_SYSTEM_BUS_ADDRESS back
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  bool running() const;

 private:
  TempDir dir_{"velm-bus"};
  std::string address_;
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::optional<std::string> previous_;
};

}  // namespace velm::test
