/*
 * Works out the cgroup layout from the file systems mounted at and below the cgroup root. Data
 * runs one way: probe collects Facts, decide picks a Layout from them without touching the system,
 * and describe words the result. The type lookup is passed in as a function, while directory
 * entries and the controller list are read from disk. enter_private_namespace stands apart, as it
 * changes the mounts the calling process sees.
 */
#include "common/cgroup/cgroup_layout.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velm::cgroups {
namespace {

std::optional<long> statfs_type(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long>(st.f_type);
}

// Splits on any whitespace and joins with one blank. A file that cannot be opened gives an empty
// string, the same as one that lists no controllers.
std::string folded_words(const std::string& path) {
  std::ifstream in(path);
  std::string out;
  for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Takes the cause from errno, so it has to be called straight after the failed system call.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Facts probe(const std::string& root, const FsTypeOf& type_of) {
  Facts facts;
  const auto root_type = type_of(root);
  if (!root_type) return facts;
  facts.root_is_cgroup2 = *root_type == kCgroup2Magic;
  facts.root_is_tmpfs = *root_type == kTmpfsMagic;
  if (!facts.root_is_tmpfs) return facts;

  const std::string unified = root + "/unified";
  facts.unified_is_cgroup2 = type_of(unified) == kCgroup2Magic;
  if (facts.unified_is_cgroup2)
    facts.unified_controllers = folded_words(unified + "/cgroup.controllers");

  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "unified") continue;
      if (type_of(root + "/" + name) == kCgroupMagic) {
        facts.has_v1_hierarchy = true;
        break;
      }
    }
    ::closedir(dir);
  }
  return facts;
}

Facts probe() { return probe(kRoot, statfs_type); }

Layout decide(const Facts& facts) {
  if (facts.root_is_cgroup2) return Layout::kUnified;
  // With a tmpfs root, one v1 mount and a cgroup2 at unified listing "cpu memory", this test and
  // the next both pass over and the last line gives kHybridWithControllers.
  if (!facts.root_is_tmpfs || !facts.has_v1_hierarchy) return Layout::kNone;
  if (!facts.unified_is_cgroup2) return Layout::kLegacy;
  return facts.unified_controllers.empty() ? Layout::kHybrid : Layout::kHybridWithControllers;
}

std::string describe(Layout layout, const Facts& facts) {
  switch (layout) {
    case Layout::kUnified:
      return "unified cgroup v2";
    case Layout::kLegacy:
      return "legacy cgroup v1";
    case Layout::kHybrid:
      return "hybrid cgroups (v1 controllers, an empty cgroup v2 at unified)";
    case Layout::kHybridWithControllers:
      return "hybrid cgroups with controllers on cgroup v2 (" + facts.unified_controllers + ")";
    case Layout::kNone:
      break;
  }
  if (facts.root_is_tmpfs) return std::string("no cgroup hierarchy mounted below ") + kRoot;
  return std::string("no cgroup file system at ") + kRoot;
}

void enter_private_namespace(const std::string& root) {
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  // The new namespace starts with the propagation of the old one. Without this step the detach
  // below could spread to the host's mounts, so it has to come first.
  if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
    fail("mount --make-rslave /");
  const std::string unified = root + "/unified";
  // EINVAL (not a mount point) and ENOENT (no such path) mean there is nothing to detach, so both
  // count as success.
  if (::umount2(unified.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
    fail("umount " + unified);
  }
}

}  // namespace velm::cgroups
