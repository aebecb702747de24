#include "frontend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/fs/fd.h"
#include "support/support.h"

namespace bridge_test {

namespace {

const char* const kOut = "/tmp/frontend-out";

std::vector<std::string> frontEndEnv(const std::string& configDir,
                                     const std::vector<std::string>& env) {
  // The test backend stops its reader thread by an asynchronous cancel; bound at load time, the
  // reader never holds the loader's lock to bind a symbol, which the front end's dlclose at exit
  // would then wait on for ever.
  std::vector<std::string> all = {"SANE_CONFIG_DIR=" + configDir,
                                  "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                                  "LD_BIND_NOW=1"};
  // The sanitizer runtime goes only where the front end loads the bridge's backend: under it,
  // the test backend's cancelled reader could still leave the loader's lock held, and a direct
  // route's scanimage then hung at exit. Every front end, and the executors it starts, take the
  // test backend's cancel deferred (deferred_cancel.c); a sanitized one (the probe) then lets
  // that library come before its runtime.
  std::string routes;
  try {
    routes = velm::test::read_file(configDir + "/dll.conf");
  } catch (const std::exception&) {
  }
  std::string preload = DEFERRED_CANCEL;
  if (*BRIDGE_PRELOAD && routes.find("vodo") != std::string::npos) {
    preload = std::string(BRIDGE_PRELOAD) + ":" + preload;
  }
  all.push_back("LD_PRELOAD=" + preload);
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

}  // namespace

pid_t startFrontEnd(const Account& user, const std::string& command, const std::string& configDir,
                    const std::vector<std::string>& env, const std::string& base) {
  // The front end takes the shell's place, so that a run given up on can be ended.
  const std::string exec = command.rfind("exec ", 0) == 0 ? "" : "exec ";
  return startAs(user, "/bin/sh", {"-c", exec + command + " >" + base + ".out 2>" + base + ".err"},
                 frontEndEnv(configDir, env));
}

Outcome runFrontEnd(const Account& user, const std::string& command, const std::string& configDir,
                    const std::vector<std::string>& env) {
  static int n = 0;
  mkdir(kOut, 0777);
  chmod(kOut, 0777);
  const std::string base = std::string(kOut) + "/" + std::to_string(++n);
  const pid_t pid = startFrontEnd(user, command, configDir, env, base);
  const int status = waitExit(pid, 120000);
  if (status == -1) {  // given up on: it must not outlive the test, holding its output open
    kill(pid, SIGKILL);
    waitExit(pid, 10000);
  }
  return {status, velm::test::read_file(base + ".out"), velm::test::read_file(base + ".err")};
}

std::string scanimageLines(const std::string& err) {
  std::istringstream in(err);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[20", 0) != 0) kept += line + "\n";
  }
  return kept;
}

std::string bridgeLog(const Account& user) {
  return velm::test::read_file(user.home + "/.log/orvet-sane-virtual-backend.log");
}

void clearBridgeLog(const Account& user) {
  truncate((user.home + "/.log/orvet-sane-virtual-backend.log").c_str(), 0);
}

bool waitGone(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// A file of /proc that may vanish with its process: empty when it cannot be read (a process
// that ends while it is looked at fails the read with ESRCH).
std::string readProc(const std::string& path) {
  try {
    return velm::files::read_file(path).value_or("");
  } catch (const std::system_error&) {
    return "";
  }
}

}  // namespace

std::vector<pid_t> executorsWith(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  for (struct dirent* e; (e = readdir(proc));) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    if (readProc(dir + "/comm") != "vodo-app\n") continue;
    const std::string environ = readProc(dir + "/environ");
    std::istringstream entries(environ);
    for (std::string entry; std::getline(entries, entry, '\0');) {
      if (entry == marker) {
        found.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

void leaveChroot() {
  const char* top = getenv("VELM_SANDBOX_TOP");
  if (!top) throw std::logic_error("leaveChroot runs only in the sandbox");
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd");
  // Entering one's own mount namespace moves the root to the namespace's; the sandbox's tree is
  // then made that root and the machine's tree let go.
  const std::string root = std::string(top) + "/root";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error("leaveChroot: new mount namespace");
  }
  const int own = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (own < 0 || setns(own, CLONE_NEWNS) != 0) throw std::runtime_error("leaveChroot: setns");
  close(own);
  const std::string old = root + "/run/machine-root";
  mkdir(old.c_str(), 0700);
  if (chdir(root.c_str()) != 0 || syscall(SYS_pivot_root, ".", "run/machine-root") != 0 ||
      chdir("/") != 0 || umount2("/run/machine-root", MNT_DETACH) != 0) {
    throw std::runtime_error("leaveChroot: pivot_root");
  }
  rmdir("/run/machine-root");
  if (chdir(cwd) != 0) throw std::runtime_error("leaveChroot: back to the working directory");
}

}  // namespace bridge_test
