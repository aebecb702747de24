// Removal of an installed application's host side.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/deb/status.h"
#include "common/json/json.h"
#include "common/package/package.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"
#include "common/records/install_record.h"
#include "common/text/utf8.h"

namespace velm {
namespace {

// Every path that the records other than `name` list in their "file" members.
std::set<std::string> files_of_other_records(const Json& records, const std::string& name) {
  // Entries of an unexpected shape are skipped rather than reported. Paths go through fsencode, as
  // in remove_host_files, so that the two sides compare byte for byte.
  std::set<std::string> paths;
  if (!records.is_object()) return paths;
  for (const auto& [key, record] : records.items()) {
    if (key == name || !record.is_object() || !record.contains("file")) continue;
    const Json& list = record["file"];
    if (!list.is_array()) continue;
    for (const Json& path : list) {
      if (path.is_string()) paths.insert(utf8::fsencode(path.get<std::string>()));
    }
  }
  return paths;
}

}  // namespace

// Deletes nothing: it only logs that the directory is kept. The driver and upgrade flags win over
// the dkms flag, and with none set it does nothing.
void Package::clean_package(const std::string& path, const Json& is_driver_flag,
                            const Json& is_upgrade_flag, const Json& is_dkms_flag) {
  if (json_truthy(is_driver_flag) || json_truthy(is_upgrade_flag)) {
    log->info("当前卸载驱动包 不删除" + path + "目录");
  } else if (json_truthy(is_dkms_flag)) {
    log->info("当前卸载dkms包 不删除" + path + "目录");
  }
}

bool Package::remove_package(const std::string& name) {
  return is_ostree() ? remove_host_files(name) : purge_host_package(name);
}

// Returns false when there is no usable record or when a file that may still exist could not be
// removed. Entries skipped as shared, relative, non-text or directories do not change the result.
bool Package::remove_host_files(const std::string& name) {
  Json recorded;
  try {
    // If this throws, recorded stays null, so the missing-record check below returns before
    // anything is deleted.
    recorded = records::all();
  } catch (const ConfigFileError& e) {
    log->error(std::string(e.what()));
  }
  const Json record =
      recorded.is_object() && recorded.contains(name) ? recorded[name] : Json(nullptr);
  if (record.is_null()) {
    log->error("没有" + name + "的安装记录, 不删除文件");
    return false;
  }
  // A record without "file" counts as an empty list: nothing is removed and the result is true.
  const Json list = record.is_object() && record.contains("file") ? record["file"] : Json::array();
  if (!list.is_array()) {
    log->error(name + "的安装记录中file不是列表, 不删除文件");
    return false;
  }
  const std::set<std::string> shared = files_of_other_records(recorded, name);
  bool gone = true;
  for (const Json& entry : list) {
    if (!entry.is_string()) {
      log->error(name + "的安装记录中有非文本路径: " + entry.dump());
      continue;
    }
    // The file's own name: a byte that is not UTF-8 is stored as \udcXX.
    const std::string path = utf8::fsencode(entry.get<std::string>());
    if (path.empty() || path.front() != '/') {
      log->error("不删除非绝对路径 " + path);
      continue;
    }
    if (shared.contains(path)) {
      log->info(path + " 仍被其他应用使用, 不删除");
      continue;
    }
    struct stat st {};
    // lstat looks at a link itself, so a link to a directory passes the directory test below and
    // is unlinked, with its target left alone.
    if (::lstat(path.c_str(), &st) != 0) {
      // Saved at once, since building and writing the log line may change errno.
      const int err = errno;
      log->error("删除" + path + "失败: " + std::strerror(err));
      // A file already missing is logged but counts as gone; other errors leave its state unknown.
      if (err != ENOENT) gone = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      log->error("删除" + path + "失败: 是目录");
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      log->error("删除" + path + "失败: " + std::strerror(errno));
      gone = false;
    }
  }
  return gone;
}

// True also covers "nothing to do": a package that is not installed, or one that is not ours.
// False means a malformed name or a failed purge.
bool Package::purge_host_package(const std::string& name) {
  if (!process::is_debian_package_name(name)) {
    log->error("卸载" + name + "失败, 包名不合法");
    return false;
  }
  const deb::FieldAnswer query = deb::query_field(name, HOST_PACKAGE_FIELD);
  if (query.status != 0) {
    log->error("宿主机没有安装" + name + ", 不卸载");
    return true;
  }
  // Package::pack writes this field as "yes" into the packages it builds, so a host package that
  // merely has the same name is left installed.
  if (query.output != "yes") {
    log->error(name + "不是velm生成的宿主包, 不卸载");
    return true;
  }
  // -P removes the package's configuration files too, which -r would keep.
  if (process::run({"dpkg", "-P", name}).status != 0) {
    log->error("卸载" + name + "失败, 存在残留");
    return false;
  }
  log->info("卸载" + name + "成功");
  // No autoremove: the host-side package depends on nothing and dpkg pulled nothing in for it,
  // so all that apt would take now belongs to the host and its admin.
  return true;
}

}  // namespace velm
