/*
 * Hands recorded mount points from guard to guard, so that one owner detaches them.
 */
#include "common/container/share_binds.h"

#include <sys/mount.h>

namespace velm {

ShareBinds::ShareBinds(ShareBinds&& other) noexcept : points_(std::move(other.points_)) {
  other.points_.clear();
}

ShareBinds& ShareBinds::operator=(ShareBinds&& other) noexcept {
  if (this != &other) {
    // Otherwise the mounts held so far would stay bound with no owner.
    release();
    points_ = std::move(other.points_);
    other.points_.clear();
  }
  return *this;
}

void ShareBinds::merge(ShareBinds&& other) {
  points_.insert(points_.end(), other.points_.begin(), other.points_.end());
  // Left in place, these paths would be detached twice.
  other.points_.clear();
}

void ShareBinds::release() noexcept {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  points_.clear();
}

}  // namespace velm
