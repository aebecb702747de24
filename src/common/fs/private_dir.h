// Directories that only root may enter: environment roots and their layers, whose setuid
// programs must be one permission check away from every other user of the host.
#pragma once

#include <sys/types.h>

#include <string>

namespace velm::files {

// The mode of an environment's top directory and of each of its layer directories.
inline constexpr mode_t kPrivateDirMode = 0700;

// Makes `path` a directory that only root can enter: creates it (and its missing parents, 0755)
// when it is missing, then owner root:root (when run as root) and mode 0700, set on the
// directory itself, never through a link at its name. Throws std::system_error (a file or a
// link in the way, no permission).
void make_private_dir(const std::string& path);

// The same on the open directory `fd` (named `shown` in errors).
void make_private(int fd, const std::string& shown);

}  // namespace velm::files
