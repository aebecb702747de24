// ShareDirs: the host paths and mounts that every container of an environment receives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"

namespace velm {

// One mount of an OCI runtime configuration; as JSON its keys keep this order.
struct MountEntry {
  std::string destination;
  std::vector<std::string> options;
  std::string source;  // a host path, or a special file system ("tmpfs", "cgroup")
  std::string type;
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

void to_json(Json& j, const MountEntry& entry);

// A row of the mount tables: the arguments of ShareDirs::create_bind_entry.
struct MountRow {
  std::string destination;
  std::vector<std::string> options;
  std::string source;
  std::string type = "bind";
  friend bool operator==(const MountRow&, const MountRow&) = default;
};

// "需要共享的目录"
class ShareDirs {
 public:
  explicit ShareDirs(std::string base, bool ostree = false);

  std::string base;
  bool ostree;
  std::vector<std::string> driver_dirs;
  std::vector<std::string> process_dirs;
  std::vector<std::string> storage_dirs;
  std::vector<std::string> time_dirs;
  std::vector<std::string> shadow_dirs;
  std::vector<MountRow> crun_dirs;  // every container; then the rows a non-root process needs
  std::vector<MountRow> crun_shadow_dirs;  // the shadow environment over the host itself

  // Host paths shared by the bubblewrap back-end.
  std::vector<std::string> share_dirs() const;
  // Nothing when `source` is an absolute path that does not exist.
  static std::optional<MountEntry> create_bind_entry(const std::string& destination,
                                                     const std::vector<std::string>& options,
                                                     const std::string& source,
                                                     const std::string& type = "bind");
  static std::optional<MountEntry> create_bind_entry(const MountRow& row);
  // The mounts of a crun container: fixed rows, shadow rows and, unless installing, the
  // deployment rows whose source no fixed or shadow mount uses.
  std::vector<MountEntry> get_bind_dirs(bool install = false) const;
  // The deployment entries of release `base` that can be mounted now (three-item rows).
  std::vector<MountRow> get_conf2_bind_dirs(const std::string& base) const;
  // Host paths bound into chroot environments, and into the DKMS container in addition.
  std::vector<std::string> get_chroot_share_dir() const;
  std::vector<std::string> get_chroot_dkms_dir() const;
};

}  // namespace velm
