#include "common/utils/host_message.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <system_error>

#include "common/dbus/connection.h"
#include "common/fs/fd.h"
#include "common/json/json.h"
#include "common/text/ascii.h"
#include "common/utils/path_manager.h"

namespace velm {
namespace {

constexpr const char* kBuildInfoFile = "/etc/orvet-build";

bool path_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// The first line of a text file: up to "\n", "\r" or "\r\n". A directory or an unreadable
// file is an error rather than an empty line.
std::string first_line(const char* path) {
  const std::string text = files::read_file(path).value_or("");
  return text.substr(0, text.find_first_of("\r\n"));
}

}  // namespace

std::string HostMessage::get_host_release() {
  if (!path_exists(kBuildInfoFile)) return "e8";
  const std::string line = text::upper(text::trim(first_line(kBuildInfoFile)));
  if (line.find("E7-U1") != std::string::npos) return "e7u1";
  return "e8";  // "E8" or anything else
}

std::string HostMessage::get_container_release(const std::string& base) {
  return base == "shadow" ? get_host_release() : base;
}

void HostMessage::edit_file(const std::string&, const std::string&, const std::string&) {}

std::string HostMessage::container_type() {
  return get_config_text(PathManager::VELM_JSON, "container").value_or("bwrap");
}

bool HostMessage::is_ostree() { return path_exists("/sysroot"); }

bool HostMessage::is_shadow(const std::string& release) { return release == "shadow"; }

std::optional<HostMessage::LoginUser> HostMessage::get_user_by_login1(int timeout_ms) {
  constexpr const char* kLogin1 = "org.freedesktop.login1";
  // Without a bus nobody is known; asked before any connection, a root run that has no bus
  // (CUPS on a host without one, a container) spends nothing on finding that out.
  if (dbus::Connection::socket_missing(dbus::Connection::system_bus_address())) {
    return std::nullopt;
  }
  try {
    auto bus = dbus::Connection::system();
    const auto reply = bus->call(kLogin1, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "ListUsers", {}, timeout_ms);
    if (reply.empty()) return std::nullopt;
    for (const dbus::Value& entry : reply.at(0).items()) {
      const auto& fields = entry.items();
      const dbus::Value state = bus->get_property(
          kLogin1, fields.at(2).as_string(), "org.freedesktop.login1.User", "State", timeout_ms);
      if (state.as_string() == "active") {
        return LoginUser{fields.at(0).as_uint32(), fields.at(1).as_string()};
      }
    }
  } catch (...) {
    // No bus, no login manager, a failed call or an odd reply: nobody is known.
  }
  return std::nullopt;
}

void HostMessage::edit_exec() {}

std::optional<std::string> HostMessage::get_build_arch() {
  // The kernel's own answer, which is what `uname -m` prints: without the shell and the
  // program, a job's start on a cold page cache is several milliseconds shorter.
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  const std::string_view machine = u.machine;
  for (const auto& [name, arch] : ARCH) {
    if (name == machine) return std::string(arch);
  }
  return std::nullopt;
}

bool HostMessage::avaliable_space(const std::filesystem::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "statvfs " + path.string());
  }
  const unsigned long long free_bytes =
      static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
  return free_bytes / 1073741824ULL > 10;
}

std::optional<std::string> HostMessage::get_release_path(const std::string& env) {
  // A damaged registry is refused, never read as one without environments.
  const Json value = get_record_json(PathManager::RELEASE_JSON, env);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw JsonTypeError("release.json: the base path of " + env + " is not text");
  }
  return value.get<std::string>();
}

}  // namespace velm
