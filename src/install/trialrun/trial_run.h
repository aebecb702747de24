// TrialRun: would this .deb install into this environment? The environment's apt simulates the
// install under the init program tini, and the process ends with the simulation's status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/container/container.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/utils/guards.h"

namespace velm {

namespace trialrun_detail {

// What the trial has before its container part is initialised: the package's absolute path
// and the run log; a package path that does not exist ends the construction here.
class TrialStart {
 protected:
  TrialStart(const std::string& package, const char* log_file);

  std::string package;  // absolute, "." and ".." folded, links not resolved
  Log run_log;
};

}  // namespace trialrun_detail

class TrialRun : public RequireRoot,
                 public GlobalSingleton,
                 public trialrun_detail::TrialStart,
                 public Container,
                 public VelmErrors {
 public:
  // The install marker: a trial uses the installer's working copy, so the two take turns, and
  // the job service sees a running trial as a running install.
  static constexpr const char* LOCK_FILE = "/var/lock/velm-install.lock";
  static constexpr const char* RUN_LOG = "/var/log/velm/velm-run.log";
  static constexpr const char* WORKING_COPY = "/tmp/velm-tmp.deb";
  static constexpr const char* PID_FILE = "/tmp/velm_trialrun.pid";
  static constexpr const char* EXITCODE_SUFFIX = ".exitcode";
  static constexpr const char* COMMAND_TEMPLATE =
      "/usr/bin/tini -s -g -n -P {} -- apt install --dry-run /tmp/velm-tmp.deb";

  // Performs the whole trial and never returns: it ends with ProcessExit{status} (-1 when the
  // dry run could not be followed) or a VelmError (SINGLE_ERROR, PACKAGE_NOT_EXIST,
  // RELEASE_NOT_EXIST, CONTAINER_NOT_INSTALL, ...).
  TrialRun(const std::string& env, const std::string& package);

  // The pid file's process id; absent when no non-empty text comes within `timeout` seconds,
  // when the first one is not an integer, or when it is no pid of a process one may wait on
  // (1 or less).
  static std::optional<pid_t> wait_for_pid_file(const std::string& pid_file, double timeout = 5);
  // The whole text of the file once it is non-empty; absent when `timeout` seconds (none: no
  // limit; 0: not one look) pass first. Only a root-owned regular file counts, its name not
  // followed as a link.
  static std::optional<std::string> wait_for_file(const std::string& file_path,
                                                  std::optional<double> timeout = std::nullopt);
  // What the exit wait may know of the command that writes the files: it pauses up to the time
  // given, returns early when the command ends, and says whether it has ended.
  using CommandEnd = std::function<bool(std::chrono::milliseconds)>;
  // The exit status that the exit-code file holds, or -1: no pid in time, the process gone (or
  // not to be signalled) with no status written, the exit time-out passed, or `command_ended`
  // reporting that the command which writes the file has ended while the file still is not
  // there one pass later. That pass comes as soon as the command ends, not a poll later.
  static int wait_for_process_exit(const std::string& pid_file, const std::string& exitcode_file,
                                   double pid_timeout = 5,
                                   std::optional<double> exit_timeout = std::nullopt,
                                   const CommandEnd& command_ended = {});

  // The trial itself; the constructor's last step.
  [[noreturn]] void run();

  std::string base_env;
  std::string path;  // "/opt/velm-applications/<env>/"

 private:
  void make_working_copy();
};

}  // namespace velm
