// velm run: a program of an environment, or of an installed package, run inside its container
// with the caller's standard streams; the exit status is the program's.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "commands.h"
#include "common/cgroup/crun_start.h"
#include "common/container/container.h"
#include "common/container/crun.h"
#include "common/errors/errors.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/process/shell_quote.h"
#include "common/process/shell_split.h"
#include "common/process/spawn.h"
#include "common/records/install_record.h"
#include "common/utils/config_manager.h"
#include "common/utils/guards.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm::cli {
namespace {

constexpr const char* kRunLog = "/var/log/velm/velm-run.log";
// CUPS gives a filter or backend descriptors 3 to 6 besides the standard three.
constexpr int kCupsLastFd = 6;

std::atomic<pid_t> g_child{-1};

// A cancelled print job or a closed session ends the program inside, not only velm.
void forward(int sig) {
  const pid_t child = g_child.load();
  if (child > 0) ::kill(child, sig);
}

// The caller's dispositions, set again when the wait ends.
class Dispositions {
 public:
  Dispositions() {
    struct sigaction ignore {
    }, pass{};
    ignore.sa_handler = SIG_IGN;
    pass.sa_handler = forward;
    ::sigemptyset(&ignore.sa_mask);
    ::sigemptyset(&pass.sa_mask);
    // The terminal's own signals reach the program through its process group.
    ::sigaction(SIGINT, &ignore, &old_[0]);
    ::sigaction(SIGQUIT, &ignore, &old_[1]);
    ::sigaction(SIGTERM, &pass, &old_[2]);
    ::sigaction(SIGHUP, &pass, &old_[3]);
  }
  ~Dispositions() {
    g_child = -1;
    const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &old_[i], nullptr);
  }

 private:
  struct sigaction old_[4]{};
};

int run_to_end(const process::SpawnOptions& options) {
  Dispositions dispositions;
  g_child = process::spawn(options);
  const int status = process::wait_for(g_child);
  return status >= 0 ? status : 128 - status;
}

[[noreturn]] void fail(Logger& log, const ErrorEntry& entry, const std::string& what) {
  log.error(fmt::format("{}: {}", entry.message, what));
  throw VelmError(entry);
}

struct Environment {
  std::string name;
  std::string release_path;
};

// The release path of `env`; a damaged registry is the configuration error, named.
std::optional<std::string> release_path_of(Logger& log, const std::string& env) {
  try {
    return HostMessage::get_release_path(env);
  } catch (const ConfigFileError& e) {
    fail(log, VelmErrors::CONFIG_FILE_ERROR, e.what());
  }
}

// The environment that the first word names, with its release path: an environment of
// release.json, or the "base_env" of the package's install.json record.
Environment environment_of(Logger& log, const std::string& word) {
  if (auto path = release_path_of(log, word)) return {word, std::move(*path)};
  Json record;
  try {
    record = records::find(word);
  } catch (const ConfigFileError& e) {
    fail(log, VelmErrors::CONFIG_FILE_ERROR, e.what());
  } catch (const std::exception& e) {
    fail(log, VelmErrors::RELEASE_NOT_EXIST, word + ": " + e.what());
  }
  if (record.is_object()) {
    const auto env = record.find("base_env");
    if (env != record.end() && env->is_string() && !env->get<std::string>().empty()) {
      const std::string name = env->get<std::string>();
      auto path = release_path_of(log, name);
      if (!path) fail(log, VelmErrors::RELEASE_NOT_EXIST, name);
      return {name, std::move(*path)};
    }
  }
  fail(log, VelmErrors::RELEASE_NOT_EXIST, word);
}

int run(bool redirect_io, const std::vector<std::string>& words) {
  RequireRoot root_only;
  Log log(kRunLog, LogLevel::WARNING);
  const std::string& word = words.at(0);
  const std::vector<std::string> program(words.begin() + 1, words.end());

  const auto [env, release_path] = environment_of(log, word);

  Container job(env, log);
  Container& backend = job.run_backend();
  backend.create_container(release_path, word);
  backend.start_container();
  const std::string root = std::string(PathManager::PACKAGE_SAVE_PATH) + env + "/merge";
  const std::string command = process::join_quoted(program);

  process::SpawnOptions options;
  if (redirect_io) options.inherit_fds_through = kCupsLastFd;
  if (backend.backend_name() == "chroot") {
    options.argv = {"/bin/sh", "-c", backend.exec(root, command)};
    return run_to_end(options);
  }

  ExecOptions exec{.white_container_name = word};
  if (redirect_io) exec.crun_config = "velm-run-" + Container::get_crun_pid() + ".json";
  // The configuration gives the program a terminal only when stdin is one, so the streams
  // pass through as they are.
  options.argv = process::shell_split(backend.exec(root, command, exec));
  // Where the layout wants a namespace of crun's own, velm enters it here and execs crun
  // itself: no launcher in between.
  if (options.argv.at(0) == CrunStart::LAUNCHER) options.argv[0] = CrunStart::prepare_exec();
  // Listed for velm ps and stop under the pid that crun keeps after the exec.
  ConfigManager::record_instance(options.argv.back(), ::getpid(), word, ::getuid(), &log);
  // crun takes velm's place: its status is the caller's and signals sent to velm reach it as
  // they are, without a process waiting in between; its configuration goes with its descriptor.
  process::exec_in_place(options);
}

}  // namespace

void add_run_commands(Registry& registry) {
  struct Args {
    bool redirect_io = false;
  };
  auto args = std::make_shared<Args>();
  auto* r = registry.app.add_subcommand(
      "run",
      "Run PROGRAM [ARGS...] inside the container of ENV, an environment or an installed package");
  r->add_flag("--redirect_io", args->redirect_io,
              "Pass the standard streams and descriptors 3 to 6 through (CUPS wrappers)");
  // Everything after PROGRAM is the program's, options included.
  r->prefix_command();
  describe_words(*r, "ENV-OR-PACKAGE PROGRAM [ARGS...]",
                 {{"ENV-OR-PACKAGE", "An environment, or an installed package (its environment)"},
                  {"PROGRAM", "The program to run, a path inside the environment"},
                  {"ARGS...", "The program's arguments, options included"}});
  r->callback([&registry, args, r] {
    std::vector<std::string> words = r->remaining();
    if (!words.empty() && words.front() == "--") words.erase(words.begin());
    if (words.size() < 2 || words.front().starts_with("-")) {
      throw CLI::ValidationError("run", "needs ENV-OR-PACKAGE and PROGRAM");
    }
    registry.action = [args, words] { return run(args->redirect_io, words); };
  });
}

}  // namespace velm::cli
