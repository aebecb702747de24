// VelmAgent: the system-bus run agent com.orvet.velmAgent. It runs commands and CUPS filters for
// its callers, streams token-tagged output as signals and into per-application logs, stops
// applications, keeps the running-container list and offers a few maintenance calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/dbus/authorize.h"
#include "common/dbus/service_object.h"
#include "common/json/json_fwd.h"
#include "common/log/log.h"
#include "common/utils/host_message.h"
#include "common/utils/overlay.h"
#include "common/utils/shell_utils_pty.h"

namespace velm {

class VelmAgent : public dbus::ServiceObject, public Overlay, public HostMessage {
 public:
  static constexpr const char* BUS_NAME = "com.orvet.velmAgent";
  static constexpr const char* OBJECT_PATH = "/com/orvet/velmAgent";
  static constexpr const char* INTERFACE = "com.orvet.velmAgent";
  static constexpr const char* SERVICE_LOG = "/var/log/velm/velm-run.log";
  static constexpr const char* HOME_ROOT = "/home";
  // polkit actions of the callers that are not root.
  static constexpr const char* RUN_ACTION = "com.orvet.velmAgent.run";
  static constexpr const char* CUPS_FILTER_ACTION = "com.orvet.velmAgent.cups-filter";
  static constexpr const char* KILL_ACTION = "com.orvet.velmAgent.kill";
  // A caller's run of an installed application, as that caller (the second object's action).
  static constexpr const char* RUN_APPLICATION_ACTION = "com.orvet.velmAgent.run-application";
  // A login manager that does not answer within this must not hold a request.
  static constexpr int LOGIN1_TIMEOUT_MS = 1000;
  // How long after a start the running-container list is refreshed, in seconds.
  static constexpr double REFRESH_DELAY = 0.5;

  // Owns com.orvet.velmAgent on the system bus (waiting in the queue when it is owned) and
  // serves /com/orvet/velmAgent. Throws when the log, the bus or the export fails.
  VelmAgent();
  ~VelmAgent() override = default;

  // Signals, each to `destination` alone: the bus client that started the run. A run's output
  // is its caller's; no other listener gets it (nothing goes out without a destination).
  void velmStandardLogUpdate(const std::string& token, const std::string& line,
                             const std::string& destination);
  void velmErrorLogUpdate(const std::string& token, const std::string& line,
                          const std::string& destination);
  void velmLogFinished(const std::string& token, const std::string& stdout_text,
                       const std::string& stderr_text, const std::string& destination);

  // The logger of one command run for `package_name`, started by `caller_uid`: a FixedLog in
  // the caller's own home (root's runs: the active user's home), created as that user, or `log`
  // after one ERROR record when none can be chosen safely.
  std::shared_ptr<Logger> container_logger(const std::string& package_name,
                                           std::uint32_t caller_uid);

  // The admitted part of the bus methods (after the caller rule). `caller` is the bus name of
  // the client that asked, `starter` its uid.
  void run(const std::string& cmd, const std::string& package_name, std::uint32_t starter);
  void run_command_line(const std::string& cmd, const std::string& package_name,
                        const std::string& token, std::uint32_t starter, const std::string& caller);
  // `argv`: the filter's words when it is run without a shell (a caller that is not root);
  // absent: /bin/sh -c cmd. The descriptors are the agent's own, owned by the run from here.
  void run_cups_filter(const std::string& cmd, const std::string& package_name, int stdin_fd,
                       int stdout_fd, int stderr_fd, int back_fd, int side_fd,
                       std::optional<std::vector<std::string>> argv = {});
  void _run(const std::string& cmd, const std::string& package_name, int stdin_fd, int stdout_fd,
            int stderr_fd, int back_fd, int side_fd,
            const std::optional<std::vector<std::string>>& argv);
  int killApplication(const std::string& token);
  void packager_version_replace(const std::string& package, const std::string& version);

  // Running-container list.
  void _delayed_write_containers(const std::string& package_name, double delay);
  void write_all_velm_containers_to_tmp();
  // The records of `crun list` output, as the list keeps them.
  static Json _parse_container_rows(const std::string& output);

  // What the token runner uses of the agent, beside the signals.
  Logger& agent_log() { return log; }
  ProcessTable& running_processes() { return _running_processes; }

  Log log;
  std::map<std::string, std::shared_ptr<FixedLog>> _log_cache;
  ProcessTable _running_processes;

  // The caller rule's forms for callers that are not root: `velm run [--redirect_io] <name>
  // <program> [args...]` for an environment or an installed package, and the filter wrapper
  // `/usr/bin/velm run --redirect_io <installed package> <absolute path>.velm [args...]`.
  static bool is_run_form(const std::vector<std::string>& words);
  static bool is_filter_form(const std::vector<std::string>& words);
  // A Debian package name with a record in install.json.
  static bool is_installed_package(const std::string& name);

 private:
  dbus::Interface interface();
  // Answers `call` later, the body on a thread of its own: `rule` gets the caller's uid and
  // decides (admit, refuse, or ask polkit for its action, then `form` must hold too); a refusal
  // is AccessDenied and one ERROR record naming the method and the uid.
  void serve(dbus::MethodCall& call, dbus::Rule rule, std::function<bool()> form,
             std::function<std::vector<dbus::Value>(std::uint32_t uid)> body);
  void refresher();
  // The second object (apprun::APPLICATION_PATH): runs for callers who are not root, as them,
  // on their own descriptors, answered with the program's status; and their signals.
  dbus::Interface application_interface();
  // polkit's view of a run request, for the shipped rules (a CUPS filter run for lp).
  static std::vector<std::pair<std::string, std::string>> run_details(
      const std::string& word, const std::vector<std::string>& program, bool redirect_io);
  // Ends the record of one run of `caller` (its crun container; empty: none was started).
  void forget_run(const std::string& caller, const std::string& container);

  std::mutex log_cache_mu_;
  // Who started each token (its uid).
  std::mutex tokens_mu_;
  std::map<std::string, std::uint32_t> token_starters_;

  // The one delayed writer: the due times of the starts not covered yet.
  std::mutex refresh_mu_;
  std::condition_variable refresh_cv_;
  std::multiset<std::chrono::steady_clock::time_point> refresh_due_;
  std::mutex write_mu_;  // one refresh at a time

  // The crun containers of the runs of each bus client: only that client's signals reach them.
  std::mutex application_runs_mu_;
  std::multimap<std::string, std::string> application_runs_;
};

// The records last written to the running-container file.
extern Json running_instances;

}  // namespace velm
