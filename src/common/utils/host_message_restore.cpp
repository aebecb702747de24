// The upper-layer restore of HostMessage: entries of an environment's upper overlay layer removed,
// so that its base shows through again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors/errors.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/text/ascii.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

namespace {

using files::Fd;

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

// The upper layer, opened without following a link at its own name: a link there would send
// every removal somewhere else. Absent when it does not exist.
std::optional<Fd> open_upper(const std::string& upper) {
  const std::string path = files::tidy(upper);  // a trailing "/" would follow a link
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw std::runtime_error("the upper layer " + path + " is a symbolic link; it is not followed");
  }
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  throw std::system_error(err, std::generic_category(), path);
}

// rm's lines for what a removal left.
std::string removal_errors(const files::Removal& removal, const std::string& shown_dir) {
  std::string errors;
  for (const auto& left : removal.left) {
    if (!errors.empty()) errors += '\n';
    const char* why = left.why == files::Removal::Kept::kMount
                          ? "on another file system, not entered"
                      : left.why == files::Removal::Kept::kBusy ? std::strerror(EBUSY)
                                                                : std::strerror(left.error);
    errors += "rm: cannot remove '" + shown_dir + "/" + left.path + "': " + why;
  }
  return errors;
}

void print_not_found(const std::string& input_path) {
  std::cout << "upper 层不存在 " << input_path
            << " 该文件，请检查是否是其父目录是否已经被删除，或者从未修改过该文件" << std::endl;
}

// One path of the list. The entry is located physically below the upper layer: no link on the
// way is followed, and ".." never leaves the layer. Absent when the path lies outside it.
std::optional<std::string> _rm_whiteout_file(const std::optional<Fd>& upper_fd,
                                             const std::string& upper_path,
                                             const std::string& input_path) {
  if (!upper_fd) {
    print_not_found(input_path);
    return "";
  }
  std::optional<files::Entry> entry =
      files::locate_in_root(upper_fd->get(), input_path, files::Links::kRefuse);
  if (!entry) {
    switch (errno) {
      case EXDEV:
        return std::nullopt;
      case ELOOP:
        throw std::runtime_error("a symbolic link on the way in the upper layer is not followed");
      case ENOENT:
      case ENOTDIR:
        print_not_found(input_path);
        return "";
      default:
        throw std::system_error(errno, std::generic_category(), upper_path);
    }
  }
  struct stat st;
  // Like the shell's test -e: a dangling link counts as absent.
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &st, 0) != 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      throw std::system_error(errno, std::generic_category(), upper_path);
    }
    print_not_found(input_path);
    return "";
  }
  std::cout << "删除该文件后，用户更改的内容将无法保留，确定要删除文件 " << input_path
            << " 吗? (y/n): " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cin.clear();
    throw std::runtime_error("EOF when reading a line");
  }
  if (text::lower(answer) != "y") return "跳过删除: " + input_path + "\n";
  // The directory stays open across the question: whatever the environment renames meanwhile,
  // the removal stays inside it.
  const files::Removal removal = files::remove_tree(entry->dir.get(), entry->name);
  return removal_errors(removal, files::dirname(upper_path));
}

}  // namespace

std::vector<std::string> HostMessage::restore_apply(
    const std::string& env, const std::optional<std::vector<std::string>>& cli_restore_list) {
  std::vector<std::string> results;
  if (!cli_restore_list || cli_restore_list->empty()) return results;
  if (!valid_env_name(env)) {
    std::cout << "无效的环境名: " << env << std::endl;
    throw VelmError(VelmErrors::ARGS_ERROR);
  }
  const std::string upper = std::string(PathManager::PACKAGE_SAVE_PATH) + env + "/upper/";
  std::optional<Fd> upper_fd;
  std::optional<std::string> upper_error;
  try {
    upper_fd = open_upper(upper);
  } catch (const std::exception& e) {
    upper_error = e.what();
  }

  for (const auto& path : *cli_restore_list) {
    if (path.empty() || path.front() != '/') {
      std::cout << "要恢复的文件必须提供绝对路径,跳过该文件" << path << std::endl;
      continue;
    }
    const std::string target = upper + files::tidy(path).substr(1);
    try {
      if (upper_error) throw std::runtime_error(*upper_error);
      std::optional<std::string> result = _rm_whiteout_file(upper_fd, target, path);
      if (!result) {
        std::cout << "要恢复的文件不在 upper 层内,跳过该文件" << path << std::endl;
        continue;
      }
      results.push_back(std::move(*result));
    } catch (const std::exception& e) {
      results.push_back("failed: " + path + " - " + e.what());
    }
  }
  drop_caches();
  return results;
}

void HostMessage::drop_caches() {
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

}  // namespace velm
