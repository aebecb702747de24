// Atomic replacement of a file: a fresh temporary beside it, then one rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "common/fs/fd.h"

namespace velm::files {

// Creates a fresh, exclusive temporary file ".<name>.<hex>" in dirfd; mode before umask. It is
// flock'ed until closed, so remove_stale_temps (record_file.h) leaves it alone while it is
// written. Sets `tmp_name` to the name it took; errors name `shown`.
Fd create_temp(int dirfd, const std::string& name, mode_t mode, std::string& tmp_name,
               const std::string& shown);

// Writes `bytes` to a temporary file beside `name` in dirfd and renames it over `name`, so a
// reader sees the old file or the new one. `like` (when given) supplies owner and mode; a new
// file gets 0666 less the umask. With `sync`, data and directory are flushed before returning.
// Errors name `shown`, the file's whole path.
void replace_file(int dirfd, const std::string& name, std::string_view bytes,
                  const struct stat* like, bool sync, const std::string& shown);
// The same, the new content being the pieces one after another.
void replace_file(int dirfd, const std::string& name, std::span<const std::string_view> pieces,
                  const struct stat* like, bool sync, const std::string& shown);

// Copies the file behind src_fd to `name` in dirfd through a temporary file and a rename: the
// target is either left as it was or wholly replaced (a link at `name` is replaced, not
// followed). The copy gets permission bits `mode`. Throws on any failure.
void copy_into(int src_fd, mode_t mode, int dirfd, const std::string& name);

// A private working copy of the regular file `source` at `copy` (mode 0600): made fresh through
// copy_into, so whatever stood at `copy` is replaced and a copy left by an earlier run is never
// used in its place, then checked (a regular file of this user with the source's size; one that
// is not is removed). Throws std::system_error on any failure, naming the paths.
void make_working_copy(const std::string& source, const std::string& copy);

}  // namespace velm::files
