#include "common/fs/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/fd.h"
#include "common/fs/mount_point.h"

namespace velm::files {
namespace {

struct Node {
  dev_t dev;
  ino_t ino;
};

// One directory on the way down: its name in its parent, its identity, the names still to do.
struct RemovalFrame {
  std::string name;
  Node node;
  std::vector<std::string> names;
  std::size_t next = 0;
  bool keep = false;  // something below stays, so this directory stays too
};

dev_t dev_of(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

bool is(int fd, const Node& node) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == node.dev && st.st_ino == node.ino;
}

class Walker {
 public:
  Walker(int top, dev_t dev) : top_(top), dev_(dev) {}

  Removal run(const std::string& name) {
    struct statx stx {};
    if (::statx(top_, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0) {
      if (errno != ENOENT) keep(name, Removal::Kept::kError, errno);
      return std::move(result_);
    }
    if (!S_ISDIR(stx.stx_mode)) {
      unlink_entry(top_, name);
      return std::move(result_);
    }
    if (dev_of(stx) != dev_ || is_mount_root(stx)) {
      keep(name, Removal::Kept::kMount, 0);
      return std::move(result_);
    }
    if (enter(top_, name)) walk();
    return std::move(result_);
  }

 private:
  std::string path_of(const std::string& leaf) const {
    const std::string dir = current_path();
    return dir.empty() ? leaf : dir + "/" + leaf;
  }

  // The directory the walk is in, below the start.
  std::string current_path() const {
    std::string p;
    for (const auto& f : frames_) p += (p.empty() ? "" : "/") + f.name;
    return p;
  }

  // Records that the entry `leaf` of the current directory stays (its path is only built then:
  // building it for every entry would cost the depth each time).
  void keep(const std::string& leaf, Removal::Kept why, int error) {
    result_.left.push_back({path_of(leaf), why, error});
    if (!frames_.empty()) frames_.back().keep = true;
  }

  // A directory that cannot be listed stays, and so does everything above it.
  void load(RemovalFrame& frame) {
    if (read_dir_names(cur_.get(), frame.names)) return;
    const int err = errno;
    frame.names.clear();
    frame.keep = true;
    result_.left.push_back({current_path(), Removal::Kept::kError, err});
  }

  // Opens the directory `name` of dirfd, never through a link, and pushes its frame. What was
  // opened is judged again, not what was looked at: the entry may have been replaced meanwhile
  // (by a mount, say), and some file systems (overlayfs over two) number a directory anew
  // whenever it comes back into memory, so only the open directory has an identity that holds.
  bool enter(int dirfd, const std::string& name) {
    Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno != ENOENT) keep(name, Removal::Kept::kError, errno);
      return false;
    }
    struct statx stx {};
    if (::statx(sub.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &stx) != 0) {
      keep(name, Removal::Kept::kError, errno);
      return false;
    }
    if (dev_of(stx) != dev_ || is_mount_root(stx)) {
      keep(name, Removal::Kept::kMount, 0);
      return false;
    }
    cur_ = std::move(sub);
    frames_.push_back(RemovalFrame{name, Node{dev_of(stx), stx.stx_ino}, {}, 0, false});
    load(frames_.back());
    return true;
  }

  void unlink_entry(int dirfd, const std::string& name, int flags = 0) {
    if (::unlinkat(dirfd, name.c_str(), flags) == 0 || errno == ENOENT) return;
    const int err = errno;
    if (err == EBUSY) {
      keep(name, Removal::Kept::kBusy, 0);
    } else {
      keep(name, Removal::Kept::kError, err);
    }
  }

  void walk() {
    while (!frames_.empty()) {
      RemovalFrame& frame = frames_.back();
      if (frame.next == frame.names.size()) {
        if (!leave()) return;
        continue;
      }
      const std::string name = frame.names[frame.next++];
      struct statx stx {};
      if (::statx(cur_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) !=
          0) {
        if (errno != ENOENT) keep(name, Removal::Kept::kError, errno);
        continue;
      }
      if (!S_ISDIR(stx.stx_mode)) {
        unlink_entry(cur_.get(), name);
        continue;
      }
      if (dev_of(stx) != dev_ || is_mount_root(stx)) {
        keep(name, Removal::Kept::kMount, 0);
        continue;
      }
      enter(cur_.get(), name);
    }
  }

  // Done with the top frame: back to its parent (checked to be the one it came from), then the
  // directory itself goes unless something below it stays.
  bool leave() {
    RemovalFrame done = std::move(frames_.back());
    frames_.pop_back();
    Fd parent;
    if (frames_.empty()) {
      parent = duplicate(top_);
    } else {
      parent.reset(::openat(cur_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!parent || !is(parent.get(), frames_.back().node)) {
        // Moved meanwhile: going up by ".." would lead elsewhere. Stop here.
        frames_.push_back(std::move(done));
        result_.left.push_back({current_path(), Removal::Kept::kError, ESTALE});
        frames_.clear();
        return false;
      }
    }
    cur_ = std::move(parent);
    if (done.keep) {
      if (!frames_.empty()) frames_.back().keep = true;
      return true;
    }
    unlink_entry(cur_.get(), done.name, AT_REMOVEDIR);
    return true;
  }

  int top_;
  dev_t dev_;
  Fd cur_;
  std::vector<RemovalFrame> frames_;
  Removal result_;
};

}  // namespace

bool Removal::kept_mount() const {
  for (const auto& l : left) {
    if (l.why != Kept::kError) return true;
  }
  return false;
}

Removal remove_tree(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) {
    Removal r;
    r.left.push_back({name, Removal::Kept::kError, errno});
    return r;
  }
  return Walker(dirfd, st.st_dev).run(name);
}

}  // namespace velm::files
