#include "common/utils/overlay.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fs/fd.h"
#include "common/fs/file_lock.h"
#include "common/fs/in_root.h"
#include "common/fs/mount_point.h"
#include "common/fs/path_text.h"
#include "common/fs/private_dir.h"
#include "common/process/shell_quote.h"
#include "common/text/ini.h"
#include "common/text/join.h"
#include "common/utils/conf2_manager.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

namespace {

using files::Fd;

constexpr const char* kOstreeDeployFile = "/sysroot/ostree/pkgs/system-ovl.conf";

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string host_lower_root() { return std::string(PathManager().HOST_LOWER_PATH); }

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The "Deploy" name of section "General" of the ostree deployment file, if it has one.
// A file that is not INI text throws.
std::optional<std::string> ostree_deploy_name() {
  std::error_code ec;
  if (!fs::exists(kOstreeDeployFile, ec)) return std::nullopt;
  std::optional<std::string> content;
  try {
    content = files::read_file(kOstreeDeployFile);
  } catch (const std::system_error&) {
    // An unreadable file reads as empty.
  }
  text::Ini conf;
  try {
    conf = text::Ini::parse(content.value_or(""), {.fold_key_case = true});
  } catch (const text::IniError& e) {
    throw OverlayError(fmt::format("{}: {}", kOstreeDeployFile, e.what()));
  }
  const text::Ini::Section* general = conf.section("General");
  if (!general) return std::nullopt;
  const std::string* deploy = conf.value(*general, "Deploy");
  // Without a deployment name there is no stack to name: the host's /var alone serves.
  if (!deploy || deploy->empty()) return std::nullopt;
  return *deploy;
}

std::string var_stack(const std::optional<std::string>& deploy) {
  if (!deploy) return "/var";
  const std::string& d = *deploy;
  return "/ostree/pkgs/ovl-" + d + "/var-ovl/var-tmpupper:/ostree/pkgs/ovl-" + d +
         "/var-ovl/var-upper:/ostree/pkgs/ovl-" + d + "/var-ovl/var-lower:" + "/var";
}

// Characters that the overlay file system reads as separators or escapes in its options.
bool breaks_options(const std::string& text) {
  return text.find_first_of(",:\\\n") != std::string::npos;
}

// Holds an exclusive flock on the environment directory, so that two jobs never stack two
// overlays on one upper directory between the mounted test and the mount.
files::FileLock lock_environment(const std::string& package_path) {
  Fd fd(::open(package_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno("cannot open the environment to lock it", package_path);
  try {
    return files::FileLock(std::move(fd), files::FileLock::Mode::kExclusive, package_path);
  } catch (const std::system_error& e) {
    throw fs::filesystem_error("cannot lock the environment", package_path, e.code());
  }
}

// Creates the empty placeholder of a container path `destination` in the host-lower tree `root`,
// making its parent directories on the way. Inside the tree no link is followed and ".." never
// climbs above it: an entry that meets a link or lands outside gets no placeholder.
void create_placeholder(const std::string& root, const std::string& destination) {
  fs::create_directories(root);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw_errno("cannot open the host-lower tree", root);
  auto parts = files::components(destination);
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  if (parts.empty() || parts.back() == "..") return;  // names a directory, not a file
  const std::string file = parts.back();
  parts.pop_back();
  const std::string where = text::join(root, files::join_components(parts));
  try {
    dir = files::make_dirs_in_root(dir.get(), files::join_components(parts), 0777,
                                   files::Links::kRefuse, where);
  } catch (const std::system_error& e) {
    if (e.code().value() == ELOOP || e.code().value() == EXDEV) return;
    throw fs::filesystem_error("cannot create the placeholder's directory", where, e.code());
  }
  // Appending never truncates an existing placeholder; failures here only skip the entry.
  Fd fd(::openat(dir.get(), file.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
}

}  // namespace

void Overlay::create_overlay_path(const std::vector<std::string>& base_dirs,
                                  const std::string& package_path) {
  // Every call completes what is missing: an environment left half-made must never be
  // mounted as an empty merged root.
  if (::geteuid() == 0) {
    // The environment's directory keeps every user but root out of its layers and their setuid
    // programs; so do lower, upper and work themselves. merge is the container's "/", which a
    // user's program inside must be able to enter: it keeps its 0755 behind the private top.
    files::make_private_dir(package_path);
    for (const char* layer : {"/lower", "/upper", "/work"}) {
      files::make_private_dir(package_path + layer);
    }
  }
  for (const auto& d : base_dirs) {
    const std::string n = base_name(d);
    for (const char* layer : {"/lower/", "/upper/", "/work/", "/merge/"}) {
      fs::create_directories(package_path + layer + n);
    }
  }
}

void Overlay::creat_container_rootfs_link(const std::vector<std::string>& link_dirs,
                                          const std::string& package_path) {
  for (const auto& d : link_dirs) {
    const std::string l = base_name(d);
    const fs::path merge_link_dir = text::join(text::join(package_path, "merge"), l);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(merge_link_dir, ec))) continue;
    if (fs::is_directory(merge_link_dir, ec) || fs::is_regular_file(merge_link_dir, ec)) continue;
    fs::create_symlink(text::join("usr", l), merge_link_dir);
  }
}

void Overlay::mount_bind(const std::string& base) {
  const std::string host_lower_dir = host_lower_root();
  Conf2Manager conf2_m(HostMessage::get_container_release(base));
  std::vector<BindEntry> all_dirs;
  if (const auto& bind_dirs = conf2_m.get_bind_dirs()) all_dirs = *bind_dirs;
  if (const auto& overlay_dirs = conf2_m.get_overlay_dirs()) {
    all_dirs.insert(all_dirs.end(), overlay_dirs->begin(), overlay_dirs->end());
  }
  for (const auto& item : all_dirs) {
    if (item.source.empty()) continue;
    std::error_code ec;
    if (!fs::is_regular_file(item.source, ec)) continue;
    create_placeholder(host_lower_dir, item.destination);
  }
}

void Overlay::mount_overlay(const std::vector<std::string>& base_dirs,
                            const std::string& package_path) {
  const std::string host_lower_dir = host_lower_root();
  const files::FileLock lock = lock_environment(package_path);
  std::vector<std::string> failures;
  for (const auto& d : base_dirs) {
    const std::string n = base_name(d);
    const std::string host_lower_dir_d = host_lower_dir + "/" + n;
    fs::create_directories(host_lower_dir_d);

    const std::string upper_dir = package_path + "/upper/" + n;
    const std::string work_dir = package_path + "/work/" + n;
    const std::string mount_point = package_path + "/merge/" + n;
    if (files::is_mount_point(mount_point)) continue;

    std::string combined_lower_dirs;
    std::vector<std::string> option_paths{upper_dir, work_dir};
    if (d == "/var" || d == "/opt") {
      const auto deploy = ostree_deploy_name();
      if (deploy) option_paths.push_back(*deploy);
      combined_lower_dirs = var_stack(deploy);
    } else {
      combined_lower_dirs = d + ":" + host_lower_dir_d;
      option_paths.push_back(d);
      option_paths.push_back(host_lower_dir_d);
    }
    bool refused = false;
    for (const auto& p : option_paths) {
      if (breaks_options(p)) {
        failures.push_back(
            fmt::format("{}: refused, the path {} holds a character that the "
                        "overlay options cannot carry (, : \\ or a line feed)",
                        mount_point, process::shell_quote(p)));
        refused = true;
        break;
      }
    }
    if (refused) continue;

    const std::string options =
        "lowerdir=" + combined_lower_dirs + ",upperdir=" + upper_dir + ",workdir=" + work_dir;
    const std::string mount_cmd =
        process::join_quoted({"mount", "-t", "overlay", "overlay", "-o", options, mount_point});
    auto [status, output] = run_command_status_output(mount_cmd);
    if (status != 0) {
      failures.push_back(fmt::format("{}: mount failed ({}): {}", mount_point, status, output));
    }
  }
  if (failures.empty()) return;
  std::string message = "overlay layers not mounted";
  for (const auto& f : failures) message += "\n" + f;
  throw OverlayError(message);
}

std::string Overlay::ostree_var_deploy() { return var_stack(ostree_deploy_name()); }

}  // namespace velm
