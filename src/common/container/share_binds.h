// ShareBinds: the bind mounts that the chroot back-end made, released when the guard ends.
#pragma once

#include <string>
#include <vector>

namespace velm {

class ShareBinds {
 public:
  ShareBinds() = default;
  ~ShareBinds() { release(); }
  ShareBinds(ShareBinds&& other) noexcept;
  ShareBinds& operator=(ShareBinds&& other) noexcept;
  ShareBinds(const ShareBinds&) = delete;
  ShareBinds& operator=(const ShareBinds&) = delete;

  // A mount point to detach at the end, as the bind was made on it.
  void add(std::string mount_point) { points_.push_back(std::move(mount_point)); }
  // Takes over the other guard's mount points.
  void merge(ShareBinds&& other);
  // Detaches every mount point now (lazily, latest first); failures are ignored.
  void release() noexcept;
  // Forgets the mount points without detaching them (someone else unbound them).
  void dismiss() noexcept { points_.clear(); }
  const std::vector<std::string>& points() const { return points_; }

 private:
  std::vector<std::string> points_;
};

}  // namespace velm
