/*
 * Writes a bus configuration into a temporary directory, starts dbus-daemon on it through a pipe
 * and exports the address it reports. The constructor reads the address and the pid from that pipe
 * before it touches the environment, so a failed start leaves the variable as it was. The
 * destructor puts the variable back, then stops the daemon and waits for it.
 */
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
       "  <auth>EXTERNAL</auth>\n";
  if (options.system) {
    // Debian's system-bus rules: nobody owns a name or calls a method unless a policy says so.
    c << "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <deny own=\"*\"/>\n"
         "    <deny send_type=\"method_call\"/>\n"
         "    <allow send_type=\"signal\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
         "    <allow receive_type=\"method_call\"/>\n"
         "    <allow receive_type=\"method_return\"/>\n"
         "    <allow receive_type=\"error\"/>\n"
         "    <allow receive_type=\"signal\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\" "
         "send_interface=\"org.freedesktop.DBus\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\" "
         "send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\" "
         "send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
         "    <deny send_destination=\"org.freedesktop.DBus\" "
         "send_interface=\"org.freedesktop.DBus\" send_member=\"UpdateActivationEnvironment\"/>\n"
         "  </policy>\n"
         "  <includedir>/usr/share/dbus-1/system.d</includedir>\n";
    // Mode 0755: other users need search permission on this directory to reach the socket in it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  } else {
    c << "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_type=\"method_call\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n";
  }
  // Without a value no limit element is written, and the daemon's own default applies.
  if (options.max_message_size) {
    c << "  <limit name=\"max_message_size\">" << *options.max_message_size << "</limit>\n";
  }
  // The extra elements come after the policies above, so their rules in the default context can
  // override those, as D-Bus lets the last matching rule decide.
  c << options.extra_config << "</busconfig>\n";
  write_file(config, c.str());

  // A child of this process (not --fork): it is reaped here at once when it stops.
  const std::string command =
      "exec dbus-daemon --nofork --print-address=1 --print-pid=1 "
      "--config-file='" +
      config.string() + "'";
  // Because of exec the daemon takes the shell's place, so pclose waits for the daemon itself. The
  // "e" keeps the pipe from leaking into programs started later.
  pipe_ = popen(command.c_str(), "re");
  if (!pipe_) throw std::runtime_error("cannot start dbus-daemon");
  auto line = [&] {
    char buf[512];
    // End of file gives an empty string, which is how a daemon that exits early shows up in the
    // check below.
    if (!fgets(buf, sizeof buf, pipe_)) return std::string();
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  // The address must be read before the pid, the order in which the daemon prints them. Both reads
  // block, so they also wait for the start.
  address_ = line();
  const std::string pid_text = line();
  if (address_.rfind("unix:", 0) != 0 || pid_text.empty()) {
    // The destructor does not run when a constructor throws, so the pipe is closed here.
    pclose(pipe_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  pid_ = static_cast<pid_t>(std::stol(pid_text));
  // Copied before setenv replaces it; an unset variable leaves previous_ empty, and the destructor
  // then unsets it again.
  if (const char* old = getenv(ENV)) previous_ = old;
  setenv(ENV, address_.c_str(), 1);
}

// Signal 0 delivers nothing and only tests whether the pid can be signalled.
bool PrivateBus::running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

PrivateBus::~PrivateBus() {
  if (previous_) {
    setenv(ENV, previous_->c_str(), 1);
  } else {
    unsetenv(ENV);
  }
  // The signal has to come first: pclose waits for the child to end and would block on a running
  // daemon.
  kill(pid_, SIGTERM);
  pclose(pipe_);
}

}  // namespace velm::test
