// File copy between the host and an environment's merge root. Paths on the environment's side
// are resolved inside its merge root, so neither a link nor ".." there reaches the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/dirs/base_dirs.h"
#include "common/fs/copy_tree.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/mount_point.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/text/join.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"
#include "run/envctl/env_ctl.h"
#include "run/envctl/env_ctl_say.h"

namespace velm {
namespace {

using files::Fd;

constexpr std::array<std::string_view, 2> kSupportedEnvs = {"e7u1", "shadow"};

// A failure of the copy step: reported as "复制文件时出错: " + its text.
class CopyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& what) { throw CopyError(what); }

bool same_node(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct stat stat_of(int fd, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) files::throw_errno("cannot read " + what);
  return st;
}

// One side of a copy: paths below a root directory, resolved as the kernel resolves them inside
// it (for the host the root is "/", where that is the host's own resolution).
struct Side {
  Fd root;
  std::string root_text;  // "/" or the merge root

  bool host() const { return root_text == "/"; }
  // The text a user reads for the path `rel` of this side.
  std::string shown(const std::string& rel) const { return host() ? rel : root_text + "/" + rel; }
  // An empty host path names nothing (it is not the working directory).
  Fd open(const std::string& rel, int flags) const {
    if (host() && rel.empty()) {
      errno = ENOENT;
      return Fd();
    }
    return files::open_in_root(root.get(), rel, flags, files::Links::kInRoot);
  }
  std::optional<files::Entry> locate(const std::string& rel) const {
    if (host() && rel.empty()) {
      errno = ENOENT;
      return std::nullopt;
    }
    return files::locate_in_root(root.get(), rel, files::Links::kInRoot);
  }
};

Side host_side() {
  Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) files::throw_errno("cannot open /");
  return {std::move(root), "/"};
}

// A host path as an absolute text (relative ones from the working directory).
std::string host_rel(const std::string& path) {
  if (path.empty() || path.starts_with('/')) return path;
  return text::join(std::filesystem::current_path().string(), path);
}

std::string merge_root(const std::string& env) {
  return std::string(PathManager::PACKAGE_SAVE_PATH) + env + "/merge";
}

// The environment's merge root, open; absent when the environment is not registered, its merge
// root is missing, or one of its base directories has no overlay mounted on merge/<dir> (the
// system mounts one per base directory, never one on merge itself; a write below a directory
// that its overlay is not mounted on would vanish under it later).
std::optional<Side> env_side(const std::string& env) {
  const std::optional<std::string> release = HostMessage::get_release_path(env);
  if (!release) return std::nullopt;
  const std::string root_text = merge_root(env);
  Fd root(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  const std::vector<std::string> dirs = BaseDirs(*release).base_dirs();
  if (dirs.empty()) return std::nullopt;
  for (const std::string& dir : dirs) {
    const auto parts = files::components(dir);
    if (parts.empty() || !files::is_mount_point(root_text + "/" + parts.back())) {
      return std::nullopt;
    }
  }
  return Side{std::move(root), root_text};
}

bool is_merge_path(std::string_view rel) {
  return std::any_of(HOST_MERGE_DIRS.begin(), HOST_MERGE_DIRS.end(), [rel](std::string_view d) {
    return rel == d || (rel.starts_with(d) && rel.size() > d.size() && rel[d.size()] == '/');
  });
}

struct EnvPath {
  std::string env, rel;
};

// Splits at the first ":" and strips the leading "/" of the relative path; prints the refusal
// and gives nothing when the environment is not one of ours.
std::optional<EnvPath> split_env_path(const std::string& path) {
  const std::size_t colon = path.find(':');
  EnvPath p{path.substr(0, colon), path.substr(colon + 1)};
  if (std::find(kSupportedEnvs.begin(), kSupportedEnvs.end(), p.env) == kSupportedEnvs.end()) {
    complain("错误: 不支持的环境 '" + p.env + "'");
    return std::nullopt;
  }
  p.rel.erase(0, p.rel.find_first_not_of('/'));
  return p;
}

void say_missing_env(const std::string& env) { say("错误: 环境 '" + env + "' 不存在或未正确安装"); }

// The parent directory of the target, made with its ancestors (outside the copy's catch).
void make_parent(const Side& side, const std::string& rel) {
  const std::string parent = files::dirname(rel);
  if (parent.empty()) return;
  if (side.host()) {
    std::filesystem::create_directories(parent);
  } else {
    files::make_dirs_in_root(side.root.get(), parent, 0777, files::Links::kInRoot, side.shown(rel));
  }
}

// Walks up from `dir` to the top of the host's tree: does `target` lie on that way?
bool lies_on_way_up(Fd dir, const struct stat& target) {
  struct stat st = stat_of(dir.get(), "a directory");
  for (int depth = 0; depth < 4096; ++depth) {
    if (same_node(st, target)) return true;
    Fd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return false;
    const struct stat above = stat_of(up.get(), "a directory");
    if (same_node(above, st)) return false;  // the top
    dir = std::move(up);
    st = above;
  }
  return false;
}

// Refuses a removal that would take more than the copy means to replace.
void check_replaceable(const Side& side, const files::Entry& at, int target, int source,
                       const std::string& shown) {
  struct statx stx {};
  if (::statx(target, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &stx) != 0) {
    files::throw_errno("cannot read " + shown);
  }
  const struct stat t = stat_of(target, shown);
  const struct stat parent = stat_of(at.dir.get(), shown);
  if (files::is_mount_root(stx) || t.st_dev != parent.st_dev) {
    refuse("will not replace " + shown + ": it is a mount point");
  }
  if (same_node(parent, stat_of(side.root.get(), side.root_text))) {
    refuse("will not replace " + shown + ": it is a top-level directory");
  }
  if (lies_on_way_up(files::duplicate(source), t)) {
    refuse("will not replace " + shown + ": it holds the source");
  }
  Fd apps(::open(PathManager::PACKAGE_SAVE_PATH, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (apps && lies_on_way_up(std::move(apps), t)) {
    refuse("will not replace " + shown + ": it holds " + PathManager::PACKAGE_SAVE_PATH);
  }
  // A mount below the target would stay and part of the old tree with it: refused before
  // anything is removed.
  for (const std::string& point : files::mount_points()) {
    Fd holder(::open(files::dirname(point).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (holder && point != "/" && lies_on_way_up(std::move(holder), t)) {
      refuse("will not replace " + shown + ": the mount point " + point + " lies below it");
    }
  }
}

std::string removal_failure(const files::Removal& removal, const std::string& shown) {
  const auto& left = removal.left.front();
  const std::string where = text::join(files::dirname(shown), left.path);
  if (left.why == files::Removal::Kept::kError) {
    return "cannot remove " + where + ": " +
           std::error_code(left.error, std::generic_category()).message();
  }
  return "will not remove " + where + ": it is a mount point";
}

// A directory tree replaces the target wholly.
void copy_directory(const Side& from, const std::string& src_rel, int src, const Side& to,
                    const std::string& dst_rel) {
  const std::string shown = to.shown(dst_rel);
  auto at = to.locate(dst_rel);
  if (!at) {
    if (errno == EXDEV) refuse("will not replace " + shown + ": it is the root directory");
    files::throw_errno("cannot reach " + shown);
  }
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) refuse("cannot replace " + shown + ": it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) refuse("cannot replace " + shown + ": Not a directory");
    Fd target(
        ::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) files::throw_errno("cannot open " + shown);
    check_replaceable(to, *at, target.get(), src, shown);
    const files::Removal removal = files::remove_tree(at->dir.get(), at->name);
    if (!removal.complete()) refuse(removal_failure(removal, shown));
  } else if (errno != ENOENT) {
    files::throw_errno("cannot read " + shown);
  }
  const auto failures = files::copy_tree(src, {from.root.get(), src_rel, from.shown(src_rel)},
                                         at->dir.get(), at->name, shown);
  if (failures.empty()) return;
  std::string all;
  for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
  refuse(all);
}

// A file lands at the target, or inside it under its own name when the target is a directory.
void copy_regular(const struct stat& st, int src, const std::string& src_text, const Side& to,
                  std::string dst_rel) {
  if (Fd dir = to.open(dst_rel, O_RDONLY | O_DIRECTORY)) {
    const auto parts = files::components(src_text);
    dst_rel = text::join(dst_rel, parts.empty() ? "" : parts.back());
  }
  const std::string shown = to.shown(dst_rel);
  Fd out = to.open(dst_rel, O_WRONLY | O_CREAT | O_NONBLOCK);
  if (!out) files::throw_errno("cannot open " + shown);
  const struct stat existing = stat_of(out.get(), shown);
  if (!S_ISREG(existing.st_mode)) refuse("cannot write " + shown + ": it is no regular file");
  if (same_node(existing, st)) refuse(shown + " and the source are the same file");
  if (::ftruncate(out.get(), 0) != 0) files::throw_errno("cannot write " + shown);
  files::copy_file_contents(src, st, out.get(), shown);
}

// The copy step, after every check: failures end up as one line and false.
bool copy_step(const Side& from, const std::string& src_rel, const std::string& src_text,
               const Side& to, const std::string& dst_rel) {
  try {
    Fd src = from.open(src_rel, O_RDONLY | O_NONBLOCK);
    if (!src) files::throw_errno("cannot open " + from.shown(src_rel));
    const struct stat st = stat_of(src.get(), from.shown(src_rel));
    if (S_ISDIR(st.st_mode)) {
      copy_directory(from, src_rel, src.get(), to, dst_rel);
    } else if (S_ISREG(st.st_mode)) {
      copy_regular(st, src.get(), src_text, to, dst_rel);
    } else {
      refuse(from.shown(src_rel) + " is no regular file");
    }
    return true;
  } catch (const std::exception& e) {
    complain(std::string("复制文件时出错: ") + e.what());
    return false;
  }
}

}  // namespace

bool EnvCtl::copy_file_bidirectional(const std::string& src_path, const std::string& dest_path) {
  const bool src_env = src_path.find(':') != std::string::npos;
  const bool dest_env = dest_path.find(':') != std::string::npos;
  if (src_env && dest_env) {
    complain("错误: 源路径和目标路径都是环境路径或都不是环境路径");
    complain("请确保一个路径是环境路径(格式: env_name:relative_path)，另一个是普通路径");
    return false;
  }
  if (!src_env && !dest_env) {
    complain("错误: 源路径和目标路径都是普通路径");
    complain("请确保一个路径是环境路径(格式: env_name:relative_path)");
    return false;
  }
  return src_env ? _copy_from_env(src_path, dest_path) : _copy_to_env(src_path, dest_path);
}

bool EnvCtl::_copy_to_env(const std::string& src_path, const std::string& dest_path) {
  if (dest_path.find(':') == std::string::npos) {
    complain("错误: 目标路径格式应为 env_name:relative_path");
    return false;
  }
  const auto dest = split_env_path(dest_path);
  if (!dest) return false;
  std::optional<Side> to;
  std::string dst_rel;
  if (is_merge_path(dest->rel)) {
    to = env_side(dest->env);
    if (!to) {
      say_missing_env(dest->env);
      return false;
    }
    dst_rel = dest->rel;
  } else {
    to = host_side();
    dst_rel = "/" + dest->rel;
  }
  make_parent(*to, dst_rel);
  return copy_step(host_side(), host_rel(src_path), src_path, *to, dst_rel);
}

bool EnvCtl::_copy_from_env(const std::string& src_path, const std::string& dest_path) {
  if (src_path.find(':') == std::string::npos) {
    complain("错误: 源路径格式应为 env_name:relative_path");
    return false;
  }
  const auto src = split_env_path(src_path);
  if (!src) return false;
  const auto from = env_side(src->env);
  if (!from) {
    say_missing_env(src->env);
    return false;
  }
  if (!from->open(src->rel, O_PATH)) {
    complain("错误: 源文件 '" + from->root_text + "/" + src->rel + "' 不存在");
    return false;
  }
  const Side to = host_side();
  make_parent(to, dest_path);
  return copy_step(*from, src->rel, from->root_text + "/" + src->rel, to, host_rel(dest_path));
}

}  // namespace velm
