/*
 * Starts the processes that system-bus tests talk to or watch: a service in a new copy of the test
 * program, polkitd, a dbus-monitor under another user, and short commands run as a given user.
 * Nothing here is told when a peer is ready, so the code polls every 20 ms for a bus name, a text
 * in a file or a count of names, up to a limit. Objects own their child process and end it in the
 * destructor. A peer that does not come up is reported as a test failure, and the constructor
 * still returns.
 */
#include "support/bus_peers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "common/dbus/authorize.h"
#include "common/dbus/connection.h"
#include "common/fs/fd.h"
#include "common/process/run.h"
#include "common/process/spawn.h"

namespace velm::test {

using namespace std::chrono_literals;

// The limit is tested before each query, so a limit of zero returns false without asking the bus.
bool wait_for_owner(const std::string& name, std::chrono::milliseconds limit) {
  auto conn = dbus::Connection::open(dbus::Connection::system_bus_address());
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (conn->name_has_owner(name)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

namespace {

// A file that is missing or cannot be opened reads as an empty string, which the polling below
// takes as not there yet.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits up to 10 s for `text` in the file at `path`.
bool file_shows(const std::string& path, const std::string& text) {
  // The whole file is read again each round, so a text that was half written in one round is found
  // in a later one.
  for (int i = 0; i < 500; ++i) {
    if (file_text(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

BusListener::BusListener(const std::string& user) {
  // The process id and a counter keep the paths of several listeners, and of test programs running
  // side by side, apart.
  static int serial = 0;
  path_ = "/tmp/velm-bus-listener-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  files::Fd out(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) throw std::system_error(errno, std::generic_category(), path_);
  // id prints the number and a newline; only the part before the newline goes into setpriv's
  // arguments.
  const auto uid = process::run({"id", "-u", user}).output;
  const auto gid = process::run({"id", "-g", user}).output;
  process::SpawnOptions options;
  options.argv = {"setpriv",
                  "--reuid=" + uid.substr(0, uid.find('\n')),
                  "--regid=" + gid.substr(0, gid.find('\n')),
                  "--init-groups",
                  "--",
                  "dbus-monitor",
                  "--system"};
  // Both streams go to the one file, so an error message from setpriv or dbus-monitor turns up in
  // the failure text below.
  options.stdout_fd = out.get();
  options.stderr_fd = out.get();
  child_ = std::make_unique<process::Child>(options);
  // Its own name comes after its match rules are in place.
  if (!file_shows(path_, "member=NameAcquired")) {
    ADD_FAILURE() << "the listener did not come up: " << file_text(path_);
  }
}

BusListener::~BusListener() {
  child_->send_signal(SIGTERM);
  // The wait reaps the child; an exception from it must not leave the destructor, which would end
  // the test program.
  try {
    child_->wait();
  } catch (...) {
  }
  ::unlink(path_.c_str());
}

std::string BusListener::heard() {
  // The number is new for each call, so a mark left in the file by an earlier call cannot satisfy
  // this wait.
  const std::string mark = "velm-listener-mark-" + std::to_string(++marks_);
  auto conn = dbus::Connection::open(dbus::Connection::system_bus_address());
  conn->emit_signal("/org/velm/test", "org.velm.test.Listener", "Mark", {dbus::Value(mark)});
  if (!file_shows(path_, mark)) ADD_FAILURE() << "the listener did not get " << mark;
  return file_text(path_);
}

bool send_and_leave(pid_t service, const std::string& user, const std::vector<std::string>& argv) {
  auto watcher = dbus::Connection::open(dbus::Connection::system_bus_address());
  const auto names = [&] {
    return watcher
        ->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")
        .at(0)
        .items()
        .size();
  };
  // Counted while the service still runs. The watcher's own name is in both counts and cancels
  // out, but another peer that joins or leaves in the meantime would upset the comparison.
  const std::size_t names_before = names();
  // The service is stopped before the caller starts, so it cannot handle the message while the
  // caller is still on the bus.
  if (::kill(service, SIGSTOP) != 0) return false;
  run_as(user, argv);
  for (int i = 0; i < 250 && names() != names_before; ++i) std::this_thread::sleep_for(20ms);
  // Asked once more after at most 250 rounds of 20 ms. The service is continued whatever the
  // answer, so a failed wait does not leave it stopped.
  const bool gone = names() == names_before;
  ::kill(service, SIGCONT);
  return gone;
}

ServiceUnderTest::ServiceUnderTest(const std::string& fresh_case,
                                   const std::vector<std::string>& args,
                                   const std::string& bus_name,
                                   const std::vector<std::string>& prefix) {
  process::SpawnOptions options;
  options.argv = prefix;
  // The link is resolved here, in the test program: passed on as /proc/self/exe, it would name
  // whichever program opened it, such as the prefix.
  options.argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  options.argv.push_back("--velm-fresh-case=" + fresh_case);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  child_ = std::make_unique<process::Child>(options);
  if (!wait_for_owner(bus_name, 20s)) ADD_FAILURE() << "the service did not come up";
  pid_ = child_->pid();
  // With a prefix, the spawned process may be strace with the service as its child, so /proc is
  // searched for a process whose parent is the spawned one. A prefix like env that turns into the
  // service has no such child, and pid_ stays as it is.
  if (!prefix.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state;
      pid_t ppid = 0;
      // The fields of stat used here are the first four: pid, name, state and parent pid. A
      // process that ended since the listing fails to read and is passed over.
      if (stat >> pid >> comm >> state >> ppid && ppid == child_->pid()) pid_ = std::stoi(pid);
    }
  }
}

ServiceUnderTest::~ServiceUnderTest() {
  // A service behind a prefix is killed on its own, since killing the prefix need not end it. Only
  // the spawned process is a child of the test, so only that one is waited for.
  if (pid_ != child_->pid()) ::kill(pid_, SIGKILL);
  child_->send_signal(SIGKILL);
  child_->wait();
}

std::size_t ServiceUnderTest::threads() const {
  std::size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != dbus::CALLER_THREAD_NAME) ++n;
  }
  return n;
}

long ServiceUnderTest::status_kb(const std::string& key) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer one that begins with it. For "VmHWM:  1234 kB",
    // stol skips the blanks and stops before the unit, giving 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

Polkitd::Polkitd() {
  process::SpawnOptions options;
  options.argv = {"/usr/lib/polkit-1/polkitd", "--no-debug"};
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.stdout_fd = null_fd;
  options.stderr_fd = null_fd;
  child_ = std::make_unique<process::Child>(options);
  ::close(null_fd);
  if (!wait_for_owner("org.freedesktop.PolicyKit1", 20s))
    ADD_FAILURE() << "polkitd did not come up";
}

Polkitd::~Polkitd() { stop(); }

void Polkitd::stop() {
  // The child is dropped after the first stop, so the destructor does nothing when a test has
  // already stopped polkitd.
  if (!child_) return;
  child_->send_signal(SIGTERM);
  child_->wait();
  child_.reset();
}

std::pair<int, std::string> run_as(const std::string& user, const std::vector<std::string>& argv) {
  const auto uid = process::run({"id", "-u", user}).output;
  const auto gid = process::run({"id", "-g", user}).output;
  // The group and the supplementary groups are switched along with the user, so none of the test's
  // own groups remain. The "--" keeps setpriv from reading the command's options as its own.
  std::vector<std::string> words{"setpriv", "--reuid=" + uid.substr(0, uid.find('\n')),
                                 "--regid=" + gid.substr(0, gid.find('\n')), "--init-groups", "--"};
  words.insert(words.end(), argv.begin(), argv.end());
  auto result = process::run(words);
  return {result.status, result.output};
}

}  // namespace velm::test
