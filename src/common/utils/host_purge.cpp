// Base-package purge inside an environment's base root, and the restore of files from an
// environment's upper overlay layer.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors/errors.h"
#include "common/utils/conf2_manager.h"
#include "common/utils/host_message.h"
#include "common/utils/process.h"

namespace velm {

namespace {

constexpr const char* kMarkerName = "velm_clear_base_package_done";
constexpr const char* kEnvRoot = "/opt/velm-applications/";

struct PurgeOutcome {
  std::string output;
  bool ok;
};

// One purge in fresh namespaces, chrooted into the base path. Every value crosses two shells
// quoted; a name that is not a Debian package name never reaches dpkg.
PurgeOutcome _remove_package(const std::string& pkg_name, const std::string& chroot_path) {
  if (!process::is_debian_package_name(pkg_name)) {
    // Nothing to retry: such a name can never be purged, so it does not hold the marker back.
    return {"无效的软件包名，未执行删除: " + pkg_name, true};
  }
  std::string in_root = "DEBIAN_FRONTEND=noninteractive dpkg -P " + process::shell_quote(pkg_name);
  std::string chroot = "/usr/sbin/chroot " + process::shell_quote(chroot_path) + " /bin/bash -c " +
                       process::shell_quote(in_root);
  std::string line = process::join_quoted({"unshare", "--pid", "--mount", "--uts", "--ipc",
                                           "--fork", "--mount-proc", "/bin/bash", "-c", chroot});
  auto [status, output] = ShellUtils::run_command_status_output(line);
  return {output, status == 0};
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Created empty, an existing one kept as it is; never through a link a package planted.
void create_marker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  ::close(fd);
}

// Environment names become one directory below the environment root, never more.
bool valid_env_name(const std::string& env) {
  if (env.empty()) return false;
  for (std::size_t i = 0; i < env.size(); ++i) {
    char c = env[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '-' && c != '_' && c != '.' && c != '+'))) return false;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::strerror(err); }

// Removes `name` below the directory `parent` as rm -rf would, but never follows a link and
// never leaves the file system of the upper layer. Returns rm-style lines for what failed.
void remove_beneath(int parent, const std::string& name, const std::string& shown, dev_t dev,
                    std::string& errors) {
  auto fail = [&](const std::string& why) {
    if (!errors.empty()) errors += '\n';
    errors += "rm: cannot remove '" + shown + "': " + why;
  };
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(errno_text(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != dev) return fail("on another file system, not entered");
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return fail(errno_text(errno));
    std::vector<std::string> names;
    int dup = ::dup(dir.get());
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
      if (dup >= 0) ::close(dup);
      return fail(errno_text(errno));
    }
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) remove_beneath(dir.get(), n, shown + "/" + n, dev, errors);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail(errno_text(errno));
    }
    return;
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno_text(errno));
}

enum class Walk { kFound, kAbsent };

// The target's parent, opened component by component below the upper directory without
// following any link. Throws when a parent component is a link.
Walk open_parent(const std::string& upper, const std::vector<std::string>& parts, Fd& parent,
                 dev_t& dev) {
  Fd cur(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Walk::kAbsent;
    throw std::system_error(errno, std::generic_category(), upper);
  }
  struct stat st;
  if (::fstat(cur.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), upper);
  dev = st.st_dev;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int err = errno;
      if (err == ENOENT) return Walk::kAbsent;
      if (err != ENOTDIR && err != ELOOP)
        throw std::system_error(err, std::generic_category(), parts[i]);
      // A link answers ENOTDIR or ELOOP, as a plain file does: tell them apart.
      if (::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        throw std::runtime_error("'" + parts[i] +
                                 "' in the upper layer is a symbolic link; it is not followed");
      }
      return Walk::kAbsent;
    }
    cur = std::move(next);
  }
  parent = std::move(cur);
  return Walk::kFound;
}

std::string _rm_whiteout_file(const std::string& upper_path, const std::vector<std::string>& parts,
                              const std::string& upper, const std::string& input_path) {
  Fd parent;
  dev_t dev = 0;
  bool found = open_parent(upper, parts, parent, dev) == Walk::kFound;
  struct stat st;
  // Like the shell's test -e: a dangling link counts as absent.
  if (found && ::fstatat(parent.get(), parts.back().c_str(), &st, 0) != 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      throw std::system_error(errno, std::generic_category(), upper_path);
    }
    found = false;
  }
  if (!found) {
    std::cout << "upper 层不存在 " << input_path
              << " 该文件，请检查是否是其父目录是否已经被删除，或者从未修改过该文件" << std::endl;
    return "";
  }
  std::cout << "删除该文件后，用户更改的内容将无法保留，确定要删除文件 " << input_path
            << " 吗? (y/n): " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cin.clear();
    throw std::runtime_error("EOF when reading a line");
  }
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (answer != "y") return "跳过删除: " + input_path + "\n";
  // The parent stays open across the question: whatever the environment renames meanwhile, the
  // removal stays inside this directory.
  std::string errors;
  remove_beneath(parent.get(), parts.back(), upper_path, dev, errors);
  return errors;
}

// Drops clean caches so the overlay looks its layers up afresh.
void drop_caches() {
  if (::geteuid() == 0) {
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::write(fd, "3\n", 2);
      (void)n;  // a refused drop passes unnoticed
      ::close(fd);
    }
    return;
  }
  ShellUtils::run_command("echo 3 | sudo tee /proc/sys/vm/drop_caches");
}

}  // namespace

HostMessage::PurgeResult HostMessage::remove_base_package(
    const std::string& base, const std::optional<std::vector<std::string>>& cli_clear_list) {
  if (base == "shadow")
    return std::string("shadow 环境下的velm的base环境由宿主环境提供，无法直接删除包");
  std::optional<std::string> base_path = get_release_path(base);
  // Without a base path the chroot would have no root: nothing may run.
  if (!base_path || base_path->empty()) throw VelmError(VelmErrors::RELEASE_NOT_EXIST);
  const std::string marker = *base_path + "/" + kMarkerName;

  std::vector<std::string> outputs;
  if (cli_clear_list && !cli_clear_list->empty()) {
    for (const auto& pkg : *cli_clear_list)
      outputs.push_back(_remove_package(pkg, *base_path).output);
    return outputs;
  }
  if (entry_exists(marker)) return outputs;

  Conf2Manager conf(get_container_release(base));
  const std::vector<std::string> clear_list = conf.get_defalut_config().clear_list;
  if (clear_list.empty()) return outputs;
  bool all_ok = true;
  for (const auto& pkg : clear_list) {
    PurgeOutcome r = _remove_package(pkg, *base_path);
    all_ok = all_ok && r.ok;
    outputs.push_back(std::move(r.output));
  }
  // A failed purge is tried again by the next call.
  if (all_ok) create_marker(marker);
  return outputs;
}

std::vector<std::string> HostMessage::restore_apply(
    const std::string& env, const std::optional<std::vector<std::string>>& cli_restore_list) {
  std::vector<std::string> results;
  if (!cli_restore_list || cli_restore_list->empty()) return results;
  if (!valid_env_name(env)) {
    std::cout << "无效的环境名: " << env << std::endl;
    throw VelmError(VelmErrors::ARGS_ERROR);
  }
  const std::string upper = kEnvRoot + env + "/upper/";

  for (const auto& path : *cli_restore_list) {
    if (path.empty() || path.front() != '/') {
      std::cout << "要恢复的文件必须提供绝对路径,跳过该文件" << path << std::endl;
      continue;
    }
    // Resolved by its text: ".." may not climb out of the upper layer, and the layer itself is
    // no file to restore.
    std::vector<std::string> parts;
    bool outside = false;
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      std::string part = path.substr(pos, slash - pos);
      pos = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) outside = true;
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    if (outside || parts.empty()) {
      std::cout << "要恢复的文件不在 upper 层内,跳过该文件" << path << std::endl;
      continue;
    }
    std::string target = upper;
    for (std::size_t i = 0; i < parts.size(); ++i) target += (i ? "/" : "") + parts[i];
    try {
      results.push_back(_rm_whiteout_file(target, parts, upper, path));
    } catch (const std::exception& e) {
      results.push_back("failed: " + path + " - " + e.what());
    }
  }
  drop_caches();
  return results;
}

}  // namespace velm
