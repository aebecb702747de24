// Paths inside a root (an environment tree, an unpacked package, the host-lower tree): resolved
// physically below the root's descriptor, so that neither a link nor ".." reaches past it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/fs/fd.h"

namespace velm::files {

// How the links met on the way below a root are taken.
enum class Links {
  // A link anywhere on the way fails with ELOOP; a ".." above the root fails with EXDEV.
  kRefuse,
  // Followed with the root as "/": an absolute target starts again at the root, and ".." stops
  // at the root, as inside a chroot.
  kInRoot,
};

// Opens `rel` below the directory rootfd ("", "." and "/" name the root itself) with the open(2)
// `flags` (O_CLOEXEC is added); ".." is taken where the kernel takes it, never lexically. The
// last component is followed too unless `flags` holds O_NOFOLLOW. On failure the Fd is empty
// and errno says why.
Fd open_in_root(int rootfd, std::string_view rel, int flags, Links links);

// Opens the directory `rel` below rootfd, making each missing one on the way (`mode` less the
// umask). Throws std::system_error naming `what` (ELOOP: a link in the way under kRefuse;
// EXDEV: `rel` climbs out).
Fd make_dirs_in_root(int rootfd, std::string_view rel, mode_t mode, Links links,
                     const std::string& what);

// An entry of a tree, named by the directory that holds it.
struct Entry {
  Fd dir;
  std::string name;
};

// Where `rel` lies below rootfd: the directory that holds it, resolved as open_in_root does, and
// its name there; the entry itself is not followed. A last ".." names the directory it leads to.
// Absent, with errno set, when a directory on the way is missing (ENOENT, ENOTDIR), a link is in
// the way under kRefuse (ELOOP), or `rel` names the root itself or a place outside it (EXDEV).
std::optional<Entry> locate_in_root(int rootfd, std::string_view rel, Links links);

// Copies the regular file `rel` below rootfd (links followed inside the root) to `name` in dirfd
// through a temporary file and a rename: content and permission bits; a link at `name` is
// replaced, not followed. A copy onto the file itself does nothing. Throws std::system_error
// on any failure (EINVAL: not a regular file).
void copy_from_root(int rootfd, std::string_view rel, int dirfd, const std::string& name);

// Which components textual resolution looks at on the disk.
enum class Examine {
  kEvery,         // every component, the last included: a link is followed to its end
  kBeforeDotDot,  // only a component that a ".." follows, so that ".." is the kernel's
};

// The place that `rel` names below the tree `root`, as text "<root>/<components>", for a tree
// that may not be complete: the links examined are followed inside the tree (an absolute target
// starts again at the root), ".." steps back one component but never above the root, and
// components that do not exist stay as written. More than 40 links throw
// std::filesystem::filesystem_error (too many levels of symbolic links).
std::string resolve_in_root(const std::string& root, std::string_view rel, Examine examine);

// The path as the kernel resolves it (links and ".." physically, "." dropped), the last
// component itself not followed unless it is "." or "..": absolute, without links before its
// last component. Absent (errno set) when a directory on the way is missing.
std::optional<std::string> physical_path(const std::string& path);

// physical_path, for a path whose every ".." leads where its text says. Absent with EXDEV when a
// ".." would be taken from a link's target ("<tree>/link/.." names the directory above the
// target, not <tree>): such a path names something else than it spells.
std::optional<std::string> physical_path_as_spelled(const std::string& path);

}  // namespace velm::files
