// Placement of the virtual-package tree on an ostree host: the walk, the mirror under /opt/velm
// and the rules for files of particular kinds.
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "common/package/package.h"
#include "common/text/join.h"

namespace velm {
namespace {

using files::Fd;

// "/", "opt", "velm-applications", "vpws", "vp".
constexpr std::size_t kTreeDepth = 5;

// A path of the tree, as its components below the tree root.
struct TreePath {
  // Never empty once the constructor returns, which name() and under_debian() rely on.
  std::vector<std::string> rel;  // below the tree root; the first is the top component

  // The size test runs first: it keeps std::equal from reading past the end of a short path and
  // refuses the tree root itself. /opt/velm-applications/vpws/vp/usr/bin/x gives rel = usr, bin,
  // x.
  explicit TreePath(const std::string& path) {
    const auto parts = files::components(path);
    const auto root = files::components(PathManager::vp_tree());
    if (parts.size() <= kTreeDepth || !std::equal(root.begin(), root.end(), parts.begin())) {
      throw std::invalid_argument(path + " does not lie in the virtual-package tree");
    }
    rel.assign(parts.begin() + kTreeDepth, parts.end());
  }
  std::string text() const { return files::join_components(rel); }
  const std::string& name() const { return rel.back(); }
  // Tests just the top component, and by substring: DEBIAN/control matches, usr/DEBIAN/x does not.
  bool under_debian() const { return rel.front().find("DEBIAN") != std::string::npos; }
};

}  // namespace

// Creating the directory stays outside the try because filesystem_error is a system_error and
// would be caught below. A failed open or copy is logged and returned as false; the callers in
// this file drop that result, so the walk moves on to the next file.
bool Package::place_from(const std::string& root, const std::string& rel,
                         const std::string& target) {
  const std::string dir = files::dirname(target);
  std::filesystem::create_directories(dir);  // a failure here is not the copy's: it goes on up
  try {
    Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) files::throw_errno("cannot open " + root);
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) files::throw_errno("cannot open " + dir);
    files::copy_from_root(rootfd.get(), rel, dirfd.get(), files::components(target).back());
    return true;
  } catch (const std::system_error& e) {
    log->error("复制文件" + text::join(root, rel) + "到" + target + "失败: " + e.what());
    return false;
  }
}

void Package::_ostree_dir_install(const std::string& dir_path) {
  const TreePath p(dir_path);
  if (p.under_debian()) return;
  std::filesystem::create_directories(std::string(BASE_VELM_PATH) + "/" + p.text());
}

void Package::_ostree_file_install(const std::string& file_path) {
  const TreePath p(file_path);
  if (p.under_debian()) return;
  place_from(PathManager::vp_tree(), p.text(), std::string(BASE_VELM_PATH) + "/" + p.text());
}

// Flattens the path: usr/share/pixmaps/a.png lands as a.png directly in SCALABLE_APPS_PATH under
// BASE_VELM_PATH, so equal names share one target.
void Package::_ostree_pixmaps_install(const std::string& file_path) {
  const TreePath p(file_path);
  place_from(PathManager::vp_tree(), p.text(),
             std::string(BASE_VELM_PATH) + SCALABLE_APPS_PATH + "/" + p.name());
}

void Package::_ostree_user_service_install(const std::string& file_path) {
  const TreePath p(file_path);
  place_from(PathManager::vp_tree(), p.text(), std::string(ETC_USER_SYSTEM_PATH) + "/" + p.name());
}

void Package::_ostree_udev_install(const std::string& file_path) {
  const TreePath p(file_path);
  place_from(PathManager::vp_tree(), p.text(), std::string(ETC_UDEV_PATH) + "/" + p.name());
}

// Keeps the whole relative path but roots it at the host: etc/init.d/x goes to /etc/init.d/x.
void Package::_ostree_host_path_install(const std::string& file_path) {
  std::printf("%s+++++++++++++\n", file_path.c_str());
  std::fflush(stdout);
  const TreePath p(file_path);
  if (p.under_debian()) return;
  place_from(PathManager::vp_tree(), p.text(), "/" + p.text());
}

void Package::_ostree_desktop_install(const std::string& file_path) {
  const TreePath p(file_path);
  if (p.under_debian()) return;
  const std::string dest = std::string(BASE_VELM_PATH) + "/" + p.text();
  // The copy is made beside dest, so the rename stays within one directory and swaps the finished
  // file in as one step; a reader of dest does not meet a half-written entry.
  const std::string temporary = dest + "_bak";
  place_from(PathManager::vp_tree(), p.text(), temporary);
  // The error_code overload keeps a failed rename from throwing and ending the walk.
  std::error_code ec;
  std::filesystem::rename(temporary, dest, ec);
  if (ec) log->info("移动文件时候出错");
}

// In each directory the subdirectories are made first, then every other entry goes through one
// chain where the first match wins, so the order of the tests matters.
void Package::_ostree_install(bool postinst) {
  const std::string tree = PathManager::vp_tree();
  files::walk_top_down(tree, "", [&](files::WalkDir& dir) {
    std::erase_if(dir.dirs, [](const std::string& name) { return name.starts_with('.'); });
    const std::string here = text::join(tree, dir.rel);
    for (const std::string& sub : dir.dirs) _ostree_dir_install(text::join(here, sub));
    if (dir.rel.empty()) return true;  // every file of the tree lies below a top directory
    const std::string top = files::components(dir.rel).front();
    const std::string last = files::components(dir.rel).back();
    // Looks in the directory path, not the file name, and by substring: "/systemd/user" also
    // matches a directory like /systemd/user/x.target.wants.
    const auto contains = [&](const char* part) { return here.find(part) != std::string::npos; };
    for (const std::string& name : dir.others) {
      const std::string p = text::join(here, name);
      // Tested first, so files below opt skip the later rules: opt/app/pixmaps/a.png goes to
      // /opt/app/pixmaps/a.png and to the mirror, not through the pixmaps rule.
      if (top == "opt") {
        _ostree_host_path_install(p);
        _ostree_file_install(p);
      } else if (last == "pixmaps") {
        _ostree_pixmaps_install(p);
        _ostree_file_install(p);
      } else if (name.ends_with(".rules")) {
        // Only a udev rules directory holds udev rules; polkit or audit rules are mirrored.
        if (here.ends_with("/udev/rules.d")) _ostree_udev_install(p);
        _ostree_file_install(p);
      } else if (contains(ETC_INITD_PATH) ||
                 (contains(AUTOSTART_PATH) && name.ends_with(".desktop"))) {
        _ostree_host_path_install(p);
        _ostree_file_install(p);
      } else if (contains("/systemd/user") && name.ends_with(".service")) {
        // Unlike the branches above, this one makes no mirror copy.
        _ostree_user_service_install(p);
      } else if (name.ends_with(".desktop")) {
        _ostree_desktop_install(p);
      } else if (contains(BIOMETRIC_TREE_DRIVERS)) {
        _ostree_bio_install(p);
      } else if (!name.starts_with('.')) {
        // Hidden files are dropped only when no earlier test took them; opt/app/.conf is still
        // placed.
        _ostree_file_install(p);
      }
    }
    return true;
  });
  // Comes after the walk because the copies read from the tree; with postinst set the tree stays.
  if (!postinst) _clean_vp_path();
}

}  // namespace velm
