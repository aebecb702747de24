#include "common/fs/mount_point.h"

#include <sys/sysmacros.h>

namespace velm::files {

bool is_mount_root(const struct statx& stx) {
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
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return parent.st_dev != makedev(stx.stx_dev_major, stx.stx_dev_minor) ||
         parent.st_ino == stx.stx_ino;
}

}  // namespace velm::files
