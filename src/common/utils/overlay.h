// Overlay: lays out, links and mounts the overlay layers that make an environment's root.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/shell_utils.h"

namespace velm {

// A layer that could not be laid out or mounted; the text names each directory and the cause.
class OverlayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Overlay : public ShellUtils {
 public:
  // Creates lower/N, upper/N, work/N and merge/N below `package_path` for each base directory,
  // completing a layout that was broken off halfway.
  static void create_overlay_path(const std::vector<std::string>& base_dirs,
                                  const std::string& package_path);
  // Gives merge/ the merged-usr links (bin -> usr/bin, ...) where nothing is in the way.
  static void creat_container_rootfs_link(  // (sic)
      const std::vector<std::string>& link_dirs, const std::string& package_path);
  // Creates the empty host-lower placeholders of the file-type deployment entries of `base`.
  static void mount_bind(const std::string& base);
  // Mounts one overlay per base directory on merge/N unless it is mounted already. Throws
  // OverlayError naming every directory that failed, after trying the others.
  static void mount_overlay(const std::vector<std::string>& base_dirs,
                            const std::string& package_path);
  // The lower layers of /var: the ostree deployment's var stack over /var, or "/var".
  static std::string ostree_var_deploy();
};

}  // namespace velm
