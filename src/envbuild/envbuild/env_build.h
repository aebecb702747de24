// EnvBuild: bootstraps, configures and registers the base environment of one release, or
// prepares the shadow environment.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/utils/guards.h"
#include "common/utils/host_message.h"
#include "envbuild/release/base_release.h"

namespace velm {

class EnvBuild : public RequireRoot,
                 public GlobalSingleton,
                 public HostMessage,
                 public BaseRelease {
 public:
  static constexpr const char* LOCK_FILE = "/var/lock/velm-build.lock";
  static constexpr const char* LOG_FILE = "/var/log/velm/velm-build.log";
  // The container scripts a new root receives in /usr/bin, in copy order.
  static constexpr std::array<const char*, 4> SCRIPTS{"agent.py", "fix_depends.py",
                                                      "dpkg-wrapper.sh", "velm-systemctl.py"};

  // One step of the root configuration, as data: what it does, on which files or with which
  // shell text inside the root, and whether its failure ends the build.
  struct Step {
    enum class Kind {
      kAppendLines,    // args: a file of the root, then the lines appended to it
      kAccountFiles,   // the host's USER_CONFIG files into the root's etc
      kCopyIn,         // args: a host file, the root's directory it goes into
      kWrapper,        // args: the root's program, the wrapper of /usr/bin put over it
      kLabel,          // the interpreter labels of the root
      kInRoot,         // args: shell text run in the root, then its positional parameters
      kCopyMatching,   // args: a host directory, a text the names hold, the root's directory
      kRegister,       // the registry entry
      kCleanArchives,  // the root's downloaded package archives
    };
    Kind kind;
    std::vector<std::string> args;
    bool fatal = true;
    bool log_output = false;  // kInRoot: the command's whole output as one INFO record
    friend bool operator==(const Step&, const Step&) = default;
  };

  // Runs the whole build (constructing is performing). Refusals and failures throw VelmError
  // (logged where the build has a log); shadow ends with ProcessExit{0}.
  explicit EnvBuild(const std::string& env, bool chroot = false);

  // Free space, registration and mirror, in this order; then what an unfinished build left
  // (discard_unfinished).
  void pre_build();
  // debootstrap, after the package names are checked, into the staging directory; the root then
  // moves to `path`.
  void build();
  // Where debootstrap lays the root out: <save dir>/.velm-build-<env>/, only root's, so that the
  // setuid programs it unpacks are never open to other users, not even while it runs.
  std::string staging_path() const;
  // Unmounts and removes the staging directory and an unregistered root at `path`, the remains
  // of a build that failed or was stopped, each announced on the log; a registered root stays.
  // Throws std::system_error when they cannot be removed.
  void discard_unfinished();
  // The root configuration, ending in the registry entry and "Build Success".
  void updata_config();  // (sic)

  // --- the plan: data from (machine name, environment, release), no root needed ---

  // The debootstrap argument vector. Throws VelmError(UNSUPPORTED_ARCH) for a machine without a
  // Debian architecture, and VelmError(BUILD_INSTALL_ERROR) (logged on `log` with the offending
  // entry) for an include that is no Debian package name.
  static std::vector<std::string> debootstrap_argv(const std::string& machine,
                                                   const std::string& env,
                                                   const BaseRelease& release,
                                                   const std::string& path, Logger& log);
  // The release's keyring, when it names one, must be there: debootstrap checks every
  // signature with it. Throws VelmError(BUILD_INSTALL_ERROR), logged with the file and the
  // Debian package that provides it, when it is missing.
  static void check_keyring(const BaseRelease& release, Logger& log);
  // The configuration steps in order. Throws VelmError(BUILD_INSTALL_ERROR) (logged) for an
  // extra package that is no Debian package name or a source line holding a line break, and
  // JsonTypeError for null extra sources or includes.
  static std::vector<Step> config_steps(const std::string& machine, const std::string& env,
                                        const BaseRelease& release, Logger& log);
  // Applies one step to the root at `path`. A fatal step that fails logs what failed, then
  // "构建失败", and throws VelmError(BUILD_INSTALL_ERROR).
  static void apply_step(const Step& step, const std::string& env, const std::string& path,
                         Logger& log);
  // The shell command that runs `text` inside the root at `path` in fresh namespaces, with
  // `parameters` as its "$@".
  static std::vector<std::string> in_root_argv(const std::string& path, const std::string& text,
                                               const std::vector<std::string>& parameters = {});

  std::string env;
  bool chroot = false;
  std::string path;
  std::unique_ptr<Log> log;
  std::optional<std::string> mirrors;
  std::vector<std::string> user_config;
  std::vector<std::string> scripts;

 private:
  std::string machine_;  // uname's machine name
};

}  // namespace velm
