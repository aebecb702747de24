// The start shared by root's `velm run` and the run agent's runs for other callers.
#include "run/apprun/app_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include "common/cgroup/crun_start.h"
#include "common/container/container.h"
#include "common/container/crun.h"
#include "common/errors/errors.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/json/json.h"
#include "common/process/shell_quote.h"
#include "common/process/shell_split.h"
#include "common/process/spawn.h"
#include "common/records/install_record.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm::apprun {
namespace {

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

int exit_status(int status) { return status >= 0 ? status : 128 - status; }

[[noreturn]] void fail(Logger& log, const ErrorEntry& entry, const std::string& what) {
  log.error(fmt::format("{}: {}", entry.message, what));
  throw VelmError(entry);
}

std::string merge_root(const std::string& env) {
  return std::string(PathManager::PACKAGE_SAVE_PATH) + env + "/merge";
}

// The container's name: the last word of crun's command line.
std::string container_name(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string() : argv.back();
}

// The names an application may take from its caller's environment.
const std::set<std::string, std::less<>>& application_variables() {
  static const std::set<std::string, std::less<>> names = {
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "XDG_RUNTIME_DIR",
      "DBUS_SESSION_BUS_ADDRESS",
      "XAUTHORITY",
      "XDG_SESSION_TYPE",
      "XDG_CURRENT_DESKTOP",
      "XDG_SESSION_DESKTOP",
      "XDG_DATA_DIRS",
      "XDG_CONFIG_DIRS",
      "XMODIFIERS",
      "GTK_IM_MODULE",
      "QT_IM_MODULE",
      "LANG",
      "LANGUAGE",
      "LC_ALL",
      "LC_CTYPE",
      "LC_MESSAGES",
      "LC_NUMERIC",
      "LC_TIME",
      "LC_COLLATE",
      "LC_MONETARY",
      "LC_PAPER",
      "LC_NAME",
      "LC_ADDRESS",
      "LC_TELEPHONE",
      "LC_MEASUREMENT",
      "LC_IDENTIFICATION",
      "TERM",
      "COLORTERM",
      "TZ",
      "PRINTER",
      "DEVICE_URI",
      "PPD",
      "CONTENT_TYPE",
      "FINAL_CONTENT_TYPE",
      "CHARSET",
      "CUPS_SERVERROOT",
      "CUPS_DATADIR",
      "CUPS_SERVER",
      "CUPS_ENCRYPTION",
      "CUPS_FILETYPE",
      "CUPS_MAX_MESSAGE",
      "CLASS",
      "PRINTER_INFO",
      "PRINTER_LOCATION",
      "PRINTER_STATE_REASONS",
  };
  return names;
}

// Who the caller is by the host's account database.
struct Account {
  std::string name;
  gid_t gid = 0;
  std::string home;
  std::vector<gid_t> groups;
};

std::optional<Account> account_of(uid_t uid) {
  passwd entry{}, *pw = nullptr;
  std::vector<char> buf(16384);
  while (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &pw) == ERANGE)
    buf.resize(buf.size() * 2);
  if (pw == nullptr || pw->pw_name == nullptr) return std::nullopt;
  Account account{pw->pw_name, pw->pw_gid, pw->pw_dir ? pw->pw_dir : "", {}};
  int count = 64;
  std::vector<gid_t> groups(count);
  while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    groups.resize(count);
  }
  groups.resize(count);
  for (gid_t g : groups) {
    if (g != account.gid) account.groups.push_back(g);
  }
  return account;
}

// Moves a received descriptor above the numbers the child takes, so that putting one in place
// never overwrites another still to be moved.
files::Fd above_child_numbers(int fd) {
  files::Fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, CUPS_LAST_FD + 4));
  if (!moved) files::throw_errno("descriptor " + std::to_string(fd) + " cannot be used");
  return moved;
}

}  // namespace

namespace {

// The release path of `env`; a damaged registry is the configuration error, named.
std::optional<std::string> release_path_of(Logger& log, const std::string& env) {
  try {
    return HostMessage::get_release_path(env);
  } catch (const ConfigFileError& e) {
    fail(log, VelmErrors::CONFIG_FILE_ERROR, e.what());
  }
}

}  // namespace

Target environment_of(Logger& log, const std::string& word) {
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

int run_as_root(Logger& log, bool redirect_io, const std::vector<std::string>& words) {
  const std::string& word = words.at(0);
  const std::vector<std::string> program(words.begin() + 1, words.end());

  const auto [env, release_path] = environment_of(log, word);

  Container job(env, log);
  Container& backend = job.run_backend();
  backend.create_container(release_path, word);
  backend.start_container();
  const std::string root = merge_root(env);
  const std::string command = process::join_quoted(program);

  process::SpawnOptions options;
  if (redirect_io) options.inherit_fds_through = CUPS_LAST_FD;
  if (backend.backend_name() == "chroot") {
    options.argv = {"/bin/sh", "-c", backend.exec(root, command)};
    Dispositions dispositions;
    g_child = process::spawn(options);
    instance_started({"", g_child, word, ::getuid()});
    return exit_status(process::wait_for(g_child));
  }

  ExecOptions exec{.white_container_name = word};
  if (redirect_io) exec.crun_config = "velm-run-" + Container::get_crun_pid() + ".json";
  // The configuration gives the program a terminal only when stdin is one, so the streams
  // pass through as they are.
  options.argv = process::shell_split(backend.exec(root, command, exec));
  // Where the layout wants a namespace of crun's own, velm enters it here and execs crun
  // itself: no launcher in between.
  if (options.argv.at(0) == CrunStart::LAUNCHER) options.argv[0] = CrunStart::prepare_exec();
  instance_started({container_name(options.argv), ::getpid(), word, ::getuid()});
  // crun takes velm's place: its status is the caller's and signals sent to velm reach it as
  // they are, without a process waiting in between; its configuration goes with its descriptor.
  process::exec_in_place(options);
}

bool is_application_variable(const std::string& name) {
  return application_variables().contains(name);
}

std::optional<std::string> find_program(const std::string& root, const std::string& program,
                                        const std::string& path) {
  if (program.empty()) return std::nullopt;
  const files::Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return std::nullopt;
  const auto executable = [&](const std::string& inside) {
    const files::Fd fd = files::open_in_root(rootfd.get(), inside, O_PATH, files::Links::kInRoot);
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (program.find('/') != std::string::npos) {
    if (!program.starts_with('/')) return std::nullopt;
    return executable(program) ? std::optional(program) : std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    // Only absolute directories: the program's working directory is not the caller's.
    if (!dir.starts_with('/')) continue;
    const std::string candidate = (dir.ends_with('/') ? dir : dir + "/") + program;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

int run_for_user(Logger& log, const UserRun& run,
                 const std::function<void(const InstanceStart&)>& started) {
  // The descriptors are the run's from here, whatever happens.
  std::vector<std::pair<int, files::Fd>> fds;
  for (const auto& [number, fd] : run.fds) fds.emplace_back(number, files::Fd(fd));

  if (run.program.empty() || run.word.empty() || run.word.starts_with('-')) {
    fail(log, VelmErrors::ARGS_ERROR, "velm run needs ENV-OR-PACKAGE and PROGRAM");
  }
  const auto account = account_of(run.uid);
  if (!account)
    fail(log, VelmErrors::ARGS_ERROR, "uid " + std::to_string(run.uid) + " 没有用户记录");
  const auto [env, release_path] = environment_of(log, run.word);

  Container job(env, log);
  Container& backend = job.run_backend();
  if (backend.backend_name() != "crun") {
    fail(log, VelmErrors::CONTAINER_TYPE_ERROR, std::string(backend.backend_name()));
  }
  backend.create_container(release_path, run.word);
  backend.start_container();
  const std::string root = merge_root(env);

  RunUser user;
  user.uid = run.uid;
  user.gid = account->gid;
  user.groups = account->groups;
  struct stat home {};
  if (!account->home.empty() && ::stat(account->home.c_str(), &home) == 0 &&
      S_ISDIR(home.st_mode)) {
    user.cwd = account->home;
  }
  const EnvMap base = Environment(std::nullopt, run.uid).envs;
  const std::string* path = base.find("PATH");
  const auto program =
      find_program(root, run.program[0], path ? *path : std::string("/usr/bin:/bin"));
  if (!program) fail(log, VelmErrors::PACKAGE_NOT_EXIST, run.word + ": " + run.program[0]);
  user.args = run.program;
  user.args[0] = *program;
  for (const auto& [name, value] : run.env) {
    if (is_application_variable(name)) user.env.emplace_back(name, value);
  }
  user.env.emplace_back("HOME", account->home.empty() ? std::string("/") : account->home);
  user.env.emplace_back("USER", account->name);
  user.env.emplace_back("LOGNAME", account->name);

  process::SpawnOptions options;
  // Every number the child gets is taken from the caller's; one it had closed stays closed.
  std::vector<files::Fd> held;
  for (auto& [number, fd] : fds) {
    if (number < 0 || number > (run.redirect_io ? CUPS_LAST_FD : 2)) continue;
    held.push_back(above_child_numbers(fd.get()));
    fd.reset();
    const int moved = held.back().get();
    if (number == 0)
      options.stdin_fd = moved;
    else if (number == 1)
      options.stdout_fd = moved;
    else if (number == 2)
      options.stderr_fd = moved;
    else
      options.extra_fds.emplace_back(moved, number);
    if (number == 0) user.terminal = ::isatty(moved) == 1;
  }
  // A stream the caller did not pass is /dev/null, never the agent's own.
  files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) files::throw_errno("cannot open /dev/null");
  for (int* stream : {&options.stdin_fd, &options.stdout_fd, &options.stderr_fd}) {
    if (*stream < 0) *stream = null.get();
  }
  if (run.redirect_io) {
    // Descriptors 3 to 6 are the caller's or /dev/null: none of the agent's own reaches crun.
    for (int number = 3; number <= CUPS_LAST_FD; ++number) {
      bool given = false;
      for (const auto& [fd, target] : options.extra_fds) given = given || target == number;
      if (!given) options.extra_fds.emplace_back(null.get(), number);
    }
    options.inherit_fds_through = CUPS_LAST_FD;
  }

  ExecOptions exec{.white_container_name = run.word};
  if (run.redirect_io) exec.crun_config = "velm-run-" + Container::get_crun_pid() + ".json";
  exec.run_as = std::move(user);
  options.argv = process::shell_split(backend.exec(root, "", exec));
  const pid_t pid = process::spawn(options);
  const InstanceStart instance{container_name(options.argv), pid, run.word, run.uid};
  instance_started(instance);
  if (started) started(instance);
  return exit_status(process::wait_for(pid));
}

bool signal_instance(const std::string& container, int sig) {
  process::SpawnOptions options;
  options.argv = CrunStart::command({"kill", container, std::to_string(sig)});
  const files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  options.stdin_fd = options.stdout_fd = options.stderr_fd = null.get();
  return process::wait_for(process::spawn(options)) == 0;
}

}  // namespace velm::apprun
