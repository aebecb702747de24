/*
 * Builds the variables for a process started inside an environment. The constructor copies the
 * calling process's environment into an insertion-ordered map, listed names ahead of the rest, and
 * then lays the container defaults over that copy. Some defaults fill in a missing name, search
 * paths get a suffix, and a few values are replaced outright, among them the session bus address,
 * whose user comes from a fixed order of candidates. The defaults read the release and the caller
 * uid, so they run once every member is set.
 */
#include "common/env/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace velm {
namespace {

// The 73 names whose variables come first; two of them are listed twice.
const std::vector<std::string> kHostEnvs = {
    "PATH",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "LANG",
    "LANGUAGE",
    "SHELL",
    "TEMP",
    "TEMPDIR",
    "PWD",
    "EMAIL_ADDRESS",
    "HOME",
    "HOSTNAME",
    "LOGNAME",
    "REAL_NAME",
    "TERM",
    "USER",
    "USERNAME",
    "XAUTHORITY",
    "XDG_SESSION_DESKTOP",
    "D_DISABLE_RT_SCREEN_SCALE",
    "XMODIFIERS",
    "DESKTOP_SESSION",
    "DEEPIN_WINE_SCALE",
    "XDG_CURRENT_DESKTOP",
    "XDG_DATA_HOME",
    "XIM",
    "XDG_SESSION_TYPE",
    "XDG_RUNTIME_DIR",
    "CLUTTER_IM_MODULE",
    "QT4_IM_MODULE",
    "GTK_IM_MODULE",
    "auto_proxy",
    "http_proxy",
    "https_proxy",
    "ftp_proxy",
    "SOCKS_SERVER",
    "no_proxy",
    "QT_IM_MODULE",
    "QT_QPA_PLATFORM",
    "WAYLAND_DISPLAY",
    "QT_QPA_PLATFORM",
    "QT_WAYLAND_SHELL_INTEGRATION",
    "GDMSESSION",
    "QT_WAYLAND_FORCE_DPI",
    "GIO_LAUNCHED_DESKTOP_FILE",
    "GNOME_DESKTOP_SESSION_ID",
    "PYTHONPATH",
    "PERLLIB",
    "PERL5LIB",
    "XCURSOR_PATH",
    "GST_PLUGIN_PATH_1_0",
    "GST_REGISTRY",
    "GST_REGISTRY_1_0",
    "GST_PLUGIN_PATH",
    "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SCANNER",
    "GST_PLUGIN_SCANNER_1_0",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PRESET_PATH",
    "GST_PTP_HELPER",
    "GST_PTP_HELPER_1_0",
    "GST_INSTALL_PLUGINS_HELPER",
    "KRB5CCNAME",
    "XKB_CONFIG_ROOT",
    "GIO_EXTRA_MODULES",
    "GDK_BACKEND",
    "SUDO_USER",
    "SUDO_UID",
    "SUDO_GID",
    "GSETTINGS_BACKEND",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_DATA_DIRS",
    "SESSION_MANAGER",
};

// TARVO_APP_DESKTOP is listed twice, as it always was; nothing reads this list.
const std::vector<std::string> kContainerEnvs = {
    "QT_X11_NO_MITSHM",   "XDG_DATA_DIRS", "browser_agent_env",
    "TARVO_APP_DESKTOP",  "BROWSER",       "DBUS_SYSTEM_BUS_ADDRESS",
    "PULSE_CLIENTCONFIG", "PULSE_SERVER",  "IMMU",
    "TARVO_APP_DESKTOP",
};

constexpr const char* kTimezoneFile = "/etc/timezone";

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_set(const EnvMap& envs, const std::string& name) {
  const std::string* value = envs.find(name);
  return value && !value->empty();
}

// Presence counts here, not content: a BROWSER that the host sets to an empty string stays empty.
void set_if_absent(EnvMap& envs, const std::string& name, std::string value) {
  if (!envs.contains(name)) envs.set(name, std::move(value));
}

void extend_or_default(EnvMap& envs, const std::string& name, const std::string& suffix,
                       const std::string& fallback) {
  // Here an empty value counts as missing, because a suffix put after it would start with a colon,
  // and an empty PATH element means the current directory. PATH=/usr/bin becomes
  // /usr/bin:/usr/games:/bin:/sbin.
  envs.set(name, is_set(envs, name) ? *envs.find(name) + suffix : fallback);
}

// The file's content without its final line break; absent when it is missing or empty.
std::optional<std::string> host_timezone() {
  std::ifstream in(kTimezoneFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// Accepts the whole text as a decimal number or nothing: "1000" gives 1000, while "", "1000x",
// "-1" and "4294967296" (one past the 32-bit range) give an absent value.
std::optional<std::uint32_t> parse_uid(const std::string& text) {
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return uid;
}

}  // namespace

// Overwriting in place is what keeps a name's position; get_host_environment relies on it when it
// sets the listed names a second time.
void EnvMap::set(const std::string& name, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(name, std::move(value));
}

// The pointer leads into the vector's own storage, so it holds until the next set or erase; copy
// the value before changing the map.
const std::string* EnvMap::find(const std::string& name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

void EnvMap::erase(const std::string& name) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == name; });
}

std::vector<std::string> EnvMap::to_strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, value] : entries_) out.push_back(name + "=" + value);
  return out;
}

// Members are initialised in the order of their declaration, and get_host_environment reads
// host_envs_list, so that list has to stay declared before envs.
Environment::Environment(const std::optional<std::string>& release_,
                         std::optional<uid_t> caller_uid_)
    : host_envs_list(kHostEnvs),
      container_envs(kContainerEnvs),
      envs(get_host_environment()),
      release(release_),
      caller_uid(caller_uid_) {
  _update_environment();
}

EnvMap Environment::get_host_environment() const {
  EnvMap map;
  for (const auto& name : host_envs_list) {
    // A listed variable with an empty value is passed over here and loses its early place; the
    // loop below adds it in the environment's own order.
    if (auto value = process_env(name.c_str()); value && !value->empty()) map.set(name, *value);
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    // Entries without an equals sign or without a name are dropped. The first equals sign splits,
    // so "A=b=c" gives A the value "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    map.set(text.substr(0, eq), text.substr(eq + 1));
  }
  return map;
}

// The invoking user first: whoever ran us through sudo, a non-root real user, or the caller a
// service acts for; the active seat user only when none of them is known. Handing a process
// another user's session bus would let it act in that user's session.
std::optional<std::uint32_t> Environment::session_bus_user() const {
  if (auto sudo = process_env("SUDO_UID")) {
    // A SUDO_UID that does not parse is ignored and the search goes on; "0" does parse, and root
    // is then the answer.
    if (auto uid = parse_uid(*sudo)) return uid;
  }
  if (uid_t real = ::getuid(); real != 0) return real;
  if (caller_uid) return *caller_uid;
  if (auto user = get_user_by_login1()) return user->first;
  return std::nullopt;
}

void Environment::_update_environment() {
  set_if_absent(envs, "IMMU", is_ostree() ? "true" : "false");
  set_if_absent(envs, "QT_X11_NO_MITSHM", "1");
  set_if_absent(envs, "browser_agent_env", "true");
  set_if_absent(envs, "BROWSER", "qaxbrowser-safe-stable");
  extend_or_default(envs, "PATH", ":/usr/games:/bin:/sbin",
                    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games");
  extend_or_default(
      envs, "XDG_DATA_DIRS",
      ":/run/host/share:/run/host/local-share:/run/host/user-share:/run/host/usr/share/dova:"
      "/run/host/usr/local/share:/run/host/usr/share",
      "/usr/share/dova:/usr/local/share:/usr/share:/run/host/share:/run/host/local-share:"
      "/run/host/user-share:/run/host/usr/share/dova:/run/host/usr/local/share:"
      "/run/host/usr/share");
  extend_or_default(envs, "XDG_CONFIG_DIRS", ":/run/host/etc/xdg/xdg-dova:/run/host/etc/xdg",
                    "/etc/xdg/xdg-dova:/etc/xdg:/run/host/etc/xdg/xdg-dova:/run/host/etc/xdg");
  // These override what the host copy holds. WAYLAND_DISPLAY stays in the map with an empty value,
  // so the process sees it as set but blank, whereas the two desktop names vanish altogether.
  if (release && *release == "e7u1") {
    envs.set("XDG_SESSION_TYPE", "x11");
    envs.set("WAYLAND_DISPLAY", "");
    envs.erase("DESKTOP_SESSION");
    envs.erase("XDG_SESSION_DESKTOP");
  }
  set_if_absent(envs, "VELM_APP", "True");
  if (!envs.contains("TZ")) {
    if (auto tz = host_timezone()) envs.set("TZ", *tz);
  }
  // Looked up in the calling process, not in envs. A non-empty PIDFILE leaves the bus address as
  // it was copied.
  const auto pidfile = process_env("PIDFILE");
  if (!pidfile || pidfile->empty()) {
    // With nobody to name, the address copied from the host stays.
    if (auto uid = session_bus_user()) {
      // For uid 1000 this gives unix:path=/run/user/1000/velm-dbus-proxy, whatever address the
      // host had.
      envs.set("DBUS_SESSION_BUS_ADDRESS",
               "unix:path=/run/user/" + std::to_string(*uid) + "/velm-dbus-proxy");
    }
  }
}

}  // namespace velm
