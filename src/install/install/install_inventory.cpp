/*
 * Records the unpack tree's files under both the environment's upper and merge directories,
 * leaving out ".bak" names and desktop entries of other packages; it needs depends_desktop_list
 * filled beforehand and the tree still in place, which postinstall removes.
 */
#include <string>
#include <unordered_set>

#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "install/install/install.h"

namespace velm {
namespace {

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Install::update_container_list_files(InstallState& self, const std::string& unpack_path,
                                          const std::string& package_path) {
  // A package_path of "/x/shadow/merge" gives "/x/shadow/upper/" and "/x/shadow/merge/".
  const std::string env_root = files::dirname(files::tidy(package_path));
  const std::string upper = env_root + "/upper/";
  const std::string merge = env_root + "/merge/";
  // Names of the desktop entries that other packages own: the file of that name is theirs.
  std::unordered_set<std::string_view> theirs;
  for (const auto& [owner, entries] : self.depends_desktop_list) {
    // The set holds views into these strings, so depends_desktop_list must not change until the
    // walk ends.
    for (const std::string& path : entries.files) theirs.insert(last_component(path));
  }
  files::walk_top_down(unpack_path, "", [&](files::WalkDir& dir) {
    for (const std::string& name : dir.others) {
      const std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      // Ownership is matched by base name alone, so a file of that name in any directory is
      // skipped.
      if (rel.ends_with(".bak") || theirs.contains(name)) continue;
      self.container_list_files.push_back(upper + rel);
      self.container_list_files.push_back(merge + rel);
    }
    return true;
  });
}

}  // namespace velm
