// The job's run of the in-environment agent on one package, and the files it shares with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/process/helper_env.h"
#include "common/process/spawn.h"
#include "common/text/os_error.h"
#include "common/text/printed.h"
#include "install/install/install.h"
#include "remove/remove/remove.h"

namespace velm {
namespace {

using files::Fd;

// Isolated (-I): the caller's PYTHONHOME or PYTHONPATH are not the agent's.
constexpr const char* kAgentCommand = "/usr/bin/python3 -I /usr/bin/agent.py ";
constexpr const char* kSdpCore = "etc/init.d/sdp-core";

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

// The agent's lines reach the job's log as they come; dpkg's own error lines ("dpkg: error
// processing archive X (--install):" and the reason on the line below it) are also kept, so that a
// package dpkg refuses is reported with dpkg's reason before the job's own message.
class AgentLines final : public Logger {
 public:
  explicit AgentLines(Logger& log) : log_(log) {}
  void info(std::string_view line) override {
    log_.info(line);
    note(line);
  }
  void error(std::string_view line) override {
    log_.error(line);
    note(line);
  }
  void warning(std::string_view line) override {
    log_.warning(line);
    note(line);
  }
  // Each error of dpkg, its reason joined to its first line.
  std::vector<std::string> dpkg_errors;

 private:
  void note(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("dpkg: error") || line.starts_with("dpkg-deb: error")) {
      dpkg_errors.emplace_back(line);
      // Its reason follows on the next line when the first one ends with a colon.
      reason_follows_ = line.ends_with(':');
      return;
    }
    // The runner hands lines on without their indent: the reason is the next line.
    const std::size_t start = line.find_first_not_of(' ');
    if (reason_follows_ && start != std::string_view::npos) {
      dpkg_errors.back() += " " + std::string(line.substr(start));
    }
    reason_follows_ = false;
  }

  Logger& log_;
  bool reason_follows_ = false;
};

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
  prepare_service_script(*log);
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
  AgentLines agent(*log);
  int status;
  if (chroot) {
    const std::string line = backend.exec(package_path, command);
    log->info("通过chroot安装应用命令:" + line);
    process::SpawnOptions options;
    options.argv = split_blanks(line);
    options.env = process::helper_environment();
    status = process::wait_for(process::spawn(options));
  } else {
    ExecOptions options;
    options.install = true;
    options.white_container_name = package.package_name();
    const std::string line = backend.exec(package_path, command, options);
    status = run_command_realtime(line, &agent, nullptr, {}, true);
  }

  // A list that is gone already (the job removed it before the run, or none was written) is
  // what this step wants: nothing to say.
  if (::unlink(HOST_BROWSER_LIST) != 0) {
    const int err = errno;
    if (err != ENOENT && err != EACCES && err != EPERM) {
      files::throw_errno(err, std::string("cannot remove ") + HOST_BROWSER_LIST);
    }
    if (err != ENOENT) log->error(text::os_error(err, HOST_BROWSER_LIST));
  }
  if (status == 0) return;

  for (const std::string& reason : agent.dpkg_errors) log->error(reason);
  log->error("安装失败");
  // A first install leaves nothing of itself in the environment; a reinstall keeps what was
  // there. Whether this package has a record here decides, not whether the batch held a
  // reinstall: one that moved from another environment had its record removed with it. The
  // removal job would find no record, so the package is purged here.
  if (!recorded_here()) purge_failed_install(backend, package_path, package.package_name());
  if (files::exists_unfollowed(AGENT_INSALL_ERROR)) throw VelmError(DEPENDS_ERROR);
  throw VelmError(PACKAGE_INSTALL_FAIL);
}

void Install::purge_failed_install(Container& backend, const std::string& package_path,
                                   const std::string& name) {
  // Whatever happens here, the install's own failure is what the job reports.
  try {
    const auto [status, output] = purge_in_environment(backend, package_path, name);
    if (status != 0) {
      // dpkg's own lines below, so that the cause is there to read.
      log->error("清除安装失败的应用包失败: " + name + ", 退出状态 " + std::to_string(status) +
                 (output.empty() ? "" : "\n" + output));
    }
  } catch (const std::exception& e) {
    log->error("清除安装失败的应用包失败: " + name + ": " + e.what());
  }
}

void Install::update_service_status() { run_service_script(*log); }

}  // namespace velm
