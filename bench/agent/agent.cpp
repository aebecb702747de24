// Driver of the run-agent benchmark: measures calls of com.orvet.velmAgent on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names beside the same work done without the agent. Prints one JSON
// object. Modes:
//   token N CMD        run_command_line to its velmLogFinished   vs  script -q -e -c CMD /dev/null
//   lines N PID        N stamped lines through the agent's signals   vs  read from a pty directly
//   bare N             the same lines sent as signals by a plain libdbus sender (the bus's floor)
//   crowd N CMD        N callers at once, each to its finish, with Peer.Ping meanwhile
//                      vs  N parallel script runs of CMD
//   filter BYTES       BYTES through a `cat` filter   vs  cat on the same pipes
//   emit N             the line source: N lines "<CLOCK_MONOTONIC ns> ..." on stdout
#include <fcntl.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../common/timing.h"
#include "common/dbus/connection.h"
#include "common/process/child.h"
#include "common/process/run.h"

namespace {

using namespace velm;
using namespace velm::bench;

constexpr const char* NAME = "com.orvet.velmAgent";
constexpr const char* PATH = "/com/orvet/velmAgent";

std::shared_ptr<dbus::Connection> connect() {
  return dbus::Connection::open(dbus::Connection::system_bus_address());
}

// Records the agent's signals on a loop thread: the finished tokens, and the arrival time and
// stamp of each line signal. The agent signals its caller alone, so calls go through `conn`.
struct Watcher {
  std::shared_ptr<dbus::Connection> conn = connect();
  std::thread loop;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> finished;
  std::vector<double> line_latency_ms;
  std::size_t lines = 0;
  Watcher() {
    conn->subscribe({"", PATH, NAME, "velmLogFinished"}, [this](const dbus::Message& m) {
      std::lock_guard lock(mu);
      finished.insert(m.args.at(0).as_string());
      cv.notify_all();
    });
    conn->subscribe({"", PATH, NAME, "velmStandardLogUpdate"}, [this](const dbus::Message& m) {
      const long long now = monotonic_ns();
      const std::string& line = m.args.at(1).as_string();
      std::lock_guard lock(mu);
      ++lines;
      const long long stamp = std::atoll(line.c_str());
      if (stamp > 0) line_latency_ms.push_back(static_cast<double>(now - stamp) / 1e6);
    });
    loop = std::thread([this] { conn->run(); });
  }
  ~Watcher() {
    conn->stop();
    loop.join();
  }
  void wait(const std::string& token) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(300), [&] { return finished.count(token) > 0; })) {
      throw std::runtime_error("no velmLogFinished for " + token);
    }
  }
};

void run_command_line(dbus::Connection& c, const std::string& cmd, const std::string& token) {
  c.call(NAME, PATH, NAME, "run_command_line",
         {dbus::Value(cmd), dbus::Value("bench"), dbus::Value(token)}, 30000);
}

std::vector<std::string> under_script(const std::string& cmd) {
  return {"script", "-q", "-e", "-c", cmd, "/dev/null"};
}

int counter = 0;
std::string next_token() {
  return "bench_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

nlohmann::json token(int n, const std::string& cmd) {
  Watcher w;
  std::vector<double> velm, raw;
  for (int i = 0; i < n; ++i) {
    const std::string t = next_token();
    auto start = clock_type::now();
    run_command_line(*w.conn, cmd, t);
    w.wait(t);
    velm.push_back(since_ms(start));
    start = clock_type::now();
    process::run(under_script(cmd));
    raw.push_back(since_ms(start));
  }
  return {{"velm", quantile(velm, 0.5)}, {"raw", quantile(raw, 0.5)}};
}

long status_kb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Runs the line source on a pty and hands each line, with the time it was read, to `on_line`.
template <typename OnLine>
void read_source(const std::string& self, int n, OnLine on_line) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "emit", std::to_string(n).c_str(), nullptr);
    ::_exit(127);
  }
  std::string pending;
  char buf[1024];
  for (ssize_t k; (k = ::read(master, buf, sizeof buf)) > 0;) {
    const long long now = monotonic_ns();
    pending.append(buf, static_cast<std::size_t>(k));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      on_line(pending.substr(0, nl), now);
      pending.erase(0, nl + 1);
    }
  }
  ::close(master);
  process::wait_for(pid);
}

nlohmann::json lines(int n, int agent_pid, const std::string& self) {
  Watcher w;
  const long rss_before = status_kb(agent_pid, "VmRSS");
  const std::string t = next_token();
  const auto start = clock_type::now();
  run_command_line(*w.conn, self + " emit " + std::to_string(n), t);
  w.wait(t);
  const double took = since_ms(start);
  const long hwm = status_kb(agent_pid, "VmHWM");
  std::vector<double> velm;
  std::size_t got;
  {
    std::lock_guard lock(w.mu);
    velm = w.line_latency_ms;
    got = w.lines;
  }
  // The same source on a pty read directly.
  std::vector<double> raw;
  read_source(self, n, [&](const std::string& line, long long now) {
    const long long stamp = std::atoll(line.c_str());
    if (stamp > 0) raw.push_back(static_cast<double>(now - stamp) / 1e6);
  });
  return {{"velm", quantile(velm, 0.99)},
          {"raw", quantile(raw, 0.99)},
          {"signals", got},
          {"per_second", static_cast<double>(got) / (took / 1000.0)},
          {"rss_before_kb", rss_before},
          {"hwm_kb", hwm}};
}

// The bus's own floor for the line row: the same source read from a pty by a plain libdbus
// sender, one signal per line as the agent sends them, to the same kind of watcher.
nlohmann::json bare(int n, const std::string& self) {
  Watcher w;
  auto sender = connect();
  const std::string t = next_token();
  const auto start = clock_type::now();
  read_source(self, n, [&](const std::string& line, long long) {
    sender->emit_signal(PATH, NAME, "velmStandardLogUpdate", {dbus::Value(t), dbus::Value(line)},
                        w.conn->unique_name());
  });
  // The last signals may still be on their way.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(w.mu);
      if (w.lines >= static_cast<std::size_t>(n)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double took = since_ms(start);
  std::lock_guard lock(w.mu);
  return {{"p99", quantile(w.line_latency_ms, 0.99)},
          {"signals", w.lines},
          {"per_second", static_cast<double>(w.lines) / (took / 1000.0)}};
}

nlohmann::json crowd(int n, const std::string& cmd) {
  // Each caller a connection of its own, watching for its own signals.
  std::vector<std::unique_ptr<Watcher>> callers;
  for (int i = 0; i < n; ++i) callers.push_back(std::make_unique<Watcher>());
  // Pings the agent every 5 ms until stopped: during the crowd, and during the same runs made
  // without the agent (the agent idle, the machine as loaded), which is the floor of the row.
  struct Pinger {
    std::atomic<bool> done{false};
    std::vector<double> pings;
    std::thread thread;
    Pinger() {
      thread = std::thread([this] {
        auto c = connect();
        while (!done) {
          const auto t = clock_type::now();
          c->call(NAME, PATH, "org.freedesktop.DBus.Peer", "Ping");
          pings.push_back(since_ms(t));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    double p99() {
      done = true;
      thread.join();
      return quantile(pings, 0.99);
    }
  };
  auto during = std::make_unique<Pinger>();
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) tokens.push_back(next_token());
  auto start = clock_type::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        run_command_line(*callers[static_cast<std::size_t>(i)]->conn, cmd,
                         tokens[static_cast<std::size_t>(i)]);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < n; ++i) {
    callers[static_cast<std::size_t>(i)]->wait(tokens[static_cast<std::size_t>(i)]);
  }
  const double velm = since_ms(start);
  const double ping_p99 = during->p99();
  auto beside = std::make_unique<Pinger>();
  start = clock_type::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { process::run(under_script(cmd)); });
    for (auto& t : threads) t.join();
  }
  const double raw = since_ms(start);
  return {{"velm", velm},
          {"raw", raw},
          {"ping_p99", ping_p99},
          {"ping_p99_idle_agent", beside->p99()},
          {"pings", during->pings.size()}};
}

void pump(int from, int to, long long bytes) {
  std::vector<char> block(1 << 16, 'f');
  for (long long left = bytes; left > 0;) {
    const auto k =
        static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    const ssize_t w = ::write(to, block.data(), k);
    if (w <= 0) throw std::runtime_error("write");
    left -= w;
  }
  (void)from;
}

long long drain(int fd) {
  std::vector<char> buf(1 << 16);
  long long total = 0;
  for (ssize_t k; (k = ::read(fd, buf.data(), buf.size())) > 0;) total += k;
  return total;
}

nlohmann::json filter(long long bytes) {
  auto c = connect();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto one = [&](bool through_agent) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const auto start = clock_type::now();
    std::unique_ptr<process::Child> child;
    if (through_agent) {
      c->call(NAME, PATH, NAME, "run_cups_filter",
              {dbus::Value("cat"), dbus::Value("bench"), dbus::Value::unix_fd(in[0]),
               dbus::Value::unix_fd(out[1]), dbus::Value::unix_fd(null_fd),
               dbus::Value::unix_fd(null_fd), dbus::Value::unix_fd(null_fd)},
              30000);
    } else {
      process::SpawnOptions options;
      options.argv = {"cat"};
      options.stdin_fd = in[0];
      options.stdout_fd = out[1];
      child = std::make_unique<process::Child>(options);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::thread writer([&] {
      pump(-1, in[1], bytes);
      ::close(in[1]);
    });
    const long long got = drain(out[0]);
    writer.join();
    ::close(out[0]);
    if (child) child->wait();
    if (got != bytes) throw std::runtime_error("the filter lost bytes");
    return since_ms(start);
  };
  std::vector<double> velm, raw;
  // A transfer's time swings with where the scheduler puts the two ends of the pipes: nine
  // pairs, the order alternating, and the medians.
  for (int i = 0; i < 9; ++i) {
    if (i % 2 == 0) {
      velm.push_back(one(true));
      raw.push_back(one(false));
    } else {
      raw.push_back(one(false));
      velm.push_back(one(true));
    }
  }
  ::close(null_fd);
  return {{"velm", quantile(velm, 0.5)}, {"raw", quantile(raw, 0.5)}};
}

int emit(int n) {
  for (int i = 0; i < n; ++i) {
    std::printf("%lld line %d\n", monotonic_ns(), i);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::stoi(argv[2]) : 20;
  if (mode == "emit") return emit(n);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  nlohmann::json out;
  if (mode == "token" && argc > 3) {
    out = token(n, argv[3]);
  } else if (mode == "lines" && argc > 3) {
    out = lines(n, std::stoi(argv[3]), self);
  } else if (mode == "bare") {
    out = bare(n, self);
  } else if (mode == "crowd" && argc > 3) {
    out = crowd(n, argv[3]);
  } else if (mode == "filter") {
    out = filter(std::stoll(argv[2]));
  } else {
    std::fputs(
        "usage: velm-bench-agent token N CMD | lines N PID | bare N | crowd N CMD | filter BYTES\n",
        stderr);
    return 2;
  }
  std::puts(out.dump().c_str());
  return 0;
}
