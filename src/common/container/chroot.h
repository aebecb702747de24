// Chroot: the back-end of chroot mode. It binds host paths into an environment's merged root and
// builds "/usr/sbin/chroot <root> env VELM_APP=True <cmd>" lines.
#pragma once

#include <string>
#include <vector>

#include "common/container/container.h"
#include "common/container/share_binds.h"

namespace velm {

class Chroot : public Container {
 public:
  Chroot(std::string base, Logger& log);

  // Joined unquoted: the command is shell text of the caller's. `options` is not read.
  std::string exec(const std::string& package_path, const std::string& chroot_cmd,
                   const ExecOptions& options = {}) override;
  // The assembly, then the binds of `package`, which this object holds until
  // umount_share_dirs or its end.
  void create_container(const std::string& base_env, const std::string& package) override;
  std::string_view backend_name() const override { return "chroot"; }

  std::vector<std::string> get_chroot_share_dirs() const;
  std::vector<std::string> get_chroot_dkms_dir() const;
  // Binds the host paths of `package`'s binding set into the merged root, each onto its place
  // resolved inside that root (made there when missing; a missing file gets an empty
  // placeholder). A missing source or a place that is a mount point already is skipped. The
  // guard detaches what was bound when it ends.
  [[nodiscard]] ShareBinds mount_share_dirs(const std::string& package);
  // Unbinds the binding set (lazily, in binding order) and releases what this object holds.
  void umount_share_dirs(const std::string& package);
  // Builds a crun configuration for `cmd` as a run would (root keeps none once it is built); the
  // line is dropped.
  void build_config_json(const std::string& package_path, const std::string& cmd);

  std::string cmd = "/usr/sbin/chroot";
  std::vector<std::string> envs{"VELM_APP=True"};

 private:
  std::string merge_root() const;
  std::vector<std::string> binding_set(const std::string& package) const;

  ShareBinds binds_;
};

}  // namespace velm
