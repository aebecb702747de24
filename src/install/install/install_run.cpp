// The job's run of the in-environment agent on one package, and the files it shares with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/process/spawn.h"
#include "common/text/os_error.h"
#include "common/text/printed.h"
#include "install/install/install.h"

namespace velm {
namespace {

using files::Fd;

constexpr const char* kAgentCommand = "/usr/bin/python3 /usr/bin/agent.py ";
constexpr const char* kSdpCore = "etc/init.d/sdp-core";

// The deferred-service script is begun for this package's service commands.
void start_service_script(const std::string& script) {
  // /etc/velm is shared with the containers: a link planted at the name is not written through.
  Fd fd(::open(script.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) files::throw_errno("cannot open " + script);
  files::write_all(fd.get(), "#!/bin/bash\n", script);
  if (::fchmod(fd.get(), 0744) != 0) files::throw_errno("cannot set the mode of " + script);
}

// Deletes a file where others can write: a link at the name goes itself; a missing file is fine.
void unlink_entry(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) files::throw_errno("cannot remove " + path);
}

void write_browser_list(const std::string& path, const std::string& bytes) {
  const std::string dir = files::dirname(path);
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) files::throw_errno("cannot open " + dir);
  // A fresh file renamed into place: whatever a container planted at the name is replaced.
  files::replace_file(dirfd.get(), path.substr(dir.size() + 1), bytes, nullptr, false, path);
}

std::vector<std::string> split_blanks(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool exists_entry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string Install::host_browser_list(const std::vector<std::string>& apps,
                                       const std::vector<std::string>& lumeo) {
  // The layout of python's json.dumps(indent=2, ensure_ascii=False).
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : apps) list.push_back(a);
  for (const auto& l : lumeo) list.push_back(l);
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Install::install(const std::string& package_path, Package& package) {
  start_service_script(VELM_SYSTEM_SHELL);
  log->info("============ 安装命令构建 ============");
  log->info("============ Building installation command ============");
  Container& backend = run_backend();
  backend.start_container();
  unlink_entry(AGENT_INSALL_ERROR);

  const auto [apps, lumeo] = get_host_apps_list(LUMEO_EXEC_BIN_PATH);
  log->info("====== host default apps list : " + text::printed(apps));
  log->info("====== host lumeo apps list : " + text::printed(lumeo));
  if (!apps.empty() || !lumeo.empty()) {
    write_browser_list(HOST_BROWSER_LIST, host_browser_list(apps, lumeo));
  } else {
    // The agent would take a list left by an earlier run (or planted) for this host's.
    unlink_entry(HOST_BROWSER_LIST);
  }

  {
    const std::string merge = std::string(PACKAGE_SAVE_PATH) + base_env + "/merge";
    Fd root(::open(merge.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) files::throw_errno("cannot open " + merge);
    if (auto entry = files::locate_in_root(root.get(), kSdpCore, files::Links::kInRoot)) {
      if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0 && errno != ENOENT) {
        files::throw_errno("cannot remove " + merge + "/" + kSdpCore);
      }
    }
  }

  const std::string command = kAgentCommand + package.package;
  int status;
  if (chroot) {
    const std::string line = backend.exec(package_path, command);
    log->info("通过chroot安装应用命令:" + line);
    process::SpawnOptions options;
    options.argv = split_blanks(line);
    status = process::wait_for(process::spawn(options));
  } else {
    ExecOptions options;
    options.install = true;
    options.white_container_name = package.package_name();
    const std::string line = backend.exec(package_path, command, options);
    status = run_command_realtime(line, log, nullptr, {}, true);
  }

  if (::unlink(HOST_BROWSER_LIST) != 0) {
    const int err = errno;
    if (err != ENOENT && err != EACCES && err != EPERM) {
      files::throw_errno(err, std::string("cannot remove ") + HOST_BROWSER_LIST);
    }
    log->error(text::os_error(err, HOST_BROWSER_LIST));
  }
  if (status == 0) return;

  log->error("安装失败");
  // A first install leaves nothing of itself in the environment; a reinstall keeps what was
  // there. The in-environment purge waits for its issue.
  if (exists_entry(AGENT_INSALL_ERROR)) throw VelmError(DEPENDS_ERROR);
  throw VelmError(PACKAGE_INSTALL_FAIL);
}

}  // namespace velm
