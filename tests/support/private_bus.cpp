#include "support/private_bus.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace velm::test {
namespace {

constexpr const char* ENV = "DBUS_SYSTEM_BUS_ADDRESS";

}  // namespace

PrivateBus::PrivateBus(const PrivateBusOptions& options) {
  const auto config = dir_ / "bus.conf";
  std::ostringstream c;
  c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
       "<busconfig>\n"
       "  <listen>unix:path="
    << (dir_ / "bus.sock").string()
    << "</listen>\n"
       "  <auth>EXTERNAL</auth>\n"
       "  <policy context=\"default\">\n"
       "    <allow user=\"*\"/>\n"
       "    <allow own=\"*\"/>\n"
       "    <allow send_type=\"method_call\"/>\n"
       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
       "    <allow eavesdrop=\"true\"/>\n"
       "  </policy>\n";
  if (options.max_message_size) {
    c << "  <limit name=\"max_message_size\">" << *options.max_message_size << "</limit>\n";
  }
  c << options.extra_config << "</busconfig>\n";
  write_file(config, c.str());

  // A child of this process (not --fork): it is reaped here at once when it stops.
  const std::string command =
      "exec dbus-daemon --nofork --print-address=1 --print-pid=1 "
      "--config-file='" +
      config.string() + "'";
  pipe_ = popen(command.c_str(), "re");
  if (!pipe_) throw std::runtime_error("cannot start dbus-daemon");
  auto line = [&] {
    char buf[512];
    if (!fgets(buf, sizeof buf, pipe_)) return std::string();
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  address_ = line();
  const std::string pid_text = line();
  if (address_.rfind("unix:", 0) != 0 || pid_text.empty()) {
    pclose(pipe_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  pid_ = static_cast<pid_t>(std::stol(pid_text));
  if (const char* old = getenv(ENV)) previous_ = old;
  setenv(ENV, address_.c_str(), 1);
}

bool PrivateBus::running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

PrivateBus::~PrivateBus() {
  if (previous_) {
    setenv(ENV, previous_->c_str(), 1);
  } else {
    unsetenv(ENV);
  }
  kill(pid_, SIGTERM);
  pclose(pipe_);
}

}  // namespace velm::test
