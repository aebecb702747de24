// HostMessage: facts about the host and host maintenance, mixed into job and service classes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/utils/config_manager.h"
#include "common/utils/shell_utils.h"

namespace velm {

// A platform library (or one of its functions) that cannot be loaded.
class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HostMessage : public ShellUtils, public ConfigManager {
 public:
  // --- host facts and security labels ---

  // Debian architecture of each machine name that "uname -m" prints; no other rows.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ARCH{{
      {"x86_64", "amd64"},
      {"aarch64", "arm64"},
      {"mips64", "mips64el"},
      {"loongarch64", "loongarch64"},
      {"sw_64", "sw64"},
  }};

  // The active login user: (uid, user name).
  using LoginUser = std::pair<std::uint32_t, std::string>;

  // "e7u1" or "e8", from the first line of /etc/orvet-build ("e8" when it is missing). A file
  // that exists but cannot be read throws std::system_error.
  static std::string get_host_release();
  // The host's edition key for "shadow", every other name unchanged.
  static std::string get_container_release(const std::string& base);
  static void edit_file(const std::string& file, const std::string& key, const std::string& value);
  // The "container" key of /etc/velm/velm.json, "bwrap" when unset; JsonTypeError for a set
  // value that is not text.
  static std::string container_type();
  // True when /sysroot exists (links followed).
  static bool is_ostree();
  static bool is_shadow(const std::string& release);
  // The first user in the login manager's order whose State is "active"; absent when none is
  // or when the bus cannot be asked. Never throws. `timeout_ms` bounds each call (-1: the bus
  // library's own timeout).
  static std::optional<LoginUser> get_user_by_login1(int timeout_ms = -1);
  static void edit_exec();
  // The Debian architecture of the machine name `uname -m` prints (the kernel's, under the
  // process's personality), absent for a machine name outside ARCH.
  static std::optional<std::string> get_build_arch();
  // More than 10 whole GiB free for unprivileged users on the file system of `path`; throws
  // std::system_error when it cannot be queried.
  static bool avaliable_space(const std::filesystem::path& path);  // (sic)
  // The base path of `env` in release.json; absent when the file or the key is missing;
  // ConfigFileError for a file that does not parse or holds no object (get_record_json),
  // JsonTypeError for a value that is not text.
  static std::optional<std::string> get_release_path(const std::string& env);

  // Calls into /usr/lib/libmirtlabelmgr.so and /usr/lib/libovsec2_exectl_wlist.so.0.0.0,
  // loaded on first use; each returns the library function's result unchanged. A library or
  // function that cannot be loaded throws LibraryLoadError and nothing runs.
  static std::int32_t mirt_set_label_for_velm(const std::vector<std::string>& app_files,
                                              const std::string& app_name);
  static std::int32_t mirt_set_label_for_velm_interpreter(const std::string& path);
  static std::int32_t mirt_set_label_for_velm_base_files(
      const std::vector<std::string>& velm_files, const std::vector<std::string>& host_files);
  // `count` must be the number of paths (std::invalid_argument otherwise).
  static std::int32_t mirt_exectl_xattr_multi_set(const std::vector<std::string>& app_paths,
                                                  std::size_t count);

  // --- base-package purge, upper-layer restore, mirror test, application discovery ---

  // The refusal text for "shadow", else one output text per package of the list, in order.
  using PurgeResult = std::variant<std::string, std::vector<std::string>>;
  // Purges a caller's list every time; without one (or an empty one) the configured clear list,
  // once per environment behind its marker. Throws VelmError(RELEASE_NOT_EXIST) when the
  // environment has no base path.
  static PurgeResult remove_base_package(
      const std::string& base,
      const std::optional<std::vector<std::string>>& cli_clear_list = std::nullopt);
  // For each path, asks on the terminal and removes its entry from the environment's upper layer;
  // then drops the kernel caches. Throws VelmError(ARGS_ERROR) for a malformed environment name.
  static std::vector<std::string> restore_apply(
      const std::string& env,
      const std::optional<std::vector<std::string>>& cli_restore_list = std::nullopt);
  // Drops the kernel's clean caches (page cache, dentries, inodes), so overlays look their
  // layers up afresh; a refused drop passes unnoticed.
  static void drop_caches();

  // One HEAD request to the mirror over plain TCP; prints one verdict line; true for 200..499.
  // `timeout` bounds each of connecting, sending and receiving the status line.
  static bool check_website_port_connectivity(
      const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // (app_list, lumeo_desktop_list) of the desktop's default applications, or the browsers.
  // `lumeo_exec_bin_path` is the calling object's PathManager::LUMEO_EXEC_BIN_PATH.
  static std::pair<std::vector<std::string>, std::vector<std::string>> get_host_apps_list(
      const std::optional<std::string>& lumeo_exec_bin_path);
  static std::vector<std::string> get_host_browser_list(
      const std::optional<std::string>& lumeo_exec_bin_path);
};

}  // namespace velm
