/*
 * Copies regular files and whole directory trees between open descriptors. copy_tree runs a
 * TreeCopy, which walks with a stack of open directories instead of recursing: enter makes a
 * directory and pushes its frame, step handles one entry of the top frame, and leave sets the
 * final mode and times and pops it. Inside the walk a failed entry becomes a text in failures_ and
 * the rest goes on, while copy_file_contents throws.
 */
#include "common/fs/copy_tree.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"

namespace velm::files {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 30;

enum class Mover { kRange, kSendfile, kReadWrite };

// The whole content from src's position on to dst's, by the fastest means the two files allow.
void copy_data(int src, int dst, const std::string& what) {
  Mover mover = Mover::kRange;
  bool moved = false;  // the range and sendfile means may only be left before the first byte
  char buf[65536];
  for (;;) {
    ssize_t n = 0;
    switch (mover) {
      case Mover::kRange:
        // Null offsets make the kernel use and advance the descriptors' own positions, so each
        // call carries on where the last one stopped, up to 1 GiB at a time.
        n = ::copy_file_range(src, nullptr, dst, nullptr, kChunk, 0);
        break;
      case Mover::kSendfile:
        n = ::sendfile(dst, src, nullptr, kChunk);
        break;
      case Mover::kReadWrite:
        n = ::read(src, buf, sizeof buf);
        if (n > 0) write_all(dst, std::string_view(buf, static_cast<std::size_t>(n)), what);
        break;
    }
    if (n > 0) {
      moved = true;
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    // Errors taken to mean that this mover cannot serve these two files, such as EXDEV between
    // file systems. Once a byte has moved they are thrown like the others.
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == ETXTBSY || errno == EBADF;
    if (mover != Mover::kReadWrite && unsupported && !moved) {
      mover = mover == Mover::kRange ? Mover::kSendfile : Mover::kReadWrite;
      continue;
    }
    throw_errno(what);
  }
}

// Grows `buf` until the call fits; the call's result, or -1 with errno set.
template <typename Call>
ssize_t sized(std::string& buf, Call call) {
  for (;;) {
    ssize_t n = call(nullptr, 0);
    if (n < 0) return n;
    buf.resize(static_cast<std::size_t>(n));
    n = call(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return n;
    }
    // ERANGE: the value grew between the size query and the read, so the size is asked again.
    if (errno != ERANGE) return n;
  }
}

// A file system without extended attributes, or one that keeps some names to itself, is no
// failure of the copy.
bool ignorable_xattr_error(int err) {
  return err == ENOTSUP || err == ENODATA || err == EINVAL || err == EPERM;
}

void copy_xattrs(int src, int dst, const std::string& what) {
  std::string names;
  if (sized(names, [src](char* b, std::size_t n) { return ::flistxattr(src, b, n); }) < 0) {
    if (ignorable_xattr_error(errno)) return;
    throw_errno("cannot list the extended attributes of " + what);
  }
  std::string value;
  // names holds NUL-ended names back to back: with "user.a" and "user.bc", at goes 0, 7, 15, and
  // 15 is the size.
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    if (sized(value, [&](char* b, std::size_t n) { return ::fgetxattr(src, name.c_str(), b, n); }) <
        0) {
      if (ignorable_xattr_error(errno)) continue;
      throw_errno("cannot read the attribute " + name + " of " + what);
    }
    if (::fsetxattr(dst, name.c_str(), value.data(), value.size(), 0) != 0 &&
        !ignorable_xattr_error(errno)) {
      throw_errno("cannot set the attribute " + name + " of " + what);
    }
  }
}

void copy_times(int dst, const struct stat& st, const std::string& what) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(dst, times) != 0) throw_errno("cannot set the times of " + what);
}

// One directory being copied, both sides open. st is the source's state from before the copy,
// needed by on_the_way and leave; next indexes the first name not yet handled.
struct Frame {
  Fd src, dst;
  std::string rel, shown, shown_dst;
  struct stat st;
  std::vector<std::string> names;
  std::size_t next = 0;
};

class TreeCopy {
 public:
  explicit TreeCopy(int rootfd) : rootfd_(rootfd) {}

  std::vector<std::string> run(int src, const TreeSource& source, int dst_dir,
                               const std::string& name, const std::string& shown_target) {
    struct stat st {};
    if (::fstat(src, &st) != 0) {
      fail("cannot read " + source.shown);
      return std::move(failures_);
    }
    // The frame owns a duplicate, so popping it leaves the caller's src open.
    enter(duplicate(src), st, source.rel, source.shown, dst_dir, name, shown_target);
    while (!frames_.empty()) step();
    return std::move(failures_);
  }

 private:
  void fail(const std::string& what, int err = errno) {
    failures_.push_back(what + ": " + std::strerror(err));
  }

  // Looks only at directories still on the stack: one reached through two sibling links is copied
  // twice, and only a cycle is refused. With the top as inode 10 and a as 11, a link a/up to the
  // top gives 10 again and matches.
  bool on_the_way(const struct stat& st) const {
    for (const auto& f : frames_) {
      if (f.st.st_dev == st.st_dev && f.st.st_ino == st.st_ino) return true;
    }
    return false;
  }

  // Makes the directory `name` in dst_dir for the source directory src and goes into it.
  void enter(Fd src, const struct stat& st, std::string rel, std::string shown, int dst_dir,
             const std::string& name, std::string shown_dst) {
    // 0700 lets the owner fill the directory whatever the source's mode; leave sets the real one.
    // An existing name fails here, and nothing below it is copied.
    if (::mkdirat(dst_dir, name.c_str(), 0700) != 0) return fail("cannot make " + shown_dst);
    Fd dst(::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst) return fail("cannot open " + shown_dst);
    Frame f{std::move(src),
            std::move(dst),
            std::move(rel),
            std::move(shown),
            std::move(shown_dst),
            st,
            {},
            0};
    if (!read_dir_names(f.src.get(), f.names)) fail("cannot list " + f.shown);
    frames_.push_back(std::move(f));
  }

  // The directory is filled: its mode and times, then back to its parent.
  void leave() {
    // Creating entries changes the directory's modification time, and a mode such as 0555 would
    // bar an ordinary user from creating them, so both wait until now.
    Frame& f = frames_.back();
    if (::fchmod(f.dst.get(), f.st.st_mode & 07777) != 0) {
      fail("cannot set the mode of " + f.shown_dst);
    }
    try {
      copy_times(f.dst.get(), f.st, f.shown_dst);
    } catch (const std::system_error& e) {
      failures_.push_back(e.what());
    }
    frames_.pop_back();
  }

  void step() {
    Frame& f = frames_.back();
    if (f.next == f.names.size()) return leave();
    // next moves on first, so a failing entry is not tried again. After enter has pushed a frame,
    // f may dangle and must not be used.
    const std::string name = f.names[f.next++];
    const std::string rel = f.rel + "/" + name;
    const std::string shown = f.shown + "/" + name;
    const std::string shown_dst = f.shown_dst + "/" + name;
    const int dst_dir = f.dst.get();

    struct stat st {};
    if (::fstatat(f.src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail("cannot read " + shown);  // gone meanwhile: nothing to copy
      return;
    }
    Fd fd;
    if (S_ISLNK(st.st_mode)) {
      fd = open_in_root(rootfd_, rel, O_RDONLY | O_NONBLOCK, Links::kInRoot);
      if (!fd) return fail("cannot follow the link " + shown);
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      fd.reset(::openat(f.src.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return fail("cannot open " + shown);
    } else {
      return fail(shown + " is no regular file", EINVAL);
    }
    // Judged again from the open descriptor: for a link, st so far describes the link itself, not
    // what it leads to.
    if (::fstat(fd.get(), &st) != 0) return fail("cannot read " + shown);

    if (S_ISDIR(st.st_mode)) {
      if (on_the_way(st)) return fail(shown + " leads back to a directory above it", ELOOP);
      return enter(std::move(fd), st, rel, shown, dst_dir, name, shown_dst);
    }
    if (!S_ISREG(st.st_mode)) return fail(shown + " is no regular file", EINVAL);
    Fd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600));
    if (!out) return fail("cannot create " + shown_dst);
    try {
      copy_file_contents(fd.get(), st, out.get(), shown_dst);
    } catch (const std::system_error& e) {
      failures_.push_back(e.what());
    }
  }

  int rootfd_;
  std::vector<Frame> frames_;
  std::vector<std::string> failures_;
};

}  // namespace

void copy_file_contents(int src, const struct stat& st, int dst, const std::string& what) {
  // Content comes first because writing changes the modification time and can clear the setuid and
  // setgid bits; attributes precede the mode because a read-only mode can refuse them. The mask
  // drops the file type: 0100644 becomes 0644.
  copy_data(src, dst, "cannot copy to " + what);
  copy_xattrs(src, dst, what);
  if (::fchmod(dst, st.st_mode & 07777) != 0) throw_errno("cannot set the mode of " + what);
  copy_times(dst, st, what);
}

std::vector<std::string> copy_tree(int src, const TreeSource& source, int dst_dir,
                                   const std::string& name, const std::string& shown_target) {
  return TreeCopy(source.rootfd).run(src, source, dst_dir, name, shown_target);
}

}  // namespace velm::files
