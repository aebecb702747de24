// The migration's host-side package: built with dpkg-deb, installed with dpkg, or placed below
// /opt/velm on ostree hosts.
#include "upgrade/upgrade/upgrade_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "common/process/shell_quote.h"
#include "common/text/join.h"

namespace velm {
namespace {

using files::Fd;

// The path below the tree, or "" for a path outside it.
std::string tree_rel(const std::string& path) {
  return files::relative_to(PathManager::vp_tree(), files::tidy(path)).value_or("");
}

// `rel` must not be empty, since front() needs a component; both callers test that first. Only the
// top name is examined, by substring: "DEBIAN/control" matches, "usr/DEBIAN/x" does not.
bool under_debian(const std::string& rel) {
  return files::components(rel).front().find("DEBIAN") != std::string::npos;
}

std::string target_of(const std::string& rel) {
  return std::string(PathManager::BASE_VELM_PATH) + "/" + rel;
}

}  // namespace

// Only the logger's address is kept, so the Logger must outlive the package.
UpgradePackage::UpgradePackage(std::string name, std::string version, std::string arch,
                               Logger& log_)
    : package_name(std::move(name)),
      package_version(std::move(version)),
      package_arch(std::move(arch)),
      log(&log_) {}

void UpgradePackage::_clean_vp_path() {
  log->info("清理vp目录下所有文件");
  remove_dir(PathManager::vp_tree());
}

void UpgradePackage::_ostree_dir_install(const std::string& dir_path) {
  const std::string rel = tree_rel(dir_path);
  // An empty `rel` is refused before under_debian, which relies on at least one component.
  if (rel.empty()) throw std::invalid_argument(dir_path + " does not lie in the tree");
  if (under_debian(rel)) return;
  std::filesystem::create_directories(target_of(rel));
}

bool UpgradePackage::_ostree_file_install(const std::string& file_path) {
  const std::string rel = tree_rel(file_path);
  if (rel.empty()) throw std::invalid_argument(file_path + " does not lie in the tree");
  // Packaging metadata is left out on purpose, so skipping it counts as success and does not spoil
  // the overall result.
  if (under_debian(rel)) return true;
  const std::string target = target_of(rel);
  log->info("copy file " + file_path + " to " + target);
  const std::string dir = files::dirname(target);
  // It stands outside the try because filesystem_error is a system_error: inside, it would be
  // caught and reduced to `false`.
  std::filesystem::create_directories(dir);  // a failure here ends the placement
  try {
    Fd tree(::open(PathManager::vp_tree().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!tree) files::throw_errno("cannot open " + PathManager::vp_tree());
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) files::throw_errno("cannot open " + dir);
    // The source is named relative to the open tree and the target relative to its open directory;
    // only the last component of `rel` names the new file.
    files::copy_from_root(tree.get(), rel, dirfd.get(), files::components(rel).back());
    return true;
  } catch (const std::system_error& e) {
    log->error("copy file " + file_path + " to " + target + " failed: " + e.what());
    return false;
  }
}

bool UpgradePackage::_ostree_install() {
  const std::string tree = PathManager::vp_tree();
  bool placed_all = true;
  files::walk_top_down(tree, "", [&](files::WalkDir& dir) {
    // Names are erased from the walker's own list before it descends, so hidden directories are
    // neither created nor entered.
    std::erase_if(dir.dirs, [](const std::string& name) { return name.starts_with('.'); });
    const std::string here = text::join(tree, dir.rel);
    // Directories are made explicitly, so that empty ones are mirrored as well.
    for (const std::string& sub : dir.dirs) _ostree_dir_install(text::join(here, sub));
    for (const std::string& name : dir.others) {
      // The copy stands left of `&&`, so it is still attempted after an earlier failure; the other
      // order would skip all the remaining files.
      if (!name.starts_with('.'))
        placed_all = _ostree_file_install(text::join(here, name)) && placed_all;
    }
    return true;
  });
  // Reached after failed copies too, but not when a directory could not be made, as that exception
  // leaves the walk.
  _clean_vp_path();
  return placed_all;
}

// On ostree hosts the tree is placed directly and vp_package is not consulted. Elsewhere pack()
// must have succeeded first, because dpkg is given the archive it left.
bool UpgradePackage::install() {
  if (is_ostree()) return _ostree_install();
  if (!vp_package) throw std::logic_error("no host-side package was built for " + package_name);
  // The command passes through a shell, so the archive path is quoted.
  const auto [status, output] =
      run_command_status_output("dpkg -i --force-overwrite " + process::shell_quote(*vp_package));
  if (status != 0) log->error("安装" + *vp_package + "失败: " + output);
  _clean_vp_path();
  // Installed (or to be built anew by the next run): the archive is never read again.
  if (::unlink(vp_package->c_str()) == 0) log->info("删除宿主包文件 " + *vp_package);
  return status == 0;
}

// The archive goes beside the tree, not into it: "demo", "1.0" and "amd64" give
// "demo_1.0-velm_amd64.deb" in the tree's parent directory.
bool UpgradePackage::pack() {
  const std::string tree = PathManager::vp_tree();
  const std::string archive = files::dirname(tree) + "/" + package_name + "_" + package_version +
                              "-velm_" + package_arch + ".deb";
  // The fields become one file name in the archive directory.
  const auto slash = [](const std::string& s) { return s.find('/') != std::string::npos; };
  // A "/" in a field would move the archive to another directory, so dpkg-deb is not started at
  // all.
  if (!slash(package_name) && !slash(package_version) && !slash(package_arch)) {
    const auto [status, output] = run_command_status_output(
        "dpkg-deb --build " + process::shell_quote(tree) + " " + process::shell_quote(archive));
    if (status == 0) {
      // Set only after dpkg-deb returned 0; off ostree, install() throws while it is empty.
      vp_package = archive;
      log->info("生成deb包 " + archive + "成功");
      return true;
    }
    log->error("生成deb包 " + archive + "失败");
    if (!output.empty()) log->error(output);
    return false;
  }
  log->error("生成deb包 " + archive + "失败");
  return false;
}

}  // namespace velm
