// RequireRoot and GlobalSingleton: the root-only guard and the single-job marker of job classes.
#pragma once

#include <filesystem>
#include <optional>

#include "common/fs/file_lock.h"

namespace velm {

// First base of a guarded job class: refuses a caller whose real user id is not 0 before any
// other part of the object is built ("错误：需要 root 权限" on stdout, then ProcessExit{1}).
class RequireRoot {
 public:
  RequireRoot();
};

// Next base of a single-instance job class, constructed with the class's LOCK_FILE. The marker
// is created exclusively and held with an flock while the object lives; a marker whose job is
// gone (no lock held) is taken over, and one that is not a root-owned regular file is removed
// and taken afresh. Throws VelmError(SINGLE_ERROR) while another job holds it.
class GlobalSingleton {
 public:
  explicit GlobalSingleton(const std::filesystem::path& lock_file);
  ~GlobalSingleton();
  GlobalSingleton(const GlobalSingleton&) = delete;
  GlobalSingleton& operator=(const GlobalSingleton&) = delete;

  // For the job service: is a job of this kind running (the marker is a root-owned regular file
  // whose lock is held)?
  static bool marker_held(const std::filesystem::path& lock_file);

 protected:
  bool flag = false;  // true once this object holds the marker

 private:
  std::filesystem::path lock_file_;
  std::optional<files::FileLock> lock_;
};

}  // namespace velm
