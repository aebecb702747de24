// The per-package checks of an install: the architecture, the kernel-module directories of an
// ostree host, the installed state, the application-security admission, and the labels and
// execution control of the installed files.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "common/deb/control.h"
#include "common/deb/status.h"
#include "common/records/install_record.h"
#include "install/install/install.h"
#include "remove/remove/remove.h"

namespace velm {
namespace {

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void Install::check_arch(Logger& log, const std::optional<std::string>& arch,
                         const std::string& package) {
  // The field as `dpkg-deb -f <deb> Architecture` prints it, read in process: a file dpkg-deb
  // cannot read (not a .deb, a control paragraph it refuses) prints an error, never an
  // architecture, and a missing field prints nothing.
  std::string found;
  try {
    found = deb::field(package, "Architecture").value_or("");
  } catch (const deb::Error& e) {
    throw VelmError(ARCH_ERROR, log,
                    fmt::format("{}: {} ({})", ARCH_ERROR.message, package, e.what()));
  }
  if (found == "all" || (arch && found == *arch) || (arch == "loongarch64" && found == "loong64")) {
    return;
  }
  throw VelmError(ARCH_ERROR, log,
                  fmt::format("{}: {} (软件包架构 '{}', 系统架构 '{}')", ARCH_ERROR.message,
                              package, found, arch.value_or("")));
}

void Install::check_dkms_opt_ko_path() {
  if (!is_ostree()) return;
  if (entry_exists(LIB_MODULES)) {
    for (const auto& entry : std::filesystem::directory_iterator(LIB_MODULES)) {
      const std::string target =
          std::string(OPT_SYSTEM_LIB_MODULES) + "/" + entry.path().filename().string();
      if (!entry_exists(target)) std::filesystem::create_directories(target);
    }
  }
  if (!entry_exists(VAR_LIB_DKMS)) std::filesystem::create_directories(VAR_LIB_DKMS);
}

bool Install::recorded_here() const {
  const Json recorded = package_data.is_object() && package_data.contains("base_env")
                            ? package_data["base_env"]
                            : Json();
  return recorded.is_string() && recorded.get<std::string>() == base_env;
}

void Install::is_package_installed(Package& d) {
  const std::string name = d.package_name();
  package_data = records::find(name);
  if (!package_data.is_null()) {
    log->info("包" + name + "已安装");
    override_install = true;
    if (!recorded_here()) {
      // The installation in the other environment goes first, wholly.
      Remove removal(std::vector<std::string>{name});
    }
    log->info("============ Reinstall ============");
    return;
  }
  if (!container_installed(name)) return;
  // An install stopped between the host-side package and the record leaves our own package on
  // the host without a record: the install goes over it, as the stopped one would have.
  const deb::FieldAnswer own = deb::query_field(name, Package::HOST_PACKAGE_FIELD);
  if (own.status == 0 && own.output == "yes") {
    log->info("宿主机上的" + name + "是velm生成的宿主包, 没有安装记录, 重新安装");
    return;
  }
  throw VelmError(PACKAGE_DPKG_EXISTS, *log);
}

bool Install::check_installation(Logger& log, const std::string& package_name) {
  const auto answer = query_application_security(SecurityQuery::kInstall, package_name);
  if (const auto* failure = std::get_if<std::string>(&answer)) {
    log.error("获取安全安装状态 DBus 调用失败: " + *failure);
    return true;
  }
  if (std::get<std::int32_t>(answer) == 0) return true;
  throw VelmError(OVSEC_REJECT_INSTALL);
}

void Install::mirt_set_for_velm(InstallState& self, const std::string& package_name) {
  // The package's files once each, as the file system names them, the deferred script last.
  std::vector<std::string> files;
  std::set<std::string_view> seen;
  for (const auto* list : {&self.list_files, &self.container_list_files}) {
    for (const auto& f : *list) {
      if (seen.insert(f).second) files.push_back(f);
    }
  }
  files.emplace_back(VELM_SYSTEM_SHELL);
  Logger& log = *self.log;

  try {
    const std::int32_t result = mirt_set_label_for_velm(files, package_name);
    if (result == 0) {
      log.info("velm 应用标记设置成功");
    } else if (result == -1) {
      log.error("velm 应用标记设置失败,参数错误");
    } else {
      log.error("velm 应用标记设置失败");
    }
  } catch (const std::exception& e) {
    log.error(std::string("velm 应用标记设置失败, 未知错误") + e.what());
  }
  try {
    const std::int32_t result = mirt_exectl_xattr_multi_set(files, files.size());
    if (result >= 0) {
      log.info("执行控制接口设置成功,设置文件数量" + std::to_string(result));
    } else {
      log.error("执行控制接口设置失败");
    }
  } catch (const std::exception& e) {
    log.error(std::string("执行控制接口设置失败, 未知错误") + e.what());
  }
  drop_caches();
}

}  // namespace velm
