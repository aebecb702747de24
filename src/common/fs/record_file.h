// Record files: where a record really lies, the one lock of its writers, and the temporaries
// that writers killed mid-write left beside it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/fs/fd.h"
#include "common/fs/file_lock.h"

namespace velm::files {

// FNV-1a: a stable file name for a path of any length.
std::uint64_t path_hash(std::string_view text);

// The directory `path` and its missing ancestors, made by root (the last one 0700, the others
// 0755), opened without following a link at its name. Throws std::system_error when it ends
// up anything but a directory that nobody but root can write.
Fd private_directory(const std::string& path);

// True when the file or directory `st` describes is root's and neither its group nor others may
// write it.
bool only_root_writes(const struct stat& st);

// True when a user other than root and the caller may create or replace entries in the
// directory that `dir` describes (its owner is somebody else, or group or others may write).
bool others_can_write(const struct stat& dir);

// The real place of a record: the directory that holds it, opened, and the record's name there.
struct RecordPlace {
  Fd dir;
  std::string dir_path;  // physical, without links
  std::string name;
  bool shared = false;  // others_can_write(dir)

  std::string path() const;
};

// Resolves the record `path`. Its directory part is taken as the kernel takes it. A link at the
// record's name is followed (to its end, at most 40 links) while the directory holding it is
// not shared, so a write reaches the file the link names; in a shared directory a link at the
// name is refused (std::system_error with ELOOP). A missing directory throws ENOENT, a name
// that ends in "/", "." or ".." throws EISDIR; every error names the path.
RecordPlace locate_record(const std::string& path);

// locate_record, with a missing directory (of the record or of a link's target) as no place
// rather than a throw: readers on every start ask for records whose directory is often absent,
// and a throw costs more than the whole lookup.
std::optional<RecordPlace> find_record(const std::string& path);

// Opens the record for reading: absent when it does not exist. A link at its name (planted
// after locate_record) is refused with ELOOP; other failures (a directory) throw as well.
std::optional<std::string> read_record(const RecordPlace& place);

// The writers' lock of a record, one per real file however its path is spelt, held until the
// guard goes. Beside the record ("<name>.lock") in a directory that is not shared. In a shared
// directory no other user may hold or redirect it, so root locks a root-owned file below
// `private_dir` (made 0700 when missing, refused when others could write it) named after the
// record's real path; a caller that is not root cannot create files there and locks beside
// the record, where its own rights end anyway. Throws std::system_error naming the lock.
FileLock lock_record(const RecordPlace& place, const std::string& private_dir);

// Removes the temporaries ".<name>.<hex>" (those of create_temp) beside the record that no
// writer holds any more: a live writer keeps its temporary locked until the rename, a killed one
// lets go. Call it holding the record's lock. Failures are ignored: the next writer tries again.
void remove_stale_temps(const RecordPlace& place);

}  // namespace velm::files
