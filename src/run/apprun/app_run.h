// apprun: `velm run` as one library operation, shared by root's own start and the run agent's
// start for a caller who is not root: the environment or installed package that a word names,
// its container prepared, and crun started for the program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log/logger.h"

namespace velm::apprun {

inline constexpr const char* RUN_LOG = "/var/log/velm/velm-run.log";
// CUPS gives a filter or backend descriptors 3 to 6 besides the standard three.
inline constexpr int CUPS_LAST_FD = 6;

// The run agent's second object, beside its own interface: the runs of callers who are not root.
inline constexpr const char* AGENT_NAME = "com.orvet.velmAgent";
inline constexpr const char* APPLICATION_PATH = "/com/orvet/velmApplication";
inline constexpr const char* APPLICATION_INTERFACE = "com.orvet.velmAgent.Application";
inline constexpr const char* RUN_APPLICATION_ACTION = "com.orvet.velmAgent.run-application";
// An error reply that ends a run before it starts: this prefix, then the registry code.
inline constexpr const char* RUN_ERROR_PREFIX = "com.orvet.velmAgent.Application.Error.E";

// The environment a word names and its release path: an environment of release.json, or the
// "base_env" of an installed package's install.json record. Anything else throws
// VelmError(RELEASE_NOT_EXIST) after one ERROR record.
struct Target {
  std::string name;
  std::string release_path;
};
Target environment_of(Logger& log, const std::string& word);

// One started instance of an application: the crun container's name, the pid that stands for it
// (crun's), the word it was started by and the uid it runs for.
struct InstanceStart {
  std::string container;
  pid_t pid = -1;
  std::string package;
  uid_t owner = 0;
};
// Told once per start, before the program runs; where instances are recorded.
void instance_started(const InstanceStart& instance);

// Root's start: crun takes this process's place (its status is the caller's and signals reach
// it as they are). Returns only for the chroot back-end, with the program's status.
int run_as_root(Logger& log, bool redirect_io, const std::vector<std::string>& words);

// The variables of a caller's own environment that reach an application (the display, session
// bus, locale, terminal and the printer of a CUPS run); every other name stays out.
bool is_application_variable(const std::string& name);

// A run for a caller who is not root, as the run agent admitted it.
struct UserRun {
  uid_t uid = 0;  // from the bus daemon, never from the request
  std::string word;
  std::vector<std::string> program;  // as the caller gave it: looked up inside the root
  bool redirect_io = false;
  std::vector<std::pair<std::string, std::string>> env;  // the caller's; filtered here
  // The caller's descriptors by number (0 to 2, and 3 to 6 with redirect_io), owned by the run
  // from here and closed when it ends.
  std::vector<std::pair<int, int>> fds;  // (number, descriptor)
};

// Runs `run` as its caller (their uid, gid, groups, home), with no capabilities, and returns the
// program's status (128+N for signal N) once it has ended. `started` is told of the instance
// (crun's pid). Throws VelmError when nothing could start.
int run_for_user(Logger& log, const UserRun& run,
                 const std::function<void(const InstanceStart&)>& started);

// Sends `sig` to the program of the crun container `container` (crun kill): crun itself does not
// pass on what it receives. Whether crun delivered it.
bool signal_instance(const std::string& container, int sig);

// Where `program` lies inside the tree `root`: an absolute path as it is, or a bare name looked
// up in the colon-separated `path`; absent when it is no executable regular file there (a
// relative path with a "/" never is).
std::optional<std::string> find_program(const std::string& root, const std::string& program,
                                        const std::string& path);

// The front end's start for a caller who is not root: asks the run agent on the system bus,
// passing the caller's streams, and returns the program's status; forwards SIGINT, SIGTERM and
// SIGHUP to it while it runs. A refusal or an unreachable agent prints one line and throws
// ProcessExit with the registry code.
int run_through_agent(bool redirect_io, const std::vector<std::string>& words);

}  // namespace velm::apprun
