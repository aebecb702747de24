// Mount points, told by the kernel's mount-root attribute (which bind mounts carry too).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace velm::files {

// The entry that `stx` describes is the root of a mount. Device numbers alone cannot tell:
// a bind mount of the same file system shares its device, and overlayfs reports the device of
// a lower layer for some entries.
bool is_mount_root(const struct statx& stx);

// A mount point: a mount root, another device than its parent, or the same node as its parent
// (the root directory). The test does not follow a link at `path`: a link is never a mount
// point, and neither is a path that does not exist.
bool is_mount_point(const std::string& path);

// The mount points of this process's mount namespace, from /proc/self/mountinfo, in its order.
// Throws std::system_error when the table cannot be read.
std::vector<std::string> mount_points();

}  // namespace velm::files
