// The post-install fix-ups of one package, after its record is written: what the resource export
// does not cover, in a fixed order of steps.
#include "install/install/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/container/chroot.h"
#include "common/fs/atomic_file.h"
#include "common/fs/copy_tree.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/mount_point.h"
#include "common/fs/path_text.h"
#include "common/json/json.h"
#include "common/package/dkms_package.h"
#include "common/package/driver_package.h"
#include "common/process/shell_quote.h"
#include "common/records/install_record.h"
#include "common/text/ascii.h"
#include "common/text/lines.h"
#include "common/text/os_error.h"
#include "common/text/printed.h"
#include "common/text/utf8.h"
#include "common/utils/config_manager.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"
#include "common/utils/shell_utils.h"
#include "resource/resource.h"

namespace velm {
namespace {

using files::Fd;
using Layout = ConfigManager::JsonLayout;

std::string merged_root(const InstallState& self) {
  return std::string(PathManager::PACKAGE_SAVE_PATH) + self.base_env + "/merge";
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string missing_record(const std::string& key) {
  return fmt::format("install.json 中没有{}的记录, 不更新", key);
}

// The texts of a record's list member; JsonTypeError for anything else.
std::vector<std::string> texts_of(const Json& list, const std::string& what) {
  if (!list.is_array()) throw JsonTypeError(what + " must be a list of texts");
  std::vector<std::string> out;
  for (const Json& item : list) {
    if (!item.is_string()) throw JsonTypeError(what + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Changes the record `key` of install.json under the lock; a missing record is logged and
// left missing.
void update_record(Logger& log, const std::string& key, const std::function<Json(Json)>& change) {
  bool missing = false;
  ConfigManager::update_config_json(
      PathManager::INSTALL_JSON,
      [&](Json old) {
        if (old.is_null()) {
          missing = true;
          return old;
        }
        if (!old.is_object()) throw JsonTypeError("install record " + key + " must be an object");
        return change(std::move(old));
      },
      &log, Layout::kIndented, key);
  if (missing) log.error(missing_record(key));
}

// --- the initramfs and the SANE network entry ---

void refresh_initramfs(InstallState& self, const Package& d) {
  if (!contains(text::lower(d.container_name), "dkms")) return;
  self.log->info("============ DKMS 调用宿主机 ============");
  ShellUtils::run_command("update-initramfs -u");
}

// net.conf of the environment, read and appended inside its merged root: a link there names the
// environment's file, never the host's.
void ensure_sane_localhost(InstallState& self) {
  Logger& log = *self.log;
  log.info("============ SANE-localhost检测 ============");
  const std::string shown =
      fmt::format("{}/{}/merge/etc/sane.d/net.conf", PathManager::PACKAGE_SAVE_PATH, self.base_env);
  const std::string root = merged_root(self);
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd fd;
  if (rootfd) {
    fd = files::open_in_root(rootfd.get(), "etc/sane.d/net.conf",
                             O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY, files::Links::kInRoot);
  }
  if (!fd) {
    const int err = rootfd ? errno : ENOENT;
    if (err != ENOENT && err != ENOTDIR) files::throw_errno(err, shown);
    log.info("net.conf 未找到");
    log.info(shown);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) files::throw_errno(shown);
  if (!S_ISREG(st.st_mode)) files::throw_errno(EINVAL, shown + " is no regular file");
  log.info("net.conf 存在");
  for (const std::string& line : text::split_newlines(files::read_all(fd.get(), shown))) {
    if (text::strip(line) == "localhost") {
      log.info("localhost 已存在，跳过此项");
      return;
    }
  }
  files::write_all(fd.get(), "localhost\n", shown);
  log.info("localhost 写入成功");
}

// --- printer and scanner drivers ---

// Made once, exclusively: whatever stands at the name (a link too) is left as it is.
void write_launcher(const std::string& driver_env) {
  std::filesystem::create_directories(Install::VODO_CONF_DIR);
  const std::string path = std::string(Install::VODO_CONF_DIR) + "/vodo-app-" + driver_env;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) {
    if (errno == EEXIST) return;
    files::throw_errno(path);
  }
  files::write_all(fd.get(),
                   "#!/bin/bash\n/usr/bin/velm run " + driver_env + " /usr/bin/vodo-app \"$@\"\n",
                   path);
  if (::fchmod(fd.get(), 0755) != 0) files::throw_errno(path);
}

void export_driver(InstallState& self, Package& d) {
  if (!contains(d.container_name, DriverPackage::CONTAINER_NAME) || !HostMessage::is_ostree()) {
    return;
  }
  Logger& log = *self.log;
  const auto [exported, mime_added] = d.cups_post_install(merged_root(self), d.package_name());
  update_record(log, d.package_name(), [&](Json record) {
    std::vector<std::string> files =
        record.contains("file") ? texts_of(record["file"], "\"file\"") : std::vector<std::string>{};
    const std::vector<std::string> added = records::stored_paths(exported);
    files.insert(files.end(), added.begin(), added.end());
    Json distinct = Json::array();
    std::set<std::string> seen;
    for (const auto& f : files) {
      if (seen.insert(f).second) distinct.push_back(f);
    }
    record["file"] = std::move(distinct);
    return record;
  });
  if (mime_added) ShellUtils::run_command("systemctl restart cups.service");
  if (self.base_env == "e7u1") write_launcher(std::string(records::E7U1_DRIVER));
  if (self.base_env == "shadow") {
    ConfigManager::update_config_json(
        PathManager::INSTALL_JSON,
        [](Json) {
          return records::shadow_driver_record(std::string(PathManager::PACKAGE_SAVE_PATH) +
                                               "shadow");
        },
        &log, Layout::kIndented, std::string(records::SHADOW_DRIVER));
    write_launcher(std::string(records::SHADOW_DRIVER));
  }
}

// --- DKMS modules ---

void track_dkms_modules(InstallState& self, const std::string& unpack_path, Package& d) {
  if (!contains(d.container_name, DkmsPackage::CONTAINER_NAME) || !HostMessage::is_ostree()) {
    return;
  }
  Logger& log = *self.log;
  log.info("============ dkmsContainer ============");
  const std::string container_key(records::DKMS_CONTAINER);
  std::vector<std::string> previous;
  const Json before = records::find(container_key);
  if (!before.is_null()) {
    if (!before.is_object()) throw JsonTypeError("install record dkmsContainer must be an object");
    if (before.contains("kos")) previous = texts_of(before["kos"], "\"kos\" of dkmsContainer");
  }

  const std::string line = self.container->exec(merged_root(self), "dkms status");
  const auto [status, output] = ShellUtils::run_command_status_output(line);
  const bool listed = status == 0;
  std::vector<std::string> current;
  if (listed) {
    current = records::stored_paths(text::split_newlines(output));
  } else {
    log.info("获取的dkms列表失败");
  }
  std::cout << "pre_ko_list=" << text::printed(previous) << "\n"
            << "now_ko_list=" << text::printed(current) << std::endl;

  std::vector<std::string> added;
  for (const auto& l : current) {
    if (std::find(previous.begin(), previous.end(), l) == previous.end()) added.push_back(l);
  }
  // A status that could not be read says nothing about the modules: the record keeps the
  // environment's last known list, so the next DKMS install does not claim them all.
  if (listed) {
    ConfigManager::update_config_json(
        PathManager::INSTALL_JSON,
        [&](Json old) {
          if (old.is_null()) log.error("install.json 中没有dkmsContainer的记录, 以默认值重建");
          return records::rebuilt_dkms_container_record(old, current);
        },
        &log, Layout::kIndented, container_key);
  }
  update_record(log, d.package_name(), [&](Json old) {
    Json record = records::rebuilt_package_record(old);
    record["package_size"] = self.package_size;
    record["kos"] = Json::array();
    for (const auto& k : added) record["kos"].push_back(k);
    return record;
  });
  Install::copy_config_for_dkms(self, unpack_path, d);
}

// --- chroot mode ---

// The shares first, then whatever is still mounted below a directory of the merged root,
// deepest first. A link is never followed: one to /home would unmount the host's.
void release_chroot_mounts(InstallState& self, Package& d) {
  if (!self.chroot) return;
  Logger& log = *self.log;
  const std::string root = merged_root(self);
  auto* chroot = dynamic_cast<Chroot*>(self.container);
  if (!chroot) throw std::logic_error("chroot mode runs without the chroot back-end");
  chroot->build_config_json(root, "pwd");
  chroot->umount_share_dirs(d.container_name);

  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) files::throw_errno(root);
  std::vector<std::string> names;
  if (!files::read_dir_names(rootfd.get(), names)) files::throw_errno("cannot list " + root);
  const std::vector<std::string> table = files::mount_points();
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(rootfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string path = root + "/" + name;
    std::vector<std::string> below;
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
      if (*it == path || it->starts_with(path + "/")) below.push_back(*it);
    }
    std::stable_sort(below.begin(), below.end(), [](const std::string& a, const std::string& b) {
      return files::components(a).size() > files::components(b).size();
    });
    for (const std::string& point : below) {
      const auto result = ShellUtils::run_command_status_output("umount -l --no-canonicalize " +
                                                                process::shell_quote(point));
      log.info("卸载挂载点" + point + "结果: " + text::printed(result));
    }
  }
}

// --- the record's kernel objects ---

// The package's record as it stands now, the kernel objects of a DKMS package on an ostree host
// added to its "file" and to list_files. Null when the package has no record.
Json record_with_kernel_objects(InstallState& self, const std::string& unpack_path, Package& d) {
  Json record = records::find(d.package_name());
  if (record.is_null()) {
    self.log->error(missing_record(d.package_name()));
  } else if (!record.is_object()) {
    throw JsonTypeError("install record " + d.package_name() + " must be an object");
  }
  if (!contains(d.container_name, DkmsPackage::CONTAINER_NAME) || !HostMessage::is_ostree()) {
    return record;
  }
  resource::Ko ko(d, unpack_path);
  ko.find_ko();
  const bool listed = record.is_object() && record.contains("file");
  if (listed && !record["file"].is_array()) throw JsonTypeError("\"file\" must be a list of texts");
  for (const std::string& path : ko.ko_list) {
    if (listed) record["file"].push_back(utf8::fsdecode(path));
    self.list_files.push_back(path);
  }
  return record;
}

// --- five outside applications ---

// The loopback address that the insight client's helper opens.
constexpr const char* INSIGHT_CLIENT_ADDRESS = "http://127.0.0.1:6090/index";

struct AppFixUp {
  std::string_view package;
  std::vector<std::string> host_commands;  // in this order
  std::string inside;                      // shell text run inside the environment, or ""
  std::string succeeded;
  std::string failed;
};

const std::vector<AppFixUp>& app_fix_ups() {
  // "$LD_LIBRARY_PATH" is escaped: the script expands it when it runs.
  static const std::string run_script =
      "#!/bin/bash\n"
      "\n"
      "export LD_LIBRARY_PATH=/opt/apps/com.jy.gpywebsocketserver/files/bin:\\$LD_LIBRARY_PATH\n"
      "export QT_PLUGIN_PATH=/opt/apps/com.jy.gpywebsocketserver/files/bin/plugins\n"
      "cd /opt/apps/com.jy.gpywebsocketserver/files/bin/\n"
      "./gpywebSocketServer &\n"
      "./jywebsocketstart &";
  static const std::vector<AppFixUp> table = {
      {"reader-middleware-ecp-cmcc",
       {"systemctl restart pcscd.service", "systemctl enable pcscd.service"},
       "",
       "",
       ""},
      {"veve",
       {"velm run veve '/opt/APPS/VAVIRoridIdizUvivOvev/bin/dvc-watermark.sh'"},
       "",
       "",
       ""},
      {"insight-client",
       {},
       std::string("bash -c 'mkdir -p /opt/zyjmonitor/yqt/client/client-helper && echo "
                   "\"xdg-open \\\"") +
           INSIGHT_CLIENT_ADDRESS +
           "\\\"\" > /opt/zyjmonitor/yqt/client/client-helper/helper.conf' ",
       "insight-client 创建目录和文件成功",
       "insight-client 创建目录和文件失败"},
      {"com.jy.gpywebsocketserver",
       {},
       "bash -c \"echo '" + run_script +
           "' > /opt/apps/com.jy.gpywebsocketserver/files/gpywebSocketServer-run.sh\"",
       "com.jy.gpywebsocketserver 脚本写入成功",
       "com.jy.gpywebsocketserver 脚本写入失败"},
      {"firewall-applet",
       {"systemctl enable firewalld.service", "systemctl restart firewalld.service"},
       "",
       "",
       ""},
  };
  return table;
}

void fix_up_named_application(InstallState& self, const Package& d) {
  const std::string name = d.package_name();
  for (const AppFixUp& row : app_fix_ups()) {
    if (row.package != name) continue;
    for (const auto& c : row.host_commands) ShellUtils::run_command(c);
    if (!row.inside.empty()) {
      const std::string line = self.container->exec(merged_root(self), row.inside);
      const int status = ShellUtils::run_command_status_output(line).first;
      self.log->info(status == 0 ? row.succeeded : row.failed);
    }
    return;
  }
}

// --- the user's desktop ---

// A fresh copy of `source` put over `name` in the desktop directory: written to a new file
// there, given its mode and owner through its descriptor, then renamed over the user's file, so
// that nothing the user links in its place is ever changed.
void replace_desktop_copy(int dirfd, const std::string& desktop, const std::string& source,
                          const std::string& name, uid_t uid) {
  Fd src(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!src) files::throw_errno(source);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) files::throw_errno(source);
  if (!S_ISREG(st.st_mode)) files::throw_errno(EINVAL, source + " is no regular file");
  const std::string shown = desktop + name;
  std::string tmp;
  Fd out = files::create_temp(dirfd, name, 0600, tmp, shown);
  try {
    files::copy_file_contents(src.get(), st, out.get(), shown);
    if (::fchmod(out.get(), 0755) != 0) files::throw_errno(shown);
    // The group is the user's id too, not the user's primary group.
    if (::fchown(out.get(), uid, uid) != 0) files::throw_errno(shown);
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) files::throw_errno(shown);
  } catch (...) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw;
  }
}

void refresh_desktop_copies(InstallState& self) {
  Logger& log = *self.log;
  const auto user = HostMessage::get_user_by_login1();
  if (!user || user->second.empty()) {
    log.error("未获取到当前用户, 桌面文件覆盖问题不处理");
    return;
  }
  const auto& [uid, user_name] = *user;
  const std::string desktop = "/home/" + user_name + "/桌面/";
  log.info("用户桌面路径：" + desktop);
  // Opened by its name without the final "/": that one would make the kernel follow a link.
  const std::string dir = desktop.substr(0, desktop.size() - 1);
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) {
    // No desktop directory: nothing to refresh. One that is a link is not followed.
    if (errno != ENOENT) log.error(text::os_error(errno, desktop));
    return;
  }
  std::vector<std::string> names;
  if (!files::read_dir_names(dirfd.get(), names)) files::throw_errno("cannot list " + desktop);
  std::set<std::string> on_desktop;
  for (const auto& n : names) {
    if (n.ends_with(".desktop")) on_desktop.insert(n);
  }
  for (const std::string& entry : self.desktop_list) {
    const std::string name = entry.substr(entry.rfind('/') + 1);
    if (!on_desktop.contains(name)) continue;
    struct stat st {};
    if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    try {
      replace_desktop_copy(dirfd.get(), desktop, entry, name, uid);
    } catch (const std::exception& e) {
      log.error(fmt::format("用户桌面文件：{} 拷贝失败: {}", name, e.what()));
      continue;
    }
    log.info("用户桌面文件：" + name + " 拷贝成功");
  }
}

}  // namespace

void Install::postinstall(InstallState& self, const std::string& unpack_path, Package& d,
                          const std::string& /*package_path*/) {
  Logger& log = *self.log;
  log.info("============ postinstall脚本执行 ============");
  refresh_initramfs(self, d);
  ensure_sane_localhost(self);
  export_driver(self, d);
  track_dkms_modules(self, unpack_path, d);
  release_chroot_mounts(self, d);
  const Json record = record_with_kernel_objects(self, unpack_path, d);
  fix_up_named_application(self, d);
  if (!record.is_null()) {
    ConfigManager::update_config_json(
        PathManager::INSTALL_JSON, [&](Json) { return record; }, &log, Layout::kIndented,
        d.package_name());
  }
  if (!self.chroot) refresh_desktop_copies(self);
  ShellUtils::remove_dir(unpack_path);
}

}  // namespace velm
