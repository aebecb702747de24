// The host-side package: marking and building it from the virtual-package tree, installing it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/package/package.h"
#include "common/process/run.h"
#include "common/text/ascii.h"

namespace velm {
namespace {

using files::Fd;

// The control text with our field set to "yes" as its last field: any line of that field (and
// its continuation lines) goes, and so do trailing empty lines.
std::string with_host_field(const std::string& control) {
  const std::string field = text::lower(Package::HOST_PACKAGE_FIELD) + ":";
  std::string out;
  bool skipping = false;
  std::size_t from = 0;
  while (from < control.size()) {
    std::size_t end = control.find('\n', from);
    if (end == std::string::npos) end = control.size();
    const std::string line = control.substr(from, end - from);
    from = end + 1;
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (skipping && continuation) continue;
    skipping = text::lower(line.substr(0, field.size())) == field;
    if (!skipping) out += line + "\n";
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  if (!out.empty() && text::trim(out).empty()) out.clear();
  return out + Package::HOST_PACKAGE_FIELD + ": yes\n";
}

// Sets our field in the tree's DEBIAN/control, a link at either name never followed. Throws
// when the file cannot be read or written.
void mark_host_package(const std::string& tree) {
  const std::string control = tree + "/DEBIAN/control";
  Fd treefd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!treefd) files::throw_errno("cannot open " + tree);
  Fd debian(::openat(treefd.get(), "DEBIAN", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!debian) files::throw_errno("cannot open " + tree + "/DEBIAN");
  Fd file(::openat(debian.get(), "control", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) files::throw_errno("cannot open " + control);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    files::throw_errno(EINVAL, control + " is not a regular file");
  }
  const std::string text = files::read_all(file.get(), control);
  const std::string marked = with_host_field(text);
  if (marked != text) files::replace_file(debian.get(), "control", marked, &st, false, control);
}

}  // namespace

bool Package::pack() {
  if (is_ostree()) return true;
  const std::string tree = PathManager::vp_tree();
  const std::string archive = files::dirname(tree) + "/" + package_name() + "_" +
                              package_version() + "-velm_" + package_arch() + ".deb";
  try {
    mark_host_package(tree);
  } catch (const std::exception& e) {
    log->error(std::string("标记velm宿主包失败: ") + e.what());
    log->error("生成deb包 " + archive + "失败");
    return false;
  }
  if (process::run({"dpkg-deb", "--build", tree, archive}).status != 0) {
    log->error("生成deb包 " + archive + "失败");
    return false;
  }
  vp_package = archive;
  log->info("生成deb包 " + archive + "成功");
  return true;
}

bool Package::install(bool postinst) {
  if (is_ostree()) {
    _ostree_install(postinst);
    return true;
  }
  if (!vp_package) {
    log->error("没有生成的deb包, 不安装");
    _clean_vp_path();
    return false;
  }
  const process::RunResult result = process::run({"dpkg", "-i", "--force-overwrite", *vp_package});
  if (result.status != 0) log->error("安装" + *vp_package + "失败: " + result.output);
  _clean_vp_path();
  // A failed dpkg run is repaired by installing again, which builds the archive anew.
  remove_host_archives(package_name(), *log);
  return result.status == 0;
}

void Package::remove_host_archives(const std::string& name, Logger& log) {
  if (name.empty()) return;
  const std::string workspace = files::dirname(vp_tree());
  Fd dir(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;  // never made: nothing was left
  std::vector<std::string> names;
  if (!files::read_dir_names(dir.get(), names)) {
    log.error("无法列出 " + workspace + ": " + std::strerror(errno));
    return;
  }
  // Package names hold no "_": the prefix names this package and no other.
  const std::string prefix = name + "_";
  for (const std::string& entry : names) {
    if (!entry.starts_with(prefix) || !entry.ends_with(".deb") ||
        entry.find("-velm_", prefix.size()) == std::string::npos) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir.get(), entry.c_str(), 0) == 0) {
      log.info("删除宿主包文件 " + workspace + "/" + entry);
    } else if (errno != ENOENT) {
      log.error("删除宿主包文件 " + workspace + "/" + entry + " 失败: " + std::strerror(errno));
    }
  }
}

void Package::_clean_vp_path() {
  log->info("清理vp目录下所有文件");
  remove_dir(PathManager::vp_tree());
}

}  // namespace velm
