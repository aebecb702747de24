// The base-package purge of HostMessage: dpkg run inside an environment's base root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors/errors.h"
#include "common/process/debian_name.h"
#include "common/process/shell_quote.h"
#include "common/utils/conf2_manager.h"
#include "common/utils/host_message.h"

namespace velm {

namespace {

constexpr const char* kMarkerName = "velm_clear_base_package_done";

struct PurgeOutcome {
  std::string output;
  bool ok;
};

// One purge in fresh namespaces, chrooted into the base path. Every value crosses two shells
// quoted; a name that is not a Debian package name (architecture-qualified or not) never
// reaches dpkg.
PurgeOutcome _remove_package(const std::string& pkg_name, const std::string& chroot_path) {
  if (!process::is_debian_package_reference(pkg_name)) {
    // Not purged, so not done: the marker waits until the list is one that can be purged.
    return {"无效的软件包名，未执行删除: " + pkg_name, false};
  }
  std::string in_root = "DEBIAN_FRONTEND=noninteractive dpkg -P " + process::shell_quote(pkg_name);
  std::string chroot = "/usr/sbin/chroot " + process::shell_quote(chroot_path) + " /bin/bash -c " +
                       process::shell_quote(in_root);
  std::string line = process::join_quoted({"unshare", "--pid", "--mount", "--uts", "--ipc",
                                           "--fork", "--mount-proc", "/bin/bash", "-c", chroot});
  auto [status, output] = ShellUtils::run_command_status_output(line);
  return {output, status == 0};
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Created empty, an existing one kept as it is; never through a link a package planted.
void create_marker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  ::close(fd);
}

}  // namespace

HostMessage::PurgeResult HostMessage::remove_base_package(
    const std::string& base, const std::optional<std::vector<std::string>>& cli_clear_list) {
  if (base == "shadow")
    return std::string("shadow 环境下的velm的base环境由宿主环境提供，无法直接删除包");
  std::optional<std::string> base_path = get_release_path(base);
  // Without a base path the chroot would have no root: nothing may run.
  if (!base_path || base_path->empty()) throw VelmError(VelmErrors::RELEASE_NOT_EXIST);
  const std::string marker = *base_path + "/" + kMarkerName;

  std::vector<std::string> outputs;
  if (cli_clear_list && !cli_clear_list->empty()) {
    for (const auto& pkg : *cli_clear_list)
      outputs.push_back(_remove_package(pkg, *base_path).output);
    return outputs;
  }
  if (entry_exists(marker)) return outputs;

  Conf2Manager conf(get_container_release(base));
  const std::vector<std::string> clear_list = conf.get_defalut_config().clear_list;
  if (clear_list.empty()) return outputs;
  bool all_ok = true;
  for (const auto& pkg : clear_list) {
    PurgeOutcome r = _remove_package(pkg, *base_path);
    all_ok = all_ok && r.ok;
    outputs.push_back(std::move(r.output));
  }
  // A failed purge is tried again by the next call.
  if (all_ok) create_marker(marker);
  return outputs;
}

}  // namespace velm
