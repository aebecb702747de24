/*
 * Walks a tree from the top down with a stack of relative paths instead of recursion. The visitor
 * gets the names in a directory before its children are queued, so it can drop names from dirs to
 * prune the walk, or return false to end it. Links to directories are listed as directories but
 * not entered, and directories on other mounts are not visited. A directory that cannot be opened
 * or listed is skipped without a report.
 */
#include "common/fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/mount_point.h"

namespace velm::files {
namespace {

std::string below(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// Reads the entries of the open directory dirfd into `out`; false when the listing fails.
bool list(int dirfd, int rootfd, const std::string& rel_in_root, WalkDir& out,
          std::unordered_set<std::string>& links) {
  // On success the stream owns dirfd; on failure it is closed here, so the caller gives it up
  // either way.
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return false;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The exact kind of other entries does not matter, since they all go to the same list.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      out.dirs.emplace_back(name);
    } else if (type == DT_LNK && open_in_root(rootfd, below(rel_in_root, name),
                                              O_PATH | O_DIRECTORY, Links::kInRoot)) {
      out.dirs.emplace_back(name);
      links.emplace(name);
    } else {
      out.others.emplace_back(name);
    }
    // readdir returns null both at the end and on failure, and only errno tells which. A dangling
    // link makes open_in_root set it, so it is cleared before the next read.
    errno = 0;
  }
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

}  // namespace

void walk_top_down(const std::string& root, std::string_view start,
                   const std::function<bool(WalkDir&)>& visit) {
  Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return;
  Fd startfd = open_in_root(rootfd.get(), start, O_PATH | O_DIRECTORY, Links::kInRoot);
  if (!startfd) return;
  struct statx top {};
  if (::statx(startfd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &top) != 0) return;
  const dev_t dev = makedev(top.stx_dev_major, top.stx_dev_minor);
  const std::string start_text(start);

  // Directories still to visit, the next one last.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    WalkDir dir{std::move(pending.back()), {}, {}};
    pending.pop_back();
    // startfd is an O_PATH descriptor, which cannot be listed, so the start is opened again for
    // reading.
    Fd fd = dir.rel.empty() ? Fd(::openat(startfd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                            : open_in_root(startfd.get(), dir.rel,
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW, Links::kRefuse);
    if (!fd) continue;
    // The start may itself be a mount root; only the directories below it are tested.
    if (!dir.rel.empty()) {
      struct statx stx {};
      if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &stx) != 0 ||
          makedev(stx.stx_dev_major, stx.stx_dev_minor) != dev || is_mount_root(stx)) {
        continue;
      }
    }
    std::unordered_set<std::string> links;
    // Links resolve against the root, not the start, hence the joined path: start "usr" and rel
    // "lib" give "usr/lib".
    if (!list(fd.release(), rootfd.get(), below(start_text, dir.rel), dir, links)) continue;
    if (!visit(dir)) return;
    // Pushed in reverse, so names come off the stack in listing order: of "a" and "b", "a" and all
    // below it come first.
    for (auto it = dir.dirs.rbegin(); it != dir.dirs.rend(); ++it) {
      if (!links.contains(*it)) pending.push_back(below(dir.rel, *it));  // links: never entered
    }
  }
}

}  // namespace velm::files
