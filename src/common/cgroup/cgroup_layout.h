// The cgroup layout of a host, read from /sys/fs/cgroup, and how crun has to be started on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velm::cgroups {

enum class Layout {
  kUnified,                // cgroup2 at /sys/fs/cgroup (Debian 12's default)
  kLegacy,                 // v1 controllers under a tmpfs, no cgroup2
  kHybrid,                 // systemd's hybrid: v1 controllers and an empty cgroup2 at unified
  kHybridWithControllers,  // v1 controllers and a cgroup2 at unified that holds controllers
  kNone,                   // nothing crun can use
};

// What a look at the mounts finds.
struct Facts {
  bool root_is_cgroup2 = false;
  bool root_is_tmpfs = false;
  bool has_v1_hierarchy = false;  // a cgroup (v1) mount directly below the root
  bool unified_is_cgroup2 = false;
  std::string unified_controllers;  // cgroup.controllers of unified, blanks folded
};

// The file-system magic of a path (statfs's f_type), or nothing when it cannot be asked.
using FsTypeOf = std::function<std::optional<long>(const std::string&)>;

inline constexpr const char* kRoot = "/sys/fs/cgroup";
inline constexpr long kCgroupMagic = 0x27e0eb;
inline constexpr long kCgroup2Magic = 0x63677270;
inline constexpr long kTmpfsMagic = 0x01021994;

Facts probe(const std::string& root, const FsTypeOf& type_of);
// The host's own, through statfs.
Facts probe();
Layout decide(const Facts& facts);

// For messages: "unified cgroup v2", ...; the controllers are named where they decide.
std::string describe(Layout layout, const Facts& facts);
// crun refuses a hybrid layout whose cgroup2 holds controllers: it has to run where the
// unified hierarchy is out of sight.
constexpr bool needs_private_namespace(Layout layout) {
  return layout == Layout::kHybridWithControllers;
}

// Makes this process's mount namespace its own, with every mount a slave of the host's (what
// velm mounts later still reaches it, nothing of its own goes back) and the unified hierarchy
// detached, so that crun uses the v1 controllers. Throws std::system_error.
void enter_private_namespace(const std::string& root = kRoot);

}  // namespace velm::cgroups
