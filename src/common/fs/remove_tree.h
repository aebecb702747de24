// Removal of a tree inside a directory: no link followed, no mount crossed, any depth.
#pragma once

#include <string>
#include <vector>

namespace velm::files {

struct Removal {
  enum class Kept { kMount, kBusy, kError };
  struct Left {
    std::string path;  // below the start: "<name>/a/b"
    Kept why;
    int error;  // errno of the failure (kError), else 0
  };
  std::vector<Left> left;  // what stays, in the order met (ancestors of what stays stay too)

  bool complete() const { return left.empty(); }
  // A mount or a busy entry was kept: a fallback that does not know them must not run.
  bool kept_mount() const;
};

// Removes the entry `name` of the directory dirfd and everything below it, depth first. A link
// is removed itself, never followed. A directory on another mount (another device, or a mount
// root such as a bind mount of the same file system) is left in place and not entered; so is an
// entry that the kernel calls busy (a file bind mount); their ancestors stay. Other failures are
// recorded and the walk goes on with the rest. The walk is iterative and keeps a fixed number of
// descriptors open however deep the tree, and it returns to a parent only after checking that it
// is the directory it left.
Removal remove_tree(int dirfd, const std::string& name);

}  // namespace velm::files
