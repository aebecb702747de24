// Remove: the removal job. Constructing it takes recorded applications out of their environments
// and off the host, one after the other: admission by the application-security service, the
// purge inside the environment, the host side, the record, the deferred service commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/container/container.h"
#include "common/errors/errors.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/package/package.h"
#include "common/utils/guards.h"

namespace velm {

// The two interfaces of the application-security service "com.orvet.ovsdk.applicationsec".
enum class SecurityQuery {
  kInstall,    // antiinstall.GetPackageInstallStatus
  kUninstall,  // antiuninstall.GetPackageUninstallStatus
};

// Asks the service about `package` on the system bus (the bus library's reply timeout): its
// answer, or the text of the failure (no bus, no owner, an error reply, a timeout, a reply that
// is not one integer). Shared by the removal's and the installation's admission.
std::variant<std::int32_t, std::string> query_application_security(SecurityQuery query,
                                                                   const std::string& name);

// The deferred-service script (PathManager::VELM_SYSTEM_SHELL), which the environment's
// systemctl wrapper fills from inside containers. Both take the companion lock, so an install and
// a removal take turns. Shared by the removal and the installation job.
// Appends the opening line (creating the file) and sets mode 0744. Whatever is at the path that
// is not a root-owned regular file is removed first, with a log line.
void prepare_service_script(Logger& log);
// Runs the script's commands and deletes it, then has the bus daemon reload its configuration.
// The script is first renamed to a private name (so lines appended meanwhile wait for the next
// run) and only "systemctl" lines of a unit verb, unit names and options that stay on the host's
// system manager run, as argument vectors; any other line is logged at ERROR and skipped.
void run_service_script(Logger& log);

// One line of the script as the argument vector it stands for; absent when it is no line of the
// grammar above.
std::optional<std::vector<std::string>> parse_service_line(const std::string& line);

// dpkg --purge of `name` inside the environment whose merged root is `merge_root`, run through
// `backend` (crun or chroot, the install flag off): the command's exit status and its output as
// valid text, stripped (the cause, when it fails). The removal's purge, and the installation's
// after a failed first install.
std::pair<int, std::string> purge_in_environment(Container& backend, const std::string& merge_root,
                                                 const std::string& name);

class Remove : public RequireRoot, public VelmErrors, public GlobalSingleton, public Package {
 public:
  using RError = VelmErrors;
  static constexpr const char* LOCK_FILE = "/var/lock/velm-remove.lock";
  static constexpr const char* LOG_FILE = "/var/log/velm/velm-install.log";

  // The whole job for `packages`, in their order; throws VelmError when a step fails (the
  // failing package keeps its record, those before it stay removed, later ones are not looked at).
  // A damaged install.json or release.json refuses it first: CONFIG_FILE_ERROR, nothing changed.
  explicit Remove(std::vector<std::string> packages);
  ~Remove();

  // True when install.json holds a record for `package` ({} counts, null does not); otherwise
  // a warning and a line on standard output.
  bool is_package_installed(const std::string& name);
  // Deletes the record of `package`.
  void _update_config(const std::string& name);
  // Admission by the application-security service: throws VelmError(OVSEC_REJECT_REMOVE) on a
  // non-zero answer; a service that cannot be asked is logged and allows.
  bool _check_remove(const std::string& name);
  // Ends the running instances of `package` (velm stop, then the containers of its name that
  // no record knows), so that no container outlives the package; VelmError(REMOVE_ERROR), with
  // nothing removed, when crun still lists one afterwards.
  void _stop_instances(const std::string& name);
  // dpkg --purge of `package` inside its environment; VelmError(REMOVE_ERROR) when it fails.
  void _purge_package(const std::string& name);
  // The host side: the host-side package (or placed files), once it is gone the leftovers in
  // the environment's upper layer, the desktop copies, the whitelist's paths;
  // VelmError(REMOVE_ERROR) after the other steps when the host side could not be removed.
  void _remove_package(const std::string& name);
  void _remove_desktop_files(const std::string& name);
  // Not on ostree hosts: the record's paths directly in the host's polkit actions directory
  // that no host package owns. The install places them outside the host-side package, so its
  // purge leaves them.
  void _remove_policy_files();
  void update_service_status();

  std::vector<std::string> packages;
  Log job_log;  // the process log; `log` of the bases points at it
  bool upgrade = false;
  Json conf;  // the record being processed; null before the first
  std::optional<std::string> release_path;
  // The container facade of the package being processed (its `base`, `log` and `container`),
  // initialised anew for each recorded package.
  std::unique_ptr<Container> job;

 private:
  void remove_one(const std::string& name);
  // Once the host side is gone: the whiteouts that the purge left at the package's files in the
  // environment's upper layer (they would hide same-named files of the layer below for good) and
  // the environment's copies of its desktop entries that the export kept as "<entry>.bak".
  void clear_upper_layer();
  // A member of `conf`; null when it is missing or `conf` is no object.
  Json conf_value(const char* key) const;
  std::string conf_text(const char* key) const;
};

}  // namespace velm
