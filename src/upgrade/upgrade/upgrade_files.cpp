// The three file lists of a migrated application: its paths in the old root, its staged images
// and desktop entries, and the host paths of the virtual-package tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "common/text/ascii.h"
#include "common/text/lines.h"
#include "upgrade/upgrade/upgrade.h"

namespace velm {
namespace {

using files::Fd;

constexpr std::array<std::string_view, 11> kImageExtensions{
    ".png", ".jpg", ".jpeg", ".gif", ".svg", ".bmp", ".tiff", ".tif", ".webp", ".xpm", ".ico"};

bool is_image(const std::string& extension) {
  for (std::string_view e : kImageExtensions) {
    if (extension == e) return true;
  }
  return false;
}

// What follows the `n`th "/" of `entry`; with fewer, what follows its last one.
std::string_view after_slash(std::string_view entry, int n) {
  std::size_t at = std::string_view::npos;
  for (int i = 0; i < n; ++i) {
    const std::size_t next = entry.find('/', at == std::string_view::npos ? 0 : at + 1);
    if (next == std::string_view::npos) {
      const std::size_t last = entry.rfind('/');
      return last == std::string_view::npos ? entry : entry.substr(last + 1);
    }
    at = next;
  }
  return entry.substr(at + 1);
}

}  // namespace

std::string upgrade_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos ||
      name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) {
    return "";
  }
  return text::lower(name.substr(dot));
}

std::string upgrade_staging_path(const std::string& name, std::string_view entry, bool ostree) {
  return "/tmp/" + name + "/" + std::string(after_slash(entry, ostree ? 3 : 2));
}

std::vector<std::string> Upgrade::_upaate_container_file_list(const std::string& name) const {
  const std::optional<std::string> list =
      read_old_root_file(std::string(DPKG_INFO) + name + ".list");
  std::vector<std::string> out;
  if (!list) return out;
  // Read as text: CR LF and a lone CR end a line as LF does.
  const std::string lines = text::to_lf(*list);
  std::size_t from = 0;
  while (from < lines.size()) {
    std::size_t end = lines.find('\n', from);
    const bool has_end = end != std::string::npos;
    if (!has_end) end = lines.size();
    const std::string_view line = std::string_view(lines).substr(from, end - from);
    from = end + 1;
    // Only the root line, in exactly that form, names no file of the package.
    if (has_end && line == "/.") continue;
    out.push_back(release_path + text::strip(line));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Upgrade::copy_tmp_resource(
    const std::string& name, const std::vector<std::string>& container_files) const {
  std::vector<std::string> tmp_desktops;
  std::vector<std::string> tmp_icons;
  const bool ostree = is_ostree();
  const std::string staging = "/tmp/" + name;
  // Whatever stood at the name (another user's tree, a link) goes; only root enters the new one.
  make_fresh_dir(staging);
  Fd stage(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stage || ::fchmod(stage.get(), 0700) != 0) files::throw_errno("cannot open " + staging);
  // Links of the old root are its own: an icon linked to /etc/shadow stages the old root's.
  Fd old_root(::open(release_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!old_root) files::throw_errno("cannot open " + release_path);

  for (const std::string& entry : container_files) {
    const std::string extension = upgrade_extension(entry);
    std::vector<std::string>* list = nullptr;
    if (is_image(extension)) {
      list = &tmp_icons;
    } else if (extension == ".desktop") {
      list = &tmp_desktops;
    } else {
      continue;
    }
    const std::string rel(after_slash(entry, ostree ? 3 : 2));
    const std::string target = upgrade_staging_path(name, entry, ostree);
    list->push_back(target);
    const auto parts = files::components(rel);
    Fd dir = files::make_dirs_in_root(stage.get(), files::dirname(rel), 0755, files::Links::kRefuse,
                                      target);
    try {
      files::copy_from_root(old_root.get(), rel, dir.get(), parts.back());
    } catch (const std::system_error&) {
      // A file the list names but the old root lacks stays a path without a file.
    }
  }
  return {tmp_desktops, tmp_icons};
}

std::vector<std::string> Upgrade::_update_list_files(const std::string& package_path) const {
  std::error_code ec;
  const std::string root = files::absolute(package_path, fs::current_path(ec).string());
  const std::string prefix = is_ostree() ? std::string(BASE_VELM_PATH) + "/" : "/";
  std::vector<std::string> out;
  files::walk_top_down(root, "", [&](files::WalkDir& dir) {
    for (const std::string& name : dir.others) {
      out.push_back(prefix + (dir.rel.empty() ? name : dir.rel + "/" + name));
    }
    return true;
  });
  return out;
}

}  // namespace velm
