#include "common/utils/overlay.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include "common/utils/conf2_manager.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"
#include "common/utils/process.h"

namespace velm {

namespace {

constexpr const char* kOstreeDeployFile = "/sysroot/ostree/pkgs/system-ovl.conf";

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string host_lower_root() { return std::string(PathManager().HOST_LOWER_PATH); }

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The "Deploy" name of section "General" of the ostree deployment file, if it has one.
// A file that is not INI text throws.
std::optional<std::string> ostree_deploy_name() {
  std::error_code ec;
  if (!fs::exists(kOstreeDeployFile, ec)) return std::nullopt;
  std::ifstream in(kOstreeDeployFile);  // an unreadable file reads as empty
  std::map<std::string, std::map<std::string, std::string>> conf;
  std::map<std::string, std::string>* section = nullptr;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[' && t.find(']') != std::string::npos) {
      section = &conf[t.substr(1, t.rfind(']') - 1)];
      continue;
    }
    auto sep = t.find_first_of("=:");
    const char* fault = nullptr;
    if (section == nullptr) {
      fault = "a key line before the first section";
    } else if (sep == std::string::npos || trim(t.substr(0, sep)).empty()) {
      fault = "neither a section, a key line nor a comment";
    }
    if (fault)
      throw OverlayError(fmt::format("{}: line {} is {}", kOstreeDeployFile, number, fault));
    (*section)[lower(trim(t.substr(0, sep)))] = trim(t.substr(sep + 1));
  }
  auto general = conf.find("General");
  if (general == conf.end()) return std::nullopt;
  auto deploy = general->second.find("deploy");
  // Without a deployment name there is no stack to name: the host's /var alone serves.
  if (deploy == general->second.end() || deploy->second.empty()) return std::nullopt;
  return deploy->second;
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

// The root of a mounted file system: on another device than its parent directory.
bool is_mount_point(const std::string& path) {
  struct stat self {
  }, parent{};
  if (stat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Holds an exclusive flock on the environment directory, so that two jobs never stack two
// overlays on one upper directory between the mounted test and the mount.
class EnvironmentLock {
 public:
  explicit EnvironmentLock(const std::string& package_path) {
    fd_ = open(package_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw_errno("cannot open the environment to lock it", package_path);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int saved = errno;
        close(fd_);
        errno = saved;
        throw_errno("cannot lock the environment", package_path);
      }
    }
  }
  ~EnvironmentLock() { close(fd_); }
  EnvironmentLock(const EnvironmentLock&) = delete;
  EnvironmentLock& operator=(const EnvironmentLock&) = delete;

 private:
  int fd_ = -1;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Creates the empty placeholder `relative` below `root`, making its parent directories on the
// way. No symbolic link inside the tree is followed: an entry that meets one is left out.
void create_placeholder(const std::string& root, const std::string& relative) {
  fs::create_directories(root);
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_errno("cannot open the host-lower tree", root);
  std::string walked = root;
  std::size_t start = 0;
  for (auto slash = relative.find('/'); slash != std::string::npos;
       start = slash + 1, slash = relative.find('/', start)) {
    const std::string name = relative.substr(start, slash - start);
    walked = join(walked, name);
    if (mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      throw_errno("cannot create the placeholder's directory", walked);
    }
    int next = openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int saved = errno;
      struct stat st {};
      if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return;  // a link in the way: never followed
      }
      errno = saved;
      throw_errno("cannot open the placeholder's directory", walked);
    }
    dir.reset(next);
  }
  const std::string file = relative.substr(start);
  if (file.empty()) return;
  // Appending never truncates an existing placeholder; failures here only skip the entry.
  int fd = openat(dir.get(), file.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

}  // namespace

std::optional<std::string> deployment_relative_path(const std::string& destination) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= destination.size()) {
    auto slash = destination.find('/', start);
    if (slash == std::string::npos) slash = destination.size();
    std::string name = destination.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(name));
  }
  std::string relative;
  for (const auto& p : parts) relative = relative.empty() ? p : relative + "/" + p;
  return relative;
}

void Overlay::create_overlay_path(const std::vector<std::string>& base_dirs,
                                  const std::string& package_path) {
  // Every call completes what is missing: an environment left half-made must never be
  // mounted as an empty merged root.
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
    const fs::path merge_link_dir = join(join(package_path, "merge"), l);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(merge_link_dir, ec))) continue;
    if (fs::is_directory(merge_link_dir, ec) || fs::is_regular_file(merge_link_dir, ec)) continue;
    fs::create_symlink(join("usr", l), merge_link_dir);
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
    const auto relative_dest = deployment_relative_path(item.destination);
    if (!relative_dest) continue;  // would land outside the host-lower tree
    std::error_code ec;
    if (!fs::is_regular_file(item.source, ec)) continue;
    create_placeholder(host_lower_dir, *relative_dest);
  }
}

void Overlay::mount_overlay(const std::vector<std::string>& base_dirs,
                            const std::string& package_path) {
  const std::string host_lower_dir = host_lower_root();
  EnvironmentLock lock(package_path);
  std::vector<std::string> failures;
  for (const auto& d : base_dirs) {
    const std::string n = base_name(d);
    const std::string host_lower_dir_d = host_lower_dir + "/" + n;
    fs::create_directories(host_lower_dir_d);

    const std::string upper_dir = package_path + "/upper/" + n;
    const std::string work_dir = package_path + "/work/" + n;
    const std::string mount_point = package_path + "/merge/" + n;
    if (is_mount_point(mount_point)) continue;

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
