// Top-down walks of a tree: each directory listed once, links never entered, mounts not crossed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::files {

// One directory of a walk: where it lies below the start ("" for the start itself) and its
// entries in the order the file system lists them, split into subdirectories and the rest. A
// link whose target, taken inside the root, is a directory counts as a subdirectory; it is
// listed but never entered.
struct WalkDir {
  std::string rel;
  std::vector<std::string> dirs;
  std::vector<std::string> others;
};

// Visits the directory `start` below `root` (resolved inside the root; "" is the root itself)
// and every directory below it, top-down and depth first: a directory before its
// subdirectories, which follow in the order `dirs` holds when the visitor returns (it may drop
// names to keep the walk out of them). A directory that cannot be opened or read, or that is
// another mount, adds nothing; a missing start gives no visit. The visitor returning false ends
// the walk. Two descriptors are open at a time, however deep the tree.
void walk_top_down(const std::string& root, std::string_view start,
                   const std::function<bool(WalkDir&)>& visit);

}  // namespace velm::files
