// Copies of files and trees read through descriptors: content, permission bits, times and
// extended attributes; links met inside a tree followed inside its root.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace velm::files {

// Copies the content of the regular file src (described by `st`) to the regular file dst,
// then st's permission bits, access and modification times, and src's extended attributes where
// dst's file system takes them. Throws std::system_error naming `what`.
void copy_file_contents(int src, const struct stat& st, int dst, const std::string& what);

// Where a tree is read from: the directory `rel` below the root directory `rootfd`. A link met
// inside the tree is followed, resolved below that root as in_root's Links::kInRoot resolves it
// (for the host, the root is "/").
struct TreeSource {
  int rootfd;
  std::string rel;
  std::string shown;  // how the tree is named in failures
};

// Copies the tree of the open directory `src` (the one `source` names) into `name` of dst_dir,
// which must not exist yet: every directory is made anew and gets its source's permission bits
// and times once it is filled; every regular file is copied as copy_file_contents copies it;
// links are followed. A link that leads back to a directory on its own way down, an entry that
// is no regular file, directory or link, and every other failure are recorded, one text each,
// and the walk goes on with the rest; the failures are returned in the order met.
std::vector<std::string> copy_tree(int src, const TreeSource& source, int dst_dir,
                                   const std::string& name, const std::string& shown_target);

}  // namespace velm::files
