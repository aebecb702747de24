// The application list: each line taken apart and its application migrated.
#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "common/deb/status.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/json/json.h"
#include "common/package/package.h"
#include "common/process/debian_name.h"
#include "common/records/install_record.h"
#include "common/text/lines.h"
#include "common/text/utf8.h"
#include "resource/resource.h"
#include "upgrade/upgrade/upgrade.h"
#include "upgrade/upgrade/upgrade_package.h"

namespace velm {
namespace {

using files::Fd;

// Returns one piece more than there are separators, and empty pieces are kept: "a;;b" at ";" gives
// "a", "", "b", and an empty text gives one empty piece. The separator must not be empty, or
// `from` would stop advancing.
std::vector<std::string> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, from)) {
    out.emplace_back(text.substr(from, at - from));
    from = at + separator.size();
  }
  out.emplace_back(text.substr(from));
  return out;
}

// Trims both ends only: ";;a;b;" without ';' becomes "a;b". A text made of nothing but `c` becomes
// "".
std::string strip_chars(std::string_view text, char c) {
  const std::size_t first = text.find_first_not_of(c);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(c) - first + 1));
}

// Version and architecture go into a file name and a control file.
bool plain_field(std::string_view field) {
  // Refuses blanks and ASCII control characters. The cast matters where char is signed: a byte
  // from 0x80 up would be negative there and fail the `<= ' '` test.
  for (const char c : field) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return false;
  }
  return true;
}

[[noreturn]] void malformed(std::string_view info, const std::string& why) {
  throw std::invalid_argument("应用列表的行无效 (" + why + "): '" + std::string(info) + "'");
}

// A host package may be replaced only when it is velm's own host package.
bool host_package_replaceable(const std::string& name) {
  // A failed query, an empty answer, or a status ending in " not-installed" or " config-files"
  // means no installed package is in the way. "install ok installed" matches none of these and
  // goes on to the field test, which wants exactly "yes".
  const deb::FieldAnswer state = deb::query_field(name, "Status");
  if (state.status != 0 || state.output.empty() || state.output.ends_with(" not-installed") ||
      state.output.ends_with(" config-files")) {
    return true;
  }
  return deb::query_field(name, Package::HOST_PACKAGE_FIELD).output == "yes";
}

// Removes the staging directory however the line ends.
class Staging {
 public:
  explicit Staging(std::string dir) : dir_(std::move(dir)) {}
  ~Staging() {
    try {
      // An exception leaving a destructor during unwinding would terminate the process, so it is
      // swallowed.
      ShellUtils::remove_dir(dir_);
    } catch (...) {
      // The error that ends the line is the one to report.
    }
  }
  // A copy would remove the same directory a second time, possibly while the first owner still
  // uses it.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

 private:
  std::string dir_;
};

}  // namespace

// Example: "foo_1.0_amd64: a.desktop b.desktop;c.desktop" gives name "foo", version "1.0", arch
// "amd64", desktops "a.desktop b.desktop" and autodesktop "c.desktop". A line that does not fit
// throws std::invalid_argument before anything has been done for it.
UpgradeLine split_upgrade_line(std::string_view info) {
  const std::vector<std::string> halves = split_at(info, ": ");
  if (halves.size() != 2) malformed(info, "需要恰好一个\": \"");
  const std::string& package = halves[0];
  const std::size_t first = package.find('_');
  // Only the first two underscores divide the text; a further one stays in the architecture.
  const std::size_t second = first == std::string::npos ? first : package.find('_', first + 1);
  if (second == std::string::npos) malformed(info, "包名_版本_架构");
  UpgradeLine line{package.substr(0, first), package.substr(first + 1, second - first - 1),
                   package.substr(second + 1), "", ""};
  if (!process::is_debian_package_name(line.name)) malformed(info, "包名");
  if (!plain_field(line.version) || !plain_field(line.arch)) malformed(info, "版本或架构");
  const std::vector<std::string> entries = split_at(text::strip(halves[1]), ";");
  // The ";" is required even when nothing follows it: "a.desktop;" yields an empty autostart list.
  // Pieces after the second are ignored.
  if (entries.size() < 2) malformed(info, "需要\";\"");
  line.desktops = entries[0];
  line.autodesktop = entries[1];
  // The record's desktop paths are deleted when the application is removed.
  for (const std::string& path : Upgrade::_update_desktops_path(line.desktops, line.autodesktop)) {
    for (const std::string& part : files::components(path)) {
      // The paths come from the same function that later fills the record, so what is checked here
      // is what gets stored.
      if (part == "..") malformed(info, "桌面文件名含\"..\"");
    }
  }
  return line;
}

// Turns the two space-separated name lists into full paths, menu entries first, then autostart
// entries. Each name loses surrounding whitespace before its ';' characters, so " a.desktop; "
// becomes "a.desktop".
std::vector<std::string> Upgrade::_update_desktops_path(const std::string& desktops,
                                                        const std::string& autodesktop) {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& list, const char* prefix) {
    for (const std::string& piece : split_at(list, " ")) {
      out.push_back(std::string(prefix) + "/" + strip_chars(text::strip(piece), ';'));
    }
  };
  add(desktops, APPLICATIONS_PATH);
  // Splitting an empty text still gives one empty piece, which would add the bare autostart
  // directory as a path.
  if (!autodesktop.empty()) add(autodesktop, AUTOSTART_PATH);
  return out;
}

// Returns nullopt only when the file does not exist; every other failure throws, so callers can
// tell an absent list from an unreadable one. The path is resolved from a descriptor of the old
// root.
std::optional<std::string> Upgrade::read_old_root_file(std::string_view rel) const {
  const std::string shown = release_path + std::string(rel);
  Fd root(::open(release_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) files::throw_errno("cannot open " + release_path);
  // O_NONBLOCK avoids hanging on a FIFO, which the S_ISREG test then rejects.
  Fd fd = files::open_in_root(root.get(), rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    files::throw_errno("cannot open " + shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) files::throw_errno("cannot read " + shown);
  if (!S_ISREG(st.st_mode)) files::throw_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, shown);
  return files::read_all(fd.get(), shown);
}

void Upgrade::read_upgrade_file() {
  log->info("处理资源文件" + upgrade_file);
  const std::optional<std::string> list = read_old_root_file(UPGRADE_CONFIG_PATH);
  if (!list) files::throw_errno(ENOENT, "cannot open " + upgrade_file);
  // The whole text is checked before the tree is removed or a line is handled, so an invalid list
  // changes nothing.
  if (!utf8::is_valid(*list)) throw std::runtime_error(upgrade_file + " is not UTF-8 text");
  // A crashed install's files would otherwise join the first package.
  remove_dir(PathManager::vp_tree());
  for (const std::string& line : text::split_newlines(*list)) {
    // Nothing here catches: a malformed line ends the run, and the lines before it stay migrated.
    _get_upgrade_package_info(text::strip(line));
  }
}

// Migrates one application: stage its images and desktop entries, edit them, copy them into the
// virtual-package tree, hand over the host package, and write the record last. An exception on the
// way therefore leaves no new record. A host package that may not be replaced is counted in
// `left_out` and does not stop the run.
void Upgrade::_get_upgrade_package_info(const std::string& info) {
  const UpgradeLine line = split_upgrade_line(info);
  const std::string& name = line.name;
  if (!host_package_replaceable(name)) {
    log->error("宿主机已安装非velm生成的软件包" + name + ", 不迁移");
    ++left_out;
    return;
  }
  const std::vector<std::string> desktop_files =
      _update_desktops_path(line.desktops, line.autodesktop);
  const std::vector<std::string> container_files = _upaate_container_file_list(name);

  const std::string staging = "/tmp/" + name;
  // Declared before the copying starts, so a half-filled staging directory is removed too when
  // copy_tmp_resource throws.
  const Staging staged(staging);
  const auto [tmp_desktop, tmp_icon] = copy_tmp_resource(name, container_files);
  // Works on the staged desktop entries, so it has to run before the loop below copies those
  // paths.
  resource::Resource(*log).edit_vp_desktop_file(
      name, resource::Paths(tmp_desktop.begin(), tmp_desktop.end()));
  UpgradePackage package(name, line.version, line.arch, *log);
  for (const auto* list : {&tmp_desktop, &tmp_icon}) {
    for (const std::string& path : *list) velm_vp_cp(path, is_ostree(), false, 3, log);
  }
  // Listed before the package is handed over, because UpgradePackage::install removes the tree and
  // a later walk would find nothing to record.
  const std::vector<std::string> files = _update_list_files(PathManager::vp_tree());
  resource::VpManager(package, resource::Paths(files.begin(), files.end()));

  records::InstallRecord record;
  record.version = line.version;
  record.upgrade = true;
  record.base_env = release;
  record.path = release_path;
  record.file = records::stored_paths(files);
  record.container_file = records::stored_paths(container_files);
  record.desktop_files = records::stored_paths(desktop_files);
  set_config_json(INSTALL_JSON, name, records::upgrade_record(record), log);
  // An error here reaches the caller, unlike one in ~Staging, which runs again afterwards.
  remove_dir(staging);
  log->info("删除/tmp/" + name + " 完成");
}

}  // namespace velm
