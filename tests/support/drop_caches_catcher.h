// DropCachesCatcher: while it lives, writes to /proc/sys/vm/drop_caches land in a file of its own
// instead of dropping the whole machine's caches (sandbox only: the bind mount stays inside the
// sandbox's mount namespace).
#pragma once

#include <sys/mount.h>

#include <stdexcept>
#include <string>

#include "support/support.h"

namespace velm::test {

class DropCachesCatcher {
 public:
  DropCachesCatcher() {
    write_file(file_, "");
    if (::mount(file_.c_str(), kPath, nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind a file over " + std::string(kPath));
    }
  }
  ~DropCachesCatcher() { ::umount2(kPath, MNT_DETACH); }
  DropCachesCatcher(const DropCachesCatcher&) = delete;
  DropCachesCatcher& operator=(const DropCachesCatcher&) = delete;

  // What was written since the object was made.
  std::string written() const { return read_file(file_); }

 private:
  static constexpr const char* kPath = "/proc/sys/vm/drop_caches";
  TempDir dir_{"velm-drop-caches"};
  fs::path file_ = dir_ / "drop_caches";
};

}  // namespace velm::test
