// Package-tree copies: links resolved inside their tree, files placed into the virtual-package
// tree, the host's polkit directory or a package's unpack tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/process/run.h"
#include "common/utils/path_manager.h"
#include "common/utils/shell_utils.h"

namespace velm {
namespace {

using files::Fd;

constexpr std::size_t kEnvTreeDepth = 5;

// The virtual-package tree: the directory that holds its DEBIAN directory.
std::string vp_root() { return files::dirname(PathManager::VP_DEBIAN_PATH); }

Fd open_dir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) files::throw_errno("cannot open " + path);
  return fd;
}

// Opens (making what is missing, 0777 less the umask) the directory `parts` below the tree at
// rootfd, links followed inside the tree only.
Fd open_dirs_in_tree(int rootfd, const std::vector<std::string>& parts, const std::string& what) {
  return files::make_dirs_in_root(rootfd, files::join_components(parts), 0777,
                                  files::Links::kInRoot, what);
}

// Copies what `rel` names inside the tree at `root` (links taken inside it) to `name` in dirfd;
// throws on any failure. Out of an environment only a file that everyone may read is copied:
// what it keeps from other users (a secret, or a link to one, such as the copied-up /etc/shadow
// of an environment over the host) never becomes a host file.
void copy_from_tree(const std::string& root, const std::string& rel, int dirfd,
                    const std::string& name, bool environment) {
  Fd src =
      files::open_in_root(open_dir(root).get(), rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
  if (!src) files::throw_errno("cannot open " + root + "/" + rel);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    files::throw_errno(EINVAL, root + "/" + rel + " is not a regular file");
  }
  if (environment && (st.st_mode & S_IROTH) == 0) {
    files::throw_errno(EACCES, root + "/" + rel + " is not readable by everyone; not copied");
  }
  files::copy_into(src.get(), st.st_mode, dirfd, name);
}

// The extension of a name: from its last dot, when that dot is neither first nor last.
std::string extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from,
                               std::size_t to = static_cast<std::size_t>(-1)) {
  if (from >= v.size()) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          to >= v.size() ? v.end() : v.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<std::string> absolute_components(const fs::path& file) {
  auto parts = files::components(file.string());
  if (parts.empty() || parts.front() != "/") {
    throw std::invalid_argument(file.string() + " is not an absolute path");
  }
  return parts;
}

}  // namespace

bool owned_by_host_package(const std::string& path) {
  try {
    return process::run({"dpkg-query", "-S", path}).status != 1;
  } catch (const std::system_error&) {
    return true;
  }
}

fs::path resolve_link(const fs::path& path, const std::string& package_path) {
  const std::string link_target = fs::read_symlink(path).string();
  if (link_target.starts_with('/')) {
    // An absolute target is only placed inside the tree, not examined, but for the ".." in it.
    return files::resolve_in_root(package_path, link_target, files::Examine::kBeforeDotDot);
  }
  const auto rel = files::relative_to(package_path, path.string());
  if (!rel) throw std::invalid_argument(path.string() + " does not lie inside " + package_path);
  return files::resolve_in_root(package_path, *rel, files::Examine::kEvery);
}

void ShellUtils::velm_vp_cp(const fs::path& file, bool is_ostree, bool icons, int index,
                            Logger* log) {
  const auto parts = absolute_components(file);
  if (index < 1 || static_cast<std::size_t>(index) >= parts.size()) {
    throw std::invalid_argument(file.string() + " has no part below its first " +
                                std::to_string(index) + " components");
  }
  const std::string name = parts.back();
  const std::string src_root = files::join_components(parts, 0, static_cast<std::size_t>(index));
  const std::string src_rel = files::join_components(parts, static_cast<std::size_t>(index));

  std::string target;
  Fd dirfd;
  if (file.string().find("usr/share/polkit-1/actions") != std::string::npos &&
      extension(name) == ".policy") {
    const std::string dir =
        is_ostree ? "/opt/system/resource/polkit-1/actions" : PathManager::POLKIT_ACTIONS_PATH;
    target = dir + "/" + name;
    fs::create_directories(dir);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && owned_by_host_package(target)) {
      if (log) log->error("policy file " + target + " belongs to a host package; not replaced");
      return;
    }
    dirfd = open_dir(dir);
  } else {
    const auto rel = slice(parts, static_cast<std::size_t>(index));
    const std::string root = vp_root();
    target = root + "/" + files::join_components(rel);
    fs::create_directories(root);
    Fd rootfd = open_dir(root);
    dirfd = open_dirs_in_tree(rootfd.get(), slice(rel, 0, rel.size() - 1), target);
  }

  bool ok = true;
  try {
    copy_from_tree(src_root, src_rel, dirfd.get(), name,
                   src_root.starts_with(PathManager::PACKAGE_SAVE_PATH));
  } catch (const std::system_error& e) {
    // A failed copy leaves no trace of its own, as with copy_file; a refused one is named.
    if (e.code() == std::errc::permission_denied && log) log->error(e.what());
  } catch (const std::exception&) {
    // as above
  }
  if (icons && ::fchmodat(dirfd.get(), name.c_str(), 0644, AT_SYMLINK_NOFOLLOW) != 0) ok = false;
  if (!ok && log) log->error("copy file " + file.string() + " to " + target + " failed");
}

bool ShellUtils::copy_file_in_root(const fs::path& file, const fs::path& root,
                                   const std::string& rel) {
  Fd src(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!src) {
    if (errno == ENOENT) return false;
    files::throw_errno("cannot open " + file.string());
  }
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) files::throw_errno("cannot read " + file.string());
  if (!S_ISREG(st.st_mode)) files::throw_errno(EINVAL, file.string() + " is not a regular file");
  const std::string target = root.string() + "/" + rel;
  const auto parts = files::components(rel);
  if (parts.empty() || parts.back() == ".." || parts.back() == "/") {
    throw std::invalid_argument("no file name in " + rel);
  }
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) files::throw_errno("cannot open " + root.string());
  Fd dirfd = files::make_dirs_in_root(rootfd.get(), files::dirname(rel), 0777,
                                      files::Links::kInRoot, target);
  files::copy_into(src.get(), st.st_mode, dirfd.get(), parts.back());
  return true;
}

void ShellUtils::copy_account_files(const std::vector<std::string>& names, const fs::path& root,
                                    const std::function<void(const std::string&)>& report) {
  for (const auto& name : names) {
    try {
      copy_file_in_root("/etc/" + name, root, "etc/" + name);
    } catch (const std::system_error& e) {
      const bool denied = e.code() == std::errc::permission_denied ||
                          e.code() == std::errc::operation_not_permitted;
      report((denied ? "权限不足: " : "拷贝配置文件失败: ") + std::string(e.what()));
    } catch (const std::exception& e) {
      report("拷贝配置文件失败: " + std::string(e.what()));
    }
  }
}

void ShellUtils::resolve_copy(const fs::path& file_path, const std::string& unpack_path) {
  // The package's directory is the last non-empty piece, so "/tmp/p/" still means /tmp/p.
  const auto unpack = files::components(unpack_path);
  if (unpack.empty() || unpack.back() == "/" || unpack.back() == "..") {
    throw std::invalid_argument("no package directory in " + unpack_path);
  }
  const auto parts = absolute_components(file_path);
  if (parts.size() <= kEnvTreeDepth) {
    throw std::invalid_argument(file_path.string() + " lies above its environment tree");
  }
  const std::string tree = "/tmp/" + unpack.back();
  const auto rel = slice(parts, kEnvTreeDepth);
  const std::string target = tree + "/" + files::join_components(rel);
  const std::string name = rel.back();

  try {
    struct stat st {};
    if (::lstat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      make_fresh_dir(tree);  // never write through someone else's tree or a link
    }
    Fd rootfd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootfd) files::throw_errno("cannot open " + tree);
    Fd dirfd = open_dirs_in_tree(rootfd.get(), slice(rel, 0, rel.size() - 1), target);

    std::error_code ec;
    if (!fs::exists(file_path, ec) && ::unlinkat(dirfd.get(), name.c_str(), 0) != 0) {
      std::printf("%s not exit\n", target.c_str());
      std::fflush(stdout);
    }
    try {
      copy_from_tree(files::join_components(parts, 0, kEnvTreeDepth), files::join_components(rel),
                     dirfd.get(), name, true);
    } catch (const std::exception&) {
      // copy_file swallows a failed copy
    }
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
}

}  // namespace velm
