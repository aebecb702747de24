#include "bus/velmdbus/velm_dbus_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace velm::job_child {

// A cut never splits a character: it falls before one that has not fully arrived.
std::size_t LineSplitter::cut_point() const {
  std::size_t j = line_.size();
  while (j > 0 && line_.size() - j < 3 &&
         (static_cast<unsigned char>(line_[j - 1]) & 0xC0) == 0x80) {
    --j;
  }
  if (j <= 1) return line_.size();
  const auto lead = static_cast<unsigned char>(line_[j - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return line_.size() - (j - 1) < need ? j - 1 : line_.size();
}

std::string LineSplitter::take(std::size_t n) {
  std::string out = line_.substr(0, n);
  line_.erase(0, n);
  return out;
}

namespace {

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "SHELL=", 6) != 0) env.emplace_back(*e);
  }
  env.emplace_back("SHELL=/bin/sh");
  return env;
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The program `name` on the search path (the C library's default one when PATH is unset), as
// posix_spawnp would find it; absent when there is none.
std::optional<std::string> on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The job's command under setpriv, which gives it SIGTERM as soon as the service's thread that
// started it is gone, killed or not: the front end then ends its own children and lets go of its
// marker, instead of running on as a job that nobody follows and that refuses every new one.
// A command that cannot be found fails to start here, as it would without setpriv.
std::vector<std::string> ended_with_service(const std::vector<std::string>& argv) {
  const auto program = on_path(argv.front());
  if (!program) {
    throw std::system_error(ENOENT, std::generic_category(), "cannot start " + argv.front());
  }
  const auto setpriv = on_path("setpriv");
  if (!setpriv) return argv;
  std::vector<std::string> out{*setpriv, "--pdeathsig", "TERM", *program};
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

}  // namespace

std::shared_ptr<process::Child> spawn_merged(const std::vector<std::string>& argv,
                                             files::Fd& read_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) files::throw_errno("pipe");
  files::Fd read(fds[0]);
  files::Fd write_end(fds[1]);
  files::Fd null_in;
  process::SpawnOptions options;
  options.argv = ended_with_service(argv);
  options.stdout_fd = write_end.get();
  options.stderr_fd = write_end.get();
  if (!fd_open(0)) {
    null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    options.stdin_fd = null_in.get();
  }
  options.env = child_environment();
  auto child = std::make_shared<process::Child>(options);
  read_end = std::move(read);
  return child;
}

Starter::Starter() : thread_([this] { run(); }) {}

Starter::~Starter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    starts_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void Starter::post(std::function<void()> start) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) throw std::runtime_error("the service is stopping");
    starts_.push_back(std::move(start));
  }
  cv_.notify_one();
}

void Starter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !starts_.empty(); });
    if (stopping_) return;
    auto start = std::move(starts_.front());
    starts_.pop_front();
    lock.unlock();
    try {
      start();
    } catch (...) {
      // Each start reports its own failures.
    }
    lock.lock();
  }
}

}  // namespace velm::job_child
