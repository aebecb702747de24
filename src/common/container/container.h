// Container: the container facade of the jobs. It selects a back-end and assembles an
// environment's overlay root; the back-ends (crun.h, chroot.h, bwrap.h, docker.h) build the line
// that runs a command inside that root, and the caller runs it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env/environment.h"
#include "common/log/logger.h"
#include "common/utils/host_message.h"
#include "common/utils/overlay.h"
#include "common/utils/path_manager.h"

namespace velm {

// What a run asks of the back-end besides its root and command. Only crun reads them; chroot and
// bwrap take the same call and ignore them.
// A caller that is not root, as the run agent found them (never as the caller described
// itself): the program runs as them, with no capabilities and no way to gain any.
struct RunUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;                             // supplementary groups
  std::string cwd = "/";                                 // their home, when the host has it
  std::vector<std::string> args;                         // resolved program, then its arguments
  std::vector<std::pair<std::string, std::string>> env;  // set over the environment's own
  bool terminal = false;                                 // their stdin is a terminal
};

struct ExecOptions {
  std::optional<std::string> release = std::nullopt;               // edition of the variables
  bool install = false;                                            // the run installs a package
  std::optional<std::string> white_container_name = std::nullopt;  // the application name
  // A private configuration "/tmp/<name>": a CUPS filter run (never for installs).
  std::optional<std::string> crun_config = std::nullopt;
  // The run agent's start for a caller that is not root: their ids, streams' terminal, variables
  // and argument vector take the place of root's (no shell line).
  std::optional<RunUser> run_as = std::nullopt;
};

class Container : public PathManager, public Overlay, public HostMessage {
 public:
  // The facade: builds Docker, Crun, Bwrap and Chroot (Crun throws VelmError
  // CONTAINER_NOT_INSTALL without crun, in chroot mode too) and keeps the one that the chroot
  // flag or velm.json's "container" names in `container`. `isInstall` has no effect.
  Container(std::string base, Logger& log, bool chroot = false, bool isInstall = false);
  virtual ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The construction again, for a job that switches environment: replaces `base`, `log` and
  // `container`; when a back-end cannot be built they stay as they were.
  void select_container(std::string base, Logger& log, bool chroot = false, bool isInstall = false);

  // The selected back-end. An unknown configured type, or "docker", has none that runs: that
  // logs the type at ERROR and throws VelmError(CONTAINER_TYPE_ERROR).
  Container& backend();
  // The back-end the jobs run with: crun or chroot as selected; any other configured type (the
  // default "bwrap" included) runs with crun, with one WARNING per construction.
  Container& run_backend();

  // --- what every back-end offers; the facade itself is none ---

  // The environment assembly: overlay layer directories, merged-usr links, the overlay mounts
  // of "/opt/velm-applications/<base>" and the host etc link. Back-ends add their own steps.
  virtual void create_container(const std::string& release, const std::string& package);
  virtual void start_container() {}
  virtual void debug_container() {}
  // The command line that runs `cmd` inside the root `package_path`; runs nothing itself.
  virtual std::string exec(const std::string& package_path, const std::string& cmd,
                           const ExecOptions& options = {});
  // "docker", "crun", "bwrap" or "chroot"; "" for the facade.
  virtual std::string_view backend_name() const { return ""; }

  // --- queries ---

  std::vector<std::string> get_share_dirs() const;
  static std::vector<std::string> get_base_dirs(const std::string& release_path);
  static std::vector<std::string> get_base_link_dirs(const std::string& release_path);
  static EnvMap get_environment(const std::optional<std::string>& release);
  // Is the Debian package `container` in state "install ok installed" on the host? Read from
  // dpkg's status file in process; dpkg-query answers when dpkg has pending updates.
  static bool container_installed(const std::string& container);
  static uid_t get_current_uid();
  // The primary group of the real user in the password database (not getgid()); throws
  // std::runtime_error when the user has no entry.
  static gid_t get_current_gid();
  // A fresh random version-4 UUID, lower-case canonical text.
  static std::string get_crun_pid();
  // "/opt/velm/shadow/etc" or "/opt/velm/e7u1/etc" -> <package_path>/merge/etc.
  void create_host_etc_symlink(const std::string& package_path);

  std::string base;
  Logger* log = nullptr;
  std::unique_ptr<Container> container;

 protected:
  // A back-end keeps the environment name and the log, and never selects.
  struct BackendTag {};
  Container(BackendTag, std::string base, Logger& log);

 private:
  std::string container_type_;       // what was configured (or "chroot")
  std::unique_ptr<Container> crun_;  // crun for run_backend() when another type is selected
  bool warned_ = false;
};

}  // namespace velm
