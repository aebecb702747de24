/*
 * Resolves paths below a root directory, so that links and ".." stay inside it. The descriptor
 * functions hand a relative text to raw_open_in_root and let the kernel resolve it as it opens;
 * resolve_in_root instead walks the text with lstat and returns only a path, which later changes
 * to the tree can outdate. physical_path and physical_path_as_spelled work on ordinary paths
 * without a root. Functions returning an Fd or an optional through an empty result leave the
 * reason in errno; the others throw.
 */
#include "common/fs/in_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/fs/path_text.h"

namespace velm::files {
namespace {

std::string relative_text(std::string_view rel) {
  std::string text = join_components(components(rel));
  // openat2 refuses an absolute path under RESOLVE_BENEATH and an empty one altogether: "/etc/ssl"
  // becomes "etc/ssl", and "/" becomes ".".
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  return text.empty() ? "." : text;
}

int raw_open_in_root(int rootfd, const std::string& rel, int flags, Links links) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // With kRefuse, a link or a ".." that climbs out of rootfd is an error; otherwise absolute links
  // and ".." are held inside rootfd, as after a chroot.
  how.resolve = RESOLVE_NO_MAGICLINKS |
                (links == Links::kRefuse ? RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS : RESOLVE_IN_ROOT);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
    // EAGAIN: a rename raced with a "..": the kernel asks for another try.
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) return static_cast<int>(fd);
  }
}

bool same_node(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The name under which the directory `dir` appears in its parent `parent`.
std::optional<std::string> name_in(int parent, int dir) {
  struct stat want {};
  if (::fstat(dir, &want) != 0) return std::nullopt;
  Fd copy(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = copy ? ::fdopendir(copy.get()) : nullptr;
  if (!d) return std::nullopt;
  // The stream owns the descriptor from here on, and closedir closes it.
  copy.release();
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Compared by device and inode without following links, so a link to the directory is not
    // taken for the directory itself.
    if (::fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
      found = std::string(n);
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

Fd open_in_root(int rootfd, std::string_view rel, int flags, Links links) {
  return Fd(raw_open_in_root(rootfd, relative_text(rel), flags, links));
}

Fd make_dirs_in_root(int rootfd, std::string_view rel, mode_t mode, Links links,
                     const std::string& what) {
  const auto parts = components(relative_text(rel));
  Fd current = duplicate(rootfd);
  std::vector<std::string> so_far;
  for (const auto& part : parts) {
    so_far.push_back(part);
    const std::string prefix = join_components(so_far);
    // Each prefix is opened from rootfd, not from current: openat2 confines the lookup to the
    // descriptor it is given, so a ".." could not climb out of current. For "a/b" this opens "a",
    // then "a/b".
    Fd next(raw_open_in_root(rootfd, prefix, O_RDONLY | O_DIRECTORY, links));
    if (!next && errno == ENOENT && part != "..") {
      // EEXIST is accepted because another process may have made the directory meanwhile; a
      // dangling link also gives it, and then the second open fails and throws.
      if (::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
        throw_errno("cannot make the directory of " + what);
      }
      next = Fd(raw_open_in_root(rootfd, prefix, O_RDONLY | O_DIRECTORY, links));
    }
    if (!next) throw_errno("cannot make the directory of " + what);
    current = std::move(next);
  }
  return current;
}

std::optional<Entry> locate_in_root(int rootfd, std::string_view rel, Links links) {
  auto parts = components(relative_text(rel));
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  // The root itself has no parent inside the root to name it in.
  if (parts.empty()) {
    errno = EXDEV;
    return std::nullopt;
  }
  // Only the directory part is opened; the last name is neither followed nor required to exist.
  if (parts.back() != "..") {
    const std::string name = parts.back();
    parts.pop_back();
    Fd dir(raw_open_in_root(rootfd, parts.empty() ? "." : join_components(parts),
                            O_RDONLY | O_DIRECTORY, links));
    if (!dir) return std::nullopt;
    return Entry{std::move(dir), name};
  }
  // A last "..": the directory it leads to, found again in its own parent.
  Fd target(raw_open_in_root(rootfd, join_components(parts), O_RDONLY | O_DIRECTORY, links));
  if (!target) return std::nullopt;
  if (same_node(target.get(), rootfd)) {
    errno = EXDEV;
    return std::nullopt;
  }
  // The root was ruled out above, because this plain ".." would step outside it. For "a/b/.." with
  // plain directories, target is a, and the entry is the root with the name "a".
  Fd parent(::openat(target.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::nullopt;
  auto name = name_in(parent.get(), target.get());
  if (!name) {
    errno = ENOENT;  // moved away meanwhile
    return std::nullopt;
  }
  return Entry{std::move(parent), *name};
}

void copy_from_root(int rootfd, std::string_view rel, int dirfd, const std::string& name) {
  Fd src = open_in_root(rootfd, rel, O_RDONLY | O_NONBLOCK, Links::kInRoot);
  if (!src) throw_errno("cannot open " + std::string(rel));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw_errno(EINVAL, std::string(rel) + " is not a regular file");
  }
  struct stat existing {};
  // A link at name has an inode of its own, so it does not match here even when it points to the
  // source.
  if (::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
    return;  // the same file: nothing to copy
  }
  copy_into(src.get(), st.st_mode, dirfd, name);
}

std::string resolve_in_root(const std::string& root, std::string_view rel, Examine examine) {
  const std::string root_text = join_components(components(root));
  const auto here = [&](const std::vector<std::string>& stack) {
    std::string out = root_text;
    if (!stack.empty()) {
      if (out.empty() || out.back() != '/') out += '/';
      out += join_components(stack);
    }
    return out;
  };

  std::deque<std::string> pending;
  for (const auto& c : components(rel)) {
    if (c != "/") pending.push_back(c);
  }
  std::vector<std::string> stack;
  int links = 0;
  while (!pending.empty()) {
    const std::string c = pending.front();
    pending.pop_front();
    if (c == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(c);
    // Without kEvery, only a component followed by ".." is examined, since a link there changes
    // what ".." means. With root "/r" and a link a to "/x/y", "a/../b" gives "/r/x/b" if y is a
    // plain directory, not "/r/b".
    const bool look = examine == Examine::kEvery || (!pending.empty() && pending.front() == "..");
    if (!look) continue;
    const std::string path = here(stack);
    struct stat st {};
    // A component that is missing or cannot be examined stays as written, so the path need not
    // exist.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > 40) {
      throw std::filesystem::filesystem_error(
          "too many levels of symbolic links", path,
          std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    const std::string target = std::filesystem::read_symlink(path).string();
    // The link gives way to its target: a relative one goes on from the link's directory, an
    // absolute one from the root. Pushing the parts in reverse keeps "x/y" in order ahead of what
    // was pending.
    stack.pop_back();
    if (target.starts_with('/')) stack.clear();
    const auto parts = components(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (*it != "/") pending.push_front(*it);
    }
  }
  return here(stack);
}

std::optional<std::string> physical_path_as_spelled(const std::string& path) {
  std::optional<std::string> real = physical_path(path);
  const auto parts = components(path);
  // With a ".." the real path and the textual one must agree. For "/a/l/../f" with l a link to
  // "/b/c", they are "/b/f" and "/a/f", so the result is EXDEV.
  if (!real || std::find(parts.begin(), parts.end(), "..") == parts.end()) return real;
  // The text's own reading: each ".." drops the component before it.
  const auto spelled = physical_path(std::filesystem::path(path).lexically_normal().string());
  if (spelled && *spelled == *real) return real;
  errno = EXDEV;
  return std::nullopt;
}

std::optional<std::string> physical_path(const std::string& path) {
  const auto parts = components(path);
  if (parts.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  // The last name is kept unresolved, so it may be a link or missing; ".." and "/" are no such
  // names and go to realpath whole. With "/var/run" a link to "/run", "/var/run/x" gives "/run/x".
  const bool whole = parts.back() == ".." || parts.back() == "/";
  const std::string dir =
      whole ? join_components(parts) : join_components(parts, 0, parts.size() - 1);
  char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out = real;
  ::free(real);
  if (!whole) out += (out == "/" ? "" : "/") + parts.back();
  return out;
}

}  // namespace velm::files
