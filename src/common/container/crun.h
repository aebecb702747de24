// Crun: the back-end that runs a command under crun, with an OCI configuration written per run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/container/container.h"
#include "common/fs/fd.h"
#include "common/json/json.h"
#include "common/process/spawn.h"

namespace velm {

class Crun : public Container {
 public:
  // Throws VelmError(CONTAINER_NOT_INSTALL), after logging its text at ERROR, when crun is not
  // installed. Reads the run list once.
  Crun(std::string base, Logger& log);

  void create_container(const std::string& base_env, const std::string& package) override;
  // Writes the run's configuration, then returns "/usr/bin/crun run --bundle <dir>
  // [-f <config_path>] [--preserve-fds=4] crun_<name>_<uuid>": -f for root, and for a CUPS run
  // (crun_config) -f with "--preserve-fds=4", where another caller's file is
  // /tmp/<crun_config>. Root's line holds until the next build of this object.
  std::string exec(const std::string& package_path, const std::string& crun_cmd,
                   const ExecOptions& options = {}) override;
  std::string_view backend_name() const override { return "crun"; }

  // Where root's run configurations lie: a directory only root can write, outside every
  // environment and every directory that containers share with the host.
  static constexpr const char* CONFIG_DIR = "/var/lib/velm/crun";
  // The configuration of the last build for the bundle: for root "/proc/self/fd/<n>", an unnamed
  // file of CONFIG_DIR that this object holds open (read-only) and that every child started
  // while it does receives under that number; for any other caller, who runs crun as itself,
  // the bundle's own config.json.
  std::string config_path(const std::string& package_path) const;

  // Writes the run's configuration (the build's members alone): for root a fresh unnamed file
  // (0600) of its own, so that runs at the same time never read each other's; the bundle's
  // config.json (0644) in one replacement for another caller; or, for another caller's CUPS run,
  // the private file /tmp/<crun_config> afresh (0600). Root's CUPS file stays above descriptor 6,
  // which the program receives from the caller. A crun_config that is not a plain file name
  // throws std::invalid_argument.
  void build_config_json(const std::string& package_path, const std::string& crun_cmd,
                         const ExecOptions& options = {});
  // The steps; each fills its member anew.
  void build_linux(bool install = false,
                   const std::optional<std::string>& white_container_name = std::nullopt);
  Json build_namespaces(bool install = false,
                        const std::optional<std::string>& white_container_name = std::nullopt);
  static Json build_gid_mappings();
  static Json build_uid_mappings();
  void build_base_dirs(const std::string& package_path);
  void build_mounts(const std::string& package_path, bool install = false);
  void build_process(const std::string& crun_cmd, const std::optional<std::string>& release,
                     const std::optional<std::string>& white_container_name = std::nullopt,
                     bool cups_filter = false);
  static std::vector<std::string> get_crun_environment(const std::optional<std::string>& release);

  std::vector<std::string> white_list;  // the run list; empty when missing or not texts
  std::string cmd = "/usr/bin/crun run --bundle {}";
  std::string domainname = "velm";
  std::string hostname = "velm";
  std::vector<std::string> capabilities;  // the 19 wanted, in their order
  Json mounts = Json::array();
  std::string ociVersion = "1.0.1";
  Json linux = Json::object();
  Json process = Json::object();

 private:
  // Root's configuration of the last build; its passing ends before the descriptor closes.
  files::Fd config_fd_;
  std::optional<process::PassedFd> passed_;
  // While a run for a caller who is not root is built: whose environment it gets.
  std::optional<uid_t> env_caller_;
};

// Those of `wanted` (capability names such as "CAP_CHOWN") that this process's bounding set
// holds, in their order; `left_out` (when given) receives the others, unknown names included.
std::vector<std::string> bounded_capabilities(const std::vector<std::string>& wanted,
                                              std::vector<std::string>* left_out = nullptr);

}  // namespace velm
