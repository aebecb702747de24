// VelmDbus: the system-bus job service org.orvet.velm. It admits install, remove and build jobs
// of authorised callers, runs the front end for each, follows its output to estimate progress
// and reports progress and result as signals.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/velmdbus/velm_dbus_child.h"
#include "common/dbus/service_object.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/process/child.h"
#include "common/utils/path_manager.h"

namespace velm {

class VelmDbus : public dbus::ServiceObject, public PathManager {
 public:
  static constexpr const char* BUS_NAME = "org.orvet.velm";
  static constexpr const char* OBJECT_PATH = "/org/orvet/velm";
  static constexpr const char* INTERFACE = "org.orvet.velm";
  static constexpr const char* SERVICE_LOG = "/var/log/velm/velm-dbus.log";
  // The front end's job markers: a kind is busy while its job holds its marker.
  static constexpr const char* INSTALL_MARKER = "/var/lock/velm-install.lock";
  static constexpr const char* REMOVE_MARKER = "/var/lock/velm-remove.lock";
  static constexpr const char* BUILD_MARKER = "/var/lock/velm-build.lock";
  // polkit actions; both installs share the first.
  static constexpr const char* INSTALL_ACTION = "org.orvet.velm.install";
  static constexpr const char* REMOVE_ACTION = "org.orvet.velm.remove";
  static constexpr const char* BUILD_ACTION = "org.orvet.velm.build";
  // The error-message file is read only up to this size.
  static constexpr std::size_t ERROR_MESSAGE_LIMIT = 64 * 1024;
  // An output line longer than this is handed on in pieces of it.
  static constexpr std::size_t LINE_LIMIT = 64 * 1024;
  // Each call to the login manager gives up after this long: the display lookup runs while a
  // removal is starting.
  static constexpr int LOGIN1_TIMEOUT_MS = 1000;

  // Owns org.orvet.velm on the system bus and serves /org/orvet/velm. `heartbeat` is the
  // install job's progress period. Throws when the log, the bus, the name or the object fails.
  explicit VelmDbus(std::chrono::milliseconds heartbeat = std::chrono::seconds(3));
  ~VelmDbus() override = default;

  // Signals, each to its job's caller alone (install_caller, remove_caller, build_caller, read
  // under the job's lock): another user's package path and error text are not theirs to see.
  void installStatusChanged(const std::string& name, int progress, int status,
                            const std::string& error_info);
  void removeStatusChanged(const std::string& name, int status, const std::string& error_info);
  void buildStatusChanged(const std::string& base_env, int progress, int status,
                          const std::string& error_info);

  // The admitted part of the bus methods (after the caller's authorisation): 0 while a job of
  // the kind runs, else 1 once its worker has started; the job's signals then go to `caller`
  // (a bus name). Throws dbus::Error(InvalidArgs) for an option a caller may not pass.
  int install(const std::string& release, const std::string& package, const std::string& caller);
  int install_with_subsystem(const std::string& release, const std::string& package,
                             const std::string& subsystem, const std::string& caller);
  int remove(const std::string& package, const std::string& caller);
  int buildBaseEnv(const std::string& base_env, const std::string& caller);

  // Install job. Arguments arrive shell-quoted; an absent subsystem adds no option.
  void _install(const std::string& release, const std::string& package,
                const std::optional<std::string>& subsystem);
  void _analyze_install_output(std::shared_ptr<process::Child> proc, int output);
  void _process_install_line(const std::string& line);
  void _monitor_install_progress(std::shared_ptr<process::Child> proc);
  void _handle_install_completion(const std::shared_ptr<process::Child>& proc);
  void _reset_install_state();
  void _send_install_error(const ErrorEntry& error);

  // Remove job. The package arrives shell-quoted.
  void _remove(const std::string& package);
  void _wait_remove_completion(std::shared_ptr<process::Child> proc, int output);
  void _monitor_remove_progress(std::shared_ptr<process::Child> proc);
  // The X display of the first active login session that has one; ":0" when none does or the
  // login manager cannot tell.
  std::string get_display();

  // Build job. The name arrives as the caller gave it: it is one argument, no shell sees it.
  bool _build_base_env(const std::string& base_env);
  void _monitor_build_progress(std::shared_ptr<process::Child> proc);
  void _monitor_build_output(std::shared_ptr<process::Child> proc, int output);
  void _wait_for_build_completion(std::shared_ptr<process::Child> proc);
  // Both with build_lock held.
  void _send_build_progress_signal(int status);
  void _reset_build_state();

  // Build progress from the output's phases; _process_line takes build_lock, the others run
  // under it.
  void _process_line(const std::string& line);
  void _detect_phase_transition(const std::string& line);
  void _jump_to_phase_start(int phase_num);
  void _update_build_progress_by_lines();

  // Exit status and error text.
  std::optional<std::string> _get_last_line(const std::string& path);
  int _parse_exit_code(const std::string& path);
  int _get_final_exit_code(process::Child& proc, const std::string& path);
  // `job_began`: for an install, when its job began; only an error-message file changed
  // since then speaks for it.
  std::pair<int, std::string> _get_error_info(int exit_code,
                                              std::optional<timespec> job_began = {});

  // The status a failure signal carries: never 0 or above.
  static int failure_status(int code);

  std::string log_path;
  Log log;

  // Install state, under install_lock.
  std::string current_package;
  std::string install_caller;
  int current_install_progress = 0;
  std::shared_ptr<process::Child> install_proc;
  bool install_timer = false;  // the heartbeat thread runs
  std::mutex install_lock;
  std::vector<std::pair<std::string, int>> progress_stages;
  int current_install_stage = 0;
  int current_install_max_progress = 20;
  // Set at admission, cleared after the job's final signal.
  bool install_busy = false;
  timespec install_began{};

  // Remove state, under remove_lock. The removal keeps its package apart from the install's
  // current_package, so that overlapping jobs each report their own.
  std::string remove_package;
  std::string remove_caller;
  std::shared_ptr<process::Child> remove_proc;
  std::mutex remove_lock;
  bool remove_busy = false;

  // Build state, under build_lock.
  std::string base_environment;
  std::string build_caller;
  std::shared_ptr<process::Child> build_proc;
  int current_build_progress = 0;
  int current_build_phase = 0;
  int phase_line_count = 0;
  std::mutex build_lock;
  bool build_busy = false;

 private:
  dbus::Interface interface();
  // Admission of one kind: 0 while its job runs (here or as a held marker), else the kind is
  // marked busy, `caller` becomes its signals' destination and `start` runs (its failure clears
  // the mark and propagates), then 1.
  int admit(bool& busy, std::mutex& lock, const char* marker, std::string& destination,
            const std::string& caller, const std::function<void()>& start);
  // _process_line's work, with build_lock held.
  void process_line_locked(const std::string& line);

  std::chrono::milliseconds heartbeat_;
  std::condition_variable install_changed_;  // the job ended: the heartbeat stops sleeping
  std::condition_variable remove_changed_;
  std::condition_variable build_changed_;
  // Each kind's starts; last, so that they stop first, while the state they use still stands.
  job_child::Starter install_starter_;
  job_child::Starter remove_starter_;
  job_child::Starter build_starter_;
};

}  // namespace velm
