/*
 * Tells mounts by two sources: a statx of a single entry, with a comparison against its parent
 * when the attribute does not settle it, and the kernel's mount table parsed line by line. Nothing
 * is kept between calls, so each answer is what the kernel says at that moment.
 */
#include "common/fs/mount_point.h"

#include <sys/sysmacros.h>

#include <optional>
#include <sstream>

#include "common/fs/fd.h"

namespace velm::files {

bool is_mount_root(const struct statx& stx) {
  // A bit outside the mask was not reported, so a clear attribute then means unknown; the caller
  // goes on to compare devices.
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool is_mount_point(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0) {
    return false;
  }
  if (S_ISLNK(stx.stx_mode)) return false;
  if (is_mount_root(stx)) return true;
  struct stat parent {};
  // For anything but a directory this fails with ENOTDIR, so a file bind mount is recognised by
  // the attribute alone.
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return parent.st_dev != makedev(stx.stx_dev_major, stx.stx_dev_minor) ||
         parent.st_ino == stx.stx_ino;
}

std::vector<std::string> mount_points() {
  const std::optional<std::string> table = read_file("/proc/self/mountinfo");
  if (!table) throw_errno(ENOENT, "cannot read /proc/self/mountinfo");
  std::vector<std::string> points;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    // Fields: id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field;
    int read = 0;
    while (read < 5 && fields >> field) ++read;
    if (read < 5) continue;
    // The kernel writes space, tab, line feed and backslash as octal escapes.
    std::string point;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size()) {
        const std::string digits = field.substr(i + 1, 3);
        if (digits.find_first_not_of("01234567") == std::string::npos) {
          // For example "\040" is read as octal 40, which is 32, a space; the loop then skips the
          // three digits.
          point += static_cast<char>(std::stoi(digits, nullptr, 8));
          i += 3;
          continue;
        }
      }
      point += field[i];
    }
    points.push_back(point);
  }
  return points;
}

}  // namespace velm::files
