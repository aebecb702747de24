// The host side of a removal: the host-side package, the user's desktop copies, the whitelist's
// paths.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/fs/fd.h"
#include "common/text/printed.h"
#include "common/utils/shell_utils.h"
#include "common/whitelist/whitelist.h"
#include "remove/remove/remove.h"

namespace velm {
namespace {

// The names the directory lists, hidden ones included ("." and ".." left out).
std::set<std::string> names_in(int dirfd, const std::string& shown) {
  DIR* dir = ::fdopendir(files::duplicate(dirfd).release());
  if (!dir) files::throw_errno("cannot list " + shown);
  std::set<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) files::throw_errno(err, "cannot list " + shown);
  return names;
}

}  // namespace

void Remove::_remove_package(const std::string& name) {
  const bool host_side_gone = remove_package(name);
  // Archives that installs of earlier releases left in the workspace go with the package.
  remove_host_archives(name, job_log);
  if (host_side_gone) {
    _remove_policy_files();
    clear_upper_layer();
  }
  _remove_desktop_files(name);
  WhiteList(name).remove_files();
  // Deleting the record now would leave the host package behind for good: every later install
  // of it would be refused as installed without a record.
  if (!host_side_gone) throw VelmError(REMOVE_ERROR);
}

void Remove::_remove_policy_files() {
  if (is_ostree()) return;  // there the record's files go with the rest of them
  const Json list = conf_value("file");
  if (!list.is_array()) return;
  const std::string dir = std::string(POLKIT_ACTIONS_PATH) + "/";
  for (const Json& entry : list) {
    if (!entry.is_string()) continue;
    const std::string path = entry.get<std::string>();
    if (!path.starts_with(dir)) continue;
    const std::string name = path.substr(dir.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (owned_by_host_package(path)) continue;
    if (::unlink(path.c_str()) == 0) {
      job_log.info("删除polkit文件: " + path);
    } else {
      job_log.error("删除polkit文件失败: " + path + ": " + std::strerror(errno));
    }
  }
}

void Remove::_remove_desktop_files(const std::string& /*name*/) {
  const Json list = conf_value("desktop_files");
  if (list.is_null()) return;
  if (!list.is_array()) throw JsonTypeError("install.json: \"desktop_files\" is not a list");
  std::vector<std::string> entries;
  for (const Json& entry : list) {
    if (!entry.is_string()) throw JsonTypeError("install.json: a desktop file is not text");
    entries.push_back(entry.get<std::string>());
  }
  job_log.info("desktop files: " + text::printed(entries));

  const auto user = get_user_by_login1();
  if (!user) return;
  const std::string& user_name = user->second;
  if (user_name.empty() || user_name.find('/') != std::string::npos ||
      user_name.find("..") != std::string::npos || user_name == ".") {
    job_log.error("用户名不合法, 不删除桌面文件: " + text::printed(user_name));
    return;
  }
  const std::string folder = "/home/" + user_name + "/桌面/";
  files::Fd home(::open(("/home/" + user_name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!home) return;
  // The user owns the folder: a link in its place is not followed.
  files::Fd desk(::openat(home.get(), "桌面", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!desk) return;
  const std::set<std::string> present = names_in(desk.get(), folder);
  for (const std::string& entry : entries) {
    const std::size_t slash = entry.rfind('/');
    const std::string base = slash == std::string::npos ? entry : entry.substr(slash + 1);
    if (!present.contains(base)) continue;
    struct stat st {};
    if (::fstatat(desk.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      job_log.error("删除桌面文件失败: " + folder + base + " 是目录");
      continue;
    }
    job_log.info("删除桌面文件: " + base);
    if (::unlinkat(desk.get(), base.c_str(), 0) != 0 && errno != ENOENT) {
      files::throw_errno("cannot delete " + folder + base);
    }
  }
}

}  // namespace velm
