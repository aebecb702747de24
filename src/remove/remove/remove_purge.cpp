// The purge of a recorded application inside its environment.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/process/shell_quote.h"
#include "common/text/lines.h"
#include "common/text/utf8.h"
#include "common/utils/overlay.h"
#include "remove/remove/remove.h"

namespace velm {
namespace {

// Deletes <root>/etc/init.d/sdp-core, resolved inside the root: a link there is removed itself.
void delete_sdp_core(const std::string& root) {
  files::Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return;
  const std::string rel = std::string(PathManager::ETC_INITD_PATH).substr(1) + "/sdp-core";
  const auto entry = files::locate_in_root(rootfd.get(), rel, files::Links::kInRoot);
  if (!entry) return;  // no etc/init.d there
  if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0 && errno != ENOENT) {
    files::throw_errno("cannot delete " + root + "/" + rel);
  }
}

}  // namespace

std::pair<int, std::string> purge_in_environment(Container& backend, const std::string& merge_root,
                                                 const std::string& name) {
  const std::string cmd =
      "SYSTEMCTL_FORCE_BUS=1 SYSTEMD_IGNORE_CHROOT=1 DPKG_REMOVE_VELM=true dpkg --purge "
      "--force-all " +
      process::shell_quote(name);
  backend.start_container();
  const std::string line = backend.exec(merge_root, cmd, ExecOptions{.install = false});
  auto [status, output] = ShellUtils::run_command_status_output(line);
  return {status, text::strip(utf8::make_valid(output))};
}

void Remove::_purge_package(const std::string& name) {
  prepare_service_script(job_log);
  const std::string env_path = conf_text("path");
  const std::string base_env = conf_text("base_env");
  release_path = get_release_path(base_env);
  upgrade = json_truthy(conf_value("upgrade"));
  if (upgrade) {
    clean_package(env_path, conf_value("driver"), conf_value("upgrade"), conf_value("dkms"));
    return;
  }
  if (env_path.empty()) {
    // The merged root would be "/merge" of the host.
    throw VelmError(REMOVE_ERROR, job_log, "应用包 " + name + " 的安装记录没有 path, 不卸载");
  }
  const std::vector<std::string> base_dirs = Container::get_base_dirs(release_path.value_or(""));
  try {
    Overlay::mount_overlay(base_dirs, env_path);
  } catch (const OverlayError& e) {
    // dpkg would run in a root that is not the environment's.
    throw VelmError(REMOVE_ERROR, job_log, e.what());
  }
  delete_sdp_core(std::string(PACKAGE_SAVE_PATH) + base_env + "/merge");
  const auto [status, output] = purge_in_environment(job->run_backend(), env_path + "/merge", name);
  if (status != 0) {
    // dpkg's own lines below, so that the cause is there to read.
    throw VelmError(
        REMOVE_ERROR, job_log,
        fmt::format("{}: 在环境 {} 中清除 {} 失败 (退出状态 {}){}{}", REMOVE_ERROR.message,
                    base_env, name, status, output.empty() ? "" : "\n", output));
  }
  clean_package(env_path, conf_value("driver"), false, conf_value("dkms"));
}

}  // namespace velm
