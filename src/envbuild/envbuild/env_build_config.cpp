// The root configuration of a bootstrapped environment: its steps as data, and how each is
// applied. Every file step works inside the root (links resolved there, never on the host); the
// in-root commands are argument vectors.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"
#include "common/text/lines.h"
#include "common/text/utf8.h"
#include "common/utils/environment_registry.h"
#include "envbuild/envbuild/env_build.h"

namespace velm {
namespace {

using files::Fd;
using Kind = EnvBuild::Step::Kind;

// A step that could not be done; apply_step turns it into the build's failure.
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string plugin(const std::string& rel) { return std::string(PathManager::PLUGIN_PATH) + rel; }

Fd open_root(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) files::throw_errno("cannot open the root " + path);
  return fd;
}

// The file `rel` of the root, opened for reading with its links resolved inside the root;
// empty (errno ENOENT) when it is not there.
Fd open_root_file(int rootfd, const std::string& rel) {
  return files::open_in_root(rootfd, rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
}

// Copies the open regular file `src` to `rel` inside the root, replacing what stands there.
void copy_to_root(int rootfd, int src, const std::string& rel, const std::string& shown) {
  // The open descriptor is examined, not the name, so the type and mode belong to the very file
  // that is copied.
  struct stat st {};
  if (::fstat(src, &st) != 0) files::throw_errno("cannot read " + shown);
  if (!S_ISREG(st.st_mode)) throw StepFailure(shown + " is not a regular file");
  const auto parts = files::components(rel);
  Fd dir = files::make_dirs_in_root(rootfd, files::dirname(rel), 0755, files::Links::kInRoot, rel);
  files::copy_into(src, st.st_mode & 07777, dir.get(), parts.back());
}

// The lines are joined into one text, each with its own line end: {"etc/shells", "/bin/bash"}
// appends "/bin/bash" and a line feed. Applying the step twice appends twice.
void append_lines(const std::string& path, const std::vector<std::string>& args) {
  Fd root = open_root(path);
  const std::string& rel = args.front();
  Fd dir = files::make_dirs_in_root(root.get(), files::dirname(rel), 0755, files::Links::kInRoot,
                                    path + "/" + rel);
  const std::string name = files::components(rel).back();
  // A link at the name is refused, not followed: the root's file is appended to, nothing else.
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                   0644));
  if (!file) files::throw_errno("cannot append to " + path + "/" + rel);
  std::string text;
  for (std::size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  files::write_all(file.get(), text, path + "/" + rel);
}

// The source is a host path opened with the usual link rules; in the root it keeps its last
// component, so a source ending in /tini/tini becomes usr/bin/tini.
void copy_in(const std::string& path, const std::string& source, const std::string& dir) {
  Fd src(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!src) files::throw_errno("cannot open " + source);
  Fd root = open_root(path);
  copy_to_root(root.get(), src.get(), dir + "/" + files::components(source).back(), source);
}

// The root's program goes to <program>.real, and only once that runs does the wrapper take the
// program's place. A root without the program gets the wrapper alone, unless it is required.
void install_wrapper(const std::string& path, const std::vector<std::string>& args) {
  const std::string& program = args.at(0);
  const std::string& wrapper = args.at(1);
  // The third argument is "required" for dpkg and "optional" for systemctl; it decides below
  // whether a missing program fails the step.
  const bool required = args.at(2) == "required";
  Fd root = open_root(path);
  if (Fd original = open_root_file(root.get(), program)) {
    // Copied, not renamed: the program stays at its own name if the trial run below fails. The
    // step expects the original there; applied a second time it would copy the wrapper over .real.
    copy_to_root(root.get(), original.get(), program + ".real", path + "/" + program);
    const auto run = process::run({"/usr/sbin/chroot", path, "/" + program + ".real", "--version"},
                                  {.input = ""});
    if (run.status != 0) {
      throw StepFailure("/" + program + ".real does not run in the root (status " +
                        std::to_string(run.status) + "): " + text::strip(run.output));
    }
  } else if (errno != ENOENT || required) {
    // errno is still that of open_root_file. ENOENT with an optional program falls through to the
    // wrapper; all else ends the step.
    files::throw_errno("cannot open " + path + "/" + program);
  }
  // The copy is made with the script's own mode bits, not with those of the program it replaces.
  Fd script = open_root_file(root.get(), wrapper);
  if (!script) files::throw_errno("cannot open " + path + "/" + wrapper);
  copy_to_root(root.get(), script.get(), program, path + "/" + program);
}

void copy_matching(const std::string& path, const std::vector<std::string>& args) {
  const std::string& dir = args.at(0);
  const std::string& pattern = args.at(1);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // With flags 0, fnmatch lets * match a leading dot, so dot names, "." and ".." among them,
      // are left out here.
      if (e->d_name[0] != '.' && ::fnmatch(pattern.c_str(), e->d_name, 0) == 0)
        names.push_back(e->d_name);
    }
    ::closedir(d);
  } else {
    files::throw_errno("cannot read " + dir);
  }
  if (names.empty()) throw StepFailure("no file " + pattern + " in " + dir);
  // readdir gives no fixed order; sorting makes the order of the copies, and so the first one to
  // fail, repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) copy_in(path, dir + "/" + name, args.at(2));
}

void clean_archives(const std::string& path) {
  Fd root = open_root(path);
  Fd dir = files::open_in_root(root.get(), "var/cache/apt/archives", O_RDONLY | O_DIRECTORY,
                               files::Links::kInRoot);
  if (!dir) {
    if (errno == ENOENT) return;
    files::throw_errno("cannot open " + path + "/var/cache/apt/archives");
  }
  // closedir closes the descriptor it was given, and dir is still needed for the deletions below,
  // hence the duplicate.
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (!d) files::throw_errno("cannot read " + path + "/var/cache/apt/archives");
  std::vector<std::string> debs;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The names are gathered before anything is unlinked, so this loop does not change the
    // directory while reading it. The length test leaves out a file called just ".deb".
    if (name.size() > 4 && name.ends_with(".deb")) debs.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : debs) {
    struct stat st {};
    // Only what stands in that one directory: a directory named x.deb is left alone.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

// Problems of labelling go to the log and the build continues: every result and every
// std::exception ends in a message, so a kLabel step does not fail through them although it is
// marked fatal.
void label(const std::string& path, Logger& log) {
  try {
    const int result = HostMessage::mirt_set_label_for_velm_interpreter(path);
    if (result == 0) {
      log.info("velm基础环境安装时脚本解释器标记设置成功");
    } else if (result == -1) {
      log.error("velm基础环境安装时脚本解释器标记设置失败,参数错误");
    } else {
      log.error("velm基础环境安装时脚本解释器标记设置失败");
    }
  } catch (const std::exception& e) {
    log.error(std::string("velm基础环境安装时脚本解释器标记设置失败,未知错误:") + e.what());
  }
}

// The output as one record: valid text, without its last line end.
std::string as_record(std::string output) {
  output = utf8::repair(output);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

void check_names(const std::vector<std::string>& names, Logger& log) {
  for (const auto& name : names) {
    if (!process::is_debian_package_reference(name)) {
      throw VelmError(VelmErrors::BUILD_INSTALL_ERROR, log, "软件包名无效: " + name);
    }
  }
}

}  // namespace

std::vector<std::string> EnvBuild::in_root_argv(const std::string& path, const std::string& text,
                                                const std::vector<std::string>& parameters) {
  // --fork is needed with --pid, because a new PID namespace starts with the child, not with the
  // calling process. --mount-proc mounts /proc before the chroot, not the root's own /proc, so a
  // command that needs one inside has to mount it itself.
  std::vector<std::string> argv{"unshare", "--pid",     "--mount",      "--uts",
                                "--ipc",   "--fork",    "--mount-proc", "/usr/sbin/chroot",
                                path,      "/bin/bash", "-c",           text};
  if (!parameters.empty()) {
    // bash gives the first word after the text to $0. Without this filler the first package name
    // would be missing from "$@".
    argv.push_back("velm-build");  // $0
    argv.insert(argv.end(), parameters.begin(), parameters.end());
  }
  return argv;
}

// Reads the release and touches no root, so build can call it early just for its checks and
// updata_config again for the steps. All checks stand before the first step is made.
std::vector<EnvBuild::Step> EnvBuild::config_steps(const std::string& machine,
                                                   const std::string& env,
                                                   const BaseRelease& release, Logger& log) {
  const auto sources = release.get_extra_mirrors();
  if (!sources) {
    throw JsonTypeError("EXTRA_MIRRORS of " + release.parameter_file() + " is null");
  }
  // A line break would make one entry append several lines to sources.list.
  for (const auto& line : *sources) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      throw VelmError(BUILD_INSTALL_ERROR, log, "软件源行中有换行: " + line);
    }
  }
  const std::string extra = release.get_extra_includes();
  // The joined text, split again: each name goes to apt as one argument.
  std::vector<std::string> extra_names;
  // For "a", two blanks and "b" the ends are 1, 2 and 4: "a" is taken, the empty piece between the
  // blanks is skipped, then "b" is taken. With no blank left, find gives npos, which min turns
  // into the text's length.
  for (std::size_t at = 0; at < extra.size();) {
    const std::size_t end = std::min(extra.find(' ', at), extra.size());
    if (end > at) extra_names.push_back(extra.substr(at, end - at));
    at = end + 1;
  }
  check_names(extra_names, log);

  std::vector<Step> steps;
  steps.push_back({Kind::kAppendLines, {"etc/shells", "/bin/bash"}});
  steps.push_back({Kind::kAccountFiles, {}});
  for (const char* script : SCRIPTS) {
    steps.push_back({Kind::kCopyIn, {std::string(CONTAINER_PATH) + "/" + script, "usr/bin"}});
  }
  for (const char* program : {"/host-agent/host-spawn", "/host-agent/hostAgent", "/tini/tini"}) {
    steps.push_back({Kind::kCopyIn, {plugin(program), "usr/bin"}});
  }
  // After the scripts are copied, since the wrappers are read from usr/bin, and before the apt
  // steps, whose dpkg calls then pass through the wrapper.
  steps.push_back({Kind::kWrapper, {"usr/bin/dpkg", "usr/bin/dpkg-wrapper.sh", "required"}});
  steps.push_back({Kind::kWrapper, {"usr/bin/systemctl", "usr/bin/velm-systemctl.py", "optional"}});
  if (!sources->empty()) {
    Step append{Kind::kAppendLines, {"etc/apt/sources.list"}};
    append.args.insert(append.args.end(), sources->begin(), sources->end());
    steps.push_back(append);
  }
  steps.push_back({Kind::kLabel, {}});
  // apt update exits 0 when a source cannot be fetched; with --error-on=any it says so.
  steps.push_back({Kind::kInRoot, {"apt update --error-on=any"}});
  steps.push_back({Kind::kInRoot, {"apt install -f -y"}});
  if (!extra_names.empty()) {
    // The mount is made in the step's own mount namespace and ends with it. The quoted "$@" hands
    // each name to apt as one word, with no shell splitting or expansion.
    Step install{
        Kind::kInRoot,
        {"mount -t proc proc /proc;DEBIAN_FRONTEND=noninteractive apt install \"$@\" -y "}};
    install.args.insert(install.args.end(), extra_names.begin(), extra_names.end());
    install.log_output = true;
    steps.push_back(install);
  }
  // After the extra packages, which are where apt-file comes from: before them there is no
  // apt-file to fetch its index.
  steps.push_back({Kind::kInRoot, {"apt-file update"}, /*fatal=*/false});
  // The semicolon runs locale-gen whatever umount returns, and the step's status is that of
  // locale-gen.
  steps.push_back({Kind::kInRoot, {"umount /proc;locale-gen"}, /*fatal=*/false});
  if (env == "e7u1") {
    steps.push_back({Kind::kCopyMatching,
                     {plugin("/libgtk-3-0"), "*.so*", "usr/lib/" + machine + "-linux-gnu"}});
    for (const char* set : {"vodo", "dova-theme"}) {
      steps.push_back({Kind::kCopyMatching,
                       {plugin(std::string("/") + set), "*.deb", std::string("tmp/") + set}});
      // The copy step before this one creates the directory and fails when no .deb matches, so the
      // glob, expanded by the root's shell, finds files.
      steps.push_back(
          {Kind::kInRoot,
           {std::string("DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/") + set + "/*.deb"}});
    }
    if (machine == "loongarch64") {
      steps.push_back({Kind::kCopyIn, {plugin(PathManager::BIOMETRIC_PROXY_PLUGIN), "usr/bin"}});
    }
  }
  // Registered after the fatal steps that make the root usable: a failure before this leaves no
  // entry, and the constructor's cleanup removes the root. A failure in cleaning the archives
  // afterwards finds it registered and leaves it in place.
  steps.push_back({Kind::kRegister, {}});
  steps.push_back({Kind::kCleanArchives, {}});
  return steps;
}

// Turns StepFailure and std::system_error into the build's failure, or into nothing for a step
// that is not fatal. Other exception types pass through unchanged.
void EnvBuild::apply_step(const Step& step, const std::string& env, const std::string& path,
                          Logger& log) {
  try {
    switch (step.kind) {
      case Kind::kAppendLines:
        append_lines(path, step.args);
        break;
      case Kind::kAccountFiles:
        copy_account_files({USER_CONFIG.begin(), USER_CONFIG.end()}, path,
                           [&log](const std::string& line) { log.error(line); });
        break;
      case Kind::kCopyIn:
        copy_in(path, step.args.at(0), step.args.at(1));
        break;
      case Kind::kWrapper:
        install_wrapper(path, step.args);
        break;
      case Kind::kLabel:
        label(path, log);
        break;
      case Kind::kInRoot: {
        const std::vector<std::string> parameters(step.args.begin() + 1, step.args.end());
        const auto run =
            process::run(in_root_argv(path, step.args.front(), parameters), {.input = ""});
        // Logged before the status is judged, so a failed install leaves its whole output too.
        if (step.log_output) log.info(as_record(run.output));
        if (run.status != 0 && step.fatal) {
          throw StepFailure(step.args.front() + " failed in the root (status " +
                            std::to_string(run.status) +
                            "): " + text::strip(as_record(run.output)).substr(0, 4000));
        }
        break;
      }
      case Kind::kCopyMatching:
        copy_matching(path, step.args);
        break;
      case Kind::kRegister:
        register_environment(env, path, &log);
        break;
      case Kind::kCleanArchives:
        clean_archives(path);
        break;
    }
  } catch (const StepFailure& e) {
    if (!step.fatal) return;
    log.error(e.what());
    throw VelmError(BUILD_INSTALL_ERROR, log, "构建失败");
  } catch (const std::system_error& e) {
    if (!step.fatal) return;
    log.error(e.what());
    throw VelmError(BUILD_INSTALL_ERROR, log, "构建失败");
  }
}

void EnvBuild::updata_config() {
  // The steps run in order and the first fatal failure leaves the loop by exception, so the final
  // record is written only when no step threw.
  for (const Step& step : config_steps(machine_, env, *release, *log)) {
    apply_step(step, env, path, *log);
  }
  log->info("Build Success");
}

}  // namespace velm
