// Package-tree copies: links resolved inside their tree, files placed into the virtual-package
// tree, the host's polkit directory or a package's unpack tree.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>

#include "common/utils/fd_util.h"
#include "common/utils/process.h"
#include "common/utils/shell_utils.h"

namespace velm {
namespace {

using fdutil::Fd;

constexpr const char* kVpRoot = "/opt/velm-applications/vpws/vp";
constexpr std::size_t kEnvTreeDepth = 5;

// Opens `rel` below the tree at rootfd with the kernel resolving every link inside the tree:
// an absolute target starts at the tree's root and ".." never climbs above it.
Fd open_in_root(int rootfd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return Fd(static_cast<int>(
      ::syscall(SYS_openat2, rootfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how)));
}

Fd open_dir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fdutil::throw_errno("cannot open " + path);
  return fd;
}

// Opens (making what is missing, 0777 less the umask) the directory `parts` below the tree at
// rootfd, links followed inside the tree only.
Fd open_dirs_in_root(int rootfd, const std::vector<std::string>& parts, const std::string& what) {
  Fd current(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string so_far = fdutil::join(parts, 0, k + 1);
    Fd next = open_in_root(rootfd, so_far, O_RDONLY | O_DIRECTORY);
    if (!next && errno == ENOENT) {
      if (::mkdirat(current.get(), parts[k].c_str(), 0777) != 0 && errno != EEXIST) {
        fdutil::throw_errno("cannot make the directory of " + what);
      }
      next = open_in_root(rootfd, so_far, O_RDONLY | O_DIRECTORY);
    }
    if (!next) fdutil::throw_errno("cannot make the directory of " + what);
    current = std::move(next);
  }
  return current;
}

// Copies what `rel` names inside the tree at `root` to `name` in dirfd; throws on any failure.
void copy_from_tree(const std::string& root, const std::string& rel, int dirfd,
                    const std::string& name) {
  Fd rootfd = open_dir(root);
  Fd src = open_in_root(rootfd.get(), rel, O_RDONLY | O_NONBLOCK);
  if (!src) fdutil::throw_errno("cannot open " + root + "/" + rel);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fdutil::throw_errno(EINVAL, root + "/" + rel + " is not a regular file");
  }
  struct stat existing {};
  if (::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
    return;  // the same file: nothing to copy
  }
  fdutil::copy_into(src.get(), st.st_mode, dirfd, name);
}

// Does a host package own `path`? Unknown (dpkg-query failing) counts as yes: a policy file
// that may be the host's is never replaced.
bool owned_by_host_package(const std::string& path) {
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  process::SpawnOptions opts;
  opts.argv = {"dpkg-query", "-S", path};
  opts.stdout_fd = null.get();
  opts.stderr_fd = null.get();
  try {
    return process::wait_for(process::spawn(opts)) != 1;
  } catch (const std::system_error&) {
    return true;
  }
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
  auto parts = fdutil::components(file.string());
  if (parts.empty() || parts.front() != "/") {
    throw std::invalid_argument(file.string() + " is not an absolute path");
  }
  return parts;
}

}  // namespace

fs::path resolve_link(const fs::path& path, const std::string& package_path) {
  const fs::path link_target = fs::read_symlink(path);
  const std::vector<std::string> root = fdutil::components(package_path);
  const std::string root_text = fdutil::join(root);

  // `pending` is walked below the root; `stack` holds the resolved components.
  std::vector<std::string> stack;
  std::deque<std::string> pending;
  bool follow = true;
  if (link_target.string().starts_with("/")) {
    for (const auto& c : slice(fdutil::components(link_target.string()), 1)) pending.push_back(c);
    follow = false;  // an absolute target is only placed inside the tree, not examined
  } else {
    const auto parts = fdutil::components(path.string());
    if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
      throw std::invalid_argument(path.string() + " does not lie inside " + package_path);
    }
    for (const auto& c : slice(parts, root.size())) pending.push_back(c);
  }

  int links = 0;
  while (!pending.empty()) {
    const std::string c = pending.front();
    pending.pop_front();
    if (c == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(c);
    if (!follow) continue;
    const std::string here = fdutil::join(root) + "/" + fdutil::join(stack);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > 40) {
      throw fs::filesystem_error("too many levels of symbolic links", path,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    const std::string target = fs::read_symlink(here).string();
    stack.pop_back();
    if (target.starts_with("/")) stack.clear();
    auto parts = fdutil::components(target);
    if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  std::string out = root_text;
  if (!stack.empty()) {
    if (out.empty() || out.back() != '/') out += '/';
    out += fdutil::join(stack);
  }
  return out;
}

void ShellUtils::velm_vp_cp(const fs::path& file, bool is_ostree, bool icons, int index,
                            Logger* log) {
  const auto parts = absolute_components(file);
  if (index < 1 || static_cast<std::size_t>(index) >= parts.size()) {
    throw std::invalid_argument(file.string() + " has no part below its first " +
                                std::to_string(index) + " components");
  }
  const std::string name = parts.back();
  const std::string src_root = fdutil::join(parts, 0, static_cast<std::size_t>(index));
  const std::string src_rel = fdutil::join(parts, static_cast<std::size_t>(index));

  std::string target;
  Fd dirfd;
  if (file.string().find("usr/share/polkit-1/actions") != std::string::npos &&
      extension(name) == ".policy") {
    const std::string dir =
        is_ostree ? "/opt/system/resource/polkit-1/actions" : "/usr/share/polkit-1/actions";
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
    target = std::string(kVpRoot) + "/" + fdutil::join(rel);
    fs::create_directories(kVpRoot);
    Fd rootfd = open_dir(kVpRoot);
    dirfd = open_dirs_in_root(rootfd.get(), slice(rel, 0, rel.size() - 1), target);
  }

  bool ok = true;
  try {
    copy_from_tree(src_root, src_rel, dirfd.get(), name);
  } catch (const std::exception&) {
    // A failed copy leaves no trace of its own, as with copy_file.
  }
  if (icons && ::fchmodat(dirfd.get(), name.c_str(), 0644, AT_SYMLINK_NOFOLLOW) != 0) ok = false;
  if (!ok && log) log->error("copy file " + file.string() + " to " + target + " failed");
}

void ShellUtils::resolve_copy(const fs::path& file_path, const std::string& unpack_path) {
  // The package's directory is the last non-empty piece, so "/tmp/p/" still means /tmp/p.
  const auto unpack = fdutil::components(unpack_path);
  if (unpack.empty() || unpack.back() == "/" || unpack.back() == "..") {
    throw std::invalid_argument("no package directory in " + unpack_path);
  }
  const auto parts = absolute_components(file_path);
  if (parts.size() <= kEnvTreeDepth) {
    throw std::invalid_argument(file_path.string() + " lies above its environment tree");
  }
  const std::string tree = "/tmp/" + unpack.back();
  const auto rel = slice(parts, kEnvTreeDepth);
  const std::string target = tree + "/" + fdutil::join(rel);
  const std::string name = rel.back();

  try {
    struct stat st {};
    if (::lstat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      make_fresh_dir(tree);  // never write through someone else's tree or a link
    }
    Fd rootfd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootfd) fdutil::throw_errno("cannot open " + tree);
    Fd dirfd = open_dirs_in_root(rootfd.get(), slice(rel, 0, rel.size() - 1), target);

    std::error_code ec;
    if (!fs::exists(file_path, ec) && ::unlinkat(dirfd.get(), name.c_str(), 0) != 0) {
      std::printf("%s not exit\n", target.c_str());
      std::fflush(stdout);
    }
    try {
      copy_from_tree(fdutil::join(parts, 0, kEnvTreeDepth), fdutil::join(rel), dirfd.get(), name);
    } catch (const std::exception&) {
      // copy_file swallows a failed copy
    }
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
}

}  // namespace velm
