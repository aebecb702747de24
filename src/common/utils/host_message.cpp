#include "common/utils/host_message.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "common/dbus/connection.h"

namespace velm {
namespace {

constexpr const char* kBuildInfoFile = "/etc/orvet-build";
constexpr const char* kVelmConfig = "/etc/velm/velm.json";
constexpr const char* kReleaseRegistry = "/opt/velm-applications/config/release.json";
constexpr const char* kLabelLibrary = "/usr/lib/libmirtlabelmgr.so";
constexpr const char* kExectlLibrary = "/usr/lib/libovsec2_exectl_wlist.so.0.0.0";

bool path_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// The first line of a text file, read through the descriptor so that a directory or an
// unreadable file is an error rather than an empty line.
std::string first_line(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path);
    }
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
    // Text mode ends a line at "\n", "\r" or "\r\n".
    if (line.find_first_of("\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return line.substr(0, line.find_first_of("\r\n"));
}

std::string trimmed_upper(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Opened once per process; a failed open is tried again on the next call.
void* library_function(const char* library, const char* function) {
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  std::lock_guard lock(mutex);
  void*& handle = handles[library];
  if (!handle) {
    handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      throw LibraryLoadError(std::string("cannot load ") + library + ": " +
                             (why ? why : "unknown error"));
    }
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, function);
  if (!symbol) {
    const char* why = ::dlerror();
    throw LibraryLoadError(std::string("cannot find ") + function + " in " + library + ": " +
                           (why ? why : "null symbol"));
  }
  return symbol;
}

template <typename Fn>
Fn* load(const char* library, const char* function) {
  return reinterpret_cast<Fn*>(library_function(library, function));
}

// A NUL inside a text would silently hand the library a different, shorter path.
const char* c_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument("a text passed to the security library holds a NUL byte");
  }
  return text.c_str();
}

// The entries in order, then null slots up to `slots`; the strings stay the caller's.
std::vector<char*> c_array(const std::vector<std::string>& texts, size_t slots) {
  std::vector<char*> out(std::max(slots, texts.size() + 1), nullptr);
  for (size_t i = 0; i < texts.size(); ++i) out[i] = const_cast<char*>(c_text(texts[i]));
  return out;
}

}  // namespace

std::string HostMessage::get_host_release() {
  if (!path_exists(kBuildInfoFile)) return "e8";
  const std::string line = trimmed_upper(first_line(kBuildInfoFile));
  if (line.find("E7-U1") != std::string::npos) return "e7u1";
  return "e8";  // "E8" or anything else
}

std::string HostMessage::get_container_release(const std::string& base) {
  return base == "shadow" ? get_host_release() : base;
}

void HostMessage::edit_file(const std::string&, const std::string&, const std::string&) {}

std::string HostMessage::container_type() {
  return get_config_text(kVelmConfig, "container").value_or("bwrap");
}

bool HostMessage::is_ostree() { return path_exists("/sysroot"); }

bool HostMessage::is_shadow(const std::string& release) { return release == "shadow"; }

std::optional<HostMessage::LoginUser> HostMessage::get_user_by_login1() {
  constexpr const char* kLogin1 = "org.freedesktop.login1";
  try {
    auto bus = dbus::Connection::system();
    const auto reply = bus->call(kLogin1, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "ListUsers");
    if (reply.empty()) return std::nullopt;
    for (const dbus::Value& entry : reply.at(0).items()) {
      const auto& fields = entry.items();
      const dbus::Value state = bus->get_property(kLogin1, fields.at(2).as_string(),
                                                  "org.freedesktop.login1.User", "State");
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
  const std::string machine = run_command("uname -m");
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
  const Json value = get_config_json(kReleaseRegistry, env);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw JsonTypeError("release.json: the base path of " + env + " is not text");
  }
  return value.get<std::string>();
}

std::int32_t HostMessage::mirt_set_label_for_velm(const std::vector<std::string>& app_files,
                                                  const std::string& app_name) {
  auto* fn = load<std::int32_t(char**, const char*)>(kLabelLibrary, "setLabelForVelm");
  const char* name = c_text(app_name);
  std::vector<char*> files = c_array(app_files, 0);
  return fn(files.data(), name);
}

std::int32_t HostMessage::mirt_set_label_for_velm_interpreter(const std::string& path) {
  auto* fn = load<std::int32_t(const char*)>(kLabelLibrary, "setLabelForVelmInterpreter");
  return fn(c_text(path));
}

std::int32_t HostMessage::mirt_set_label_for_velm_base_files(
    const std::vector<std::string>& velm_files, const std::vector<std::string>& host_files) {
  auto* fn = load<std::int32_t(char**, char**)>(kLabelLibrary, "setLabelForVelmBaseFiles");
  std::vector<char*> velm = c_array(velm_files, 0);
  std::vector<char*> host = c_array(host_files, 0);
  return fn(velm.data(), host.data());
}

std::int32_t HostMessage::mirt_exectl_xattr_multi_set(const std::vector<std::string>& app_paths,
                                                      std::size_t count) {
  auto* fn = load<std::int32_t(char**, std::size_t)>(kExectlLibrary, "exectl_wlist_multi_add");
  // A larger count would hand the library null pointers inside the range it reads.
  if (count != app_paths.size()) {
    throw std::invalid_argument("exectl_wlist_multi_add: count " + std::to_string(count) +
                                " differs from the " + std::to_string(app_paths.size()) +
                                " paths given");
  }
  std::vector<char*> paths = c_array(app_paths, count + 1);
  return fn(paths.data(), count);
}

}  // namespace velm
