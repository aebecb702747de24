// Driver of the job-service benchmark: measures calls, jobs and stage signals of org.orvet.velm
// on the bus that DBUS_SYSTEM_BUS_ADDRESS names, and the same work done without the service.
// Prints one JSON object. Modes:
//   reply N        install answered 0 (the marker is held by the caller) beside Peer.Ping
//   crowd N        one caller, then 100 callers at once, all answered 0
//   job N          install to its final signal beside the same script line run directly
//   stage N        "Installation succeeded" printed by the front end to the signal of 80, beside
//                  reading script's pipe directly
//   frontend ...   the bench front end (installed as /usr/bin/velm)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/dbus/connection.h"
#include "common/process/child.h"
#include "common/process/run.h"

namespace {

using namespace velm;
using clock_type = std::chrono::steady_clock;

constexpr const char* NAME = "org.orvet.velm";
constexpr const char* PATH = "/org/orvet/velm";
constexpr const char* TYPESCRIPT = "/var/log/velm/velm-install.log";
const std::vector<dbus::Value> ARGS{dbus::Value("e7"), dbus::Value("/tmp/bench.deb")};

double since_ms(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

long long monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::shared_ptr<dbus::Connection> connect() {
  return dbus::Connection::open(dbus::Connection::system_bus_address());
}

int install(dbus::Connection& c) {
  return c.call(NAME, PATH, NAME, "install", ARGS, 30000).at(0).as_int32();
}

nlohmann::json reply(int n) {
  auto c = connect();
  std::vector<double> velm, ping;
  for (int i = 0; i < n; ++i) {
    auto t = clock_type::now();
    c->call(NAME, PATH, "org.freedesktop.DBus.Peer", "Ping");
    ping.push_back(since_ms(t));
    t = clock_type::now();
    if (install(*c) != 0) throw std::runtime_error("install was admitted: hold the marker");
    velm.push_back(since_ms(t));
  }
  return {{"velm", quantile(velm, 0.5)}, {"raw", quantile(ping, 0.5)}};
}

nlohmann::json crowd(int n) {
  auto c = connect();
  std::vector<double> lone;
  for (int i = 0; i < n; ++i) {
    const auto t = clock_type::now();
    install(*c);
    lone.push_back(since_ms(t));
  }
  std::vector<double> many;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::shared_ptr<dbus::Connection>> callers;
    for (int i = 0; i < 100; ++i) callers.push_back(connect());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::mutex mu;
    std::vector<std::thread> threads;
    for (auto& caller : callers) {
      threads.emplace_back([&, caller] {
        ++ready;
        while (!go) std::this_thread::yield();
        const auto t = clock_type::now();
        install(*caller);
        const double ms = since_ms(t);
        std::lock_guard lock(mu);
        many.push_back(ms);
      });
    }
    while (ready < 100) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
  }
  return {{"velm", quantile(many, 0.99)}, {"raw", quantile(lone, 0.5)}};
}

// Records installStatusChanged on a loop thread.
struct Watcher {
  std::shared_ptr<dbus::Connection> conn = connect();
  std::thread loop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> seen;  // (progress, status)
  std::vector<long long> at;              // monotonic ns of each
  Watcher() {
    conn->subscribe({"", PATH, NAME, "installStatusChanged"}, [this](const dbus::Message& m) {
      const long long now = monotonic_ns();
      std::lock_guard lock(mu);
      seen.emplace_back(m.args.at(1).as_int32(), m.args.at(2).as_int32());
      at.push_back(now);
      cv.notify_all();
    });
    loop = std::thread([this] { conn->run(); });
  }
  ~Watcher() {
    conn->stop();
    loop.join();
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
    at.clear();
  }
  // Waits for the final signal; the time of the first signal whose progress is `progress`.
  long long wait_final(int progress = -1) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(seen.begin(), seen.end(), [](auto& s) { return s.second != 1; });
    });
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].first == progress && seen[i].second == 1) return at[i];
    }
    return -1;
  }
};

std::vector<std::string> script_line() {
  return {"script", "-a", "-e", "-q", "-c", "velm -e e7 -i /tmp/bench.deb", TYPESCRIPT};
}

nlohmann::json job(int n) {
  Watcher w;
  auto c = connect();
  std::vector<double> velm, raw;
  for (int i = 0; i < n; ++i) {
    w.clear();
    auto t = clock_type::now();
    if (install(*c) != 1) throw std::runtime_error("install was refused");
    w.wait_final();
    velm.push_back(since_ms(t));
    t = clock_type::now();
    process::run(script_line());
    raw.push_back(since_ms(t));
  }
  return {{"velm", quantile(velm, 0.5)}, {"raw", quantile(raw, 0.5)}};
}

// The printed time of the stage line in `line`, or -1.
long long stamp_of(const std::string& line) {
  const auto at = line.find("Installation succeeded ");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + 23));
}

nlohmann::json stage(int n) {
  Watcher w;
  auto c = connect();
  std::vector<double> velm, raw;
  for (int i = 0; i < n; ++i) {
    w.clear();
    if (install(*c) != 1) throw std::runtime_error("install was refused");
    const long long got = w.wait_final(80);
    const std::string typescript = [] {
      FILE* f = std::fopen(TYPESCRIPT, "r");
      std::string all;
      char buf[4096];
      size_t k;
      while (f && (k = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, k);
      if (f) std::fclose(f);
      return all;
    }();
    const long long printed =
        stamp_of(typescript.substr(typescript.rfind("Installation succeeded ")));
    velm.push_back(static_cast<double>(got - printed) / 1e6);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    process::SpawnOptions options;
    options.argv = script_line();
    options.stdout_fd = fds[1];
    options.stderr_fd = fds[1];
    process::Child child(options);
    ::close(fds[1]);
    std::string pending;
    char buf[65536];
    ssize_t k;
    double latency = -1;
    while ((k = ::read(fds[0], buf, sizeof buf)) > 0) {
      const long long now = monotonic_ns();
      pending.append(buf, static_cast<std::size_t>(k));
      std::size_t nl;
      while ((nl = pending.find_first_of("\r\n")) != std::string::npos) {
        const long long s = stamp_of(pending.substr(0, nl));
        if (s > 0 && latency < 0) latency = static_cast<double>(now - s) / 1e6;
        pending.erase(0, nl + 1);
      }
    }
    ::close(fds[0]);
    child.wait();
    raw.push_back(latency);
  }
  return {{"velm", quantile(velm, 0.99)}, {"raw", quantile(raw, 0.99)}};
}

int frontend() {
  std::printf("==== Building installation command ====\n");
  std::fflush(stdout);
  ::usleep(50000);
  std::printf("Installation succeeded %lld\n", monotonic_ns());
  std::fflush(stdout);
  ::usleep(50000);
  std::printf("Dependencies resolved\n==== Resources processed ====\n");
  std::fflush(stdout);
  ::usleep(50000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "frontend") return frontend();
  const int n = argc > 2 ? std::stoi(argv[2]) : 20;
  nlohmann::json out;
  if (mode == "reply") {
    out = reply(n);
  } else if (mode == "crowd") {
    out = crowd(n);
  } else if (mode == "job") {
    out = job(n);
  } else if (mode == "stage") {
    out = stage(n);
  } else {
    std::fputs("usage: velm-bench-velmdbus reply|crowd|job|stage N\n", stderr);
    return 2;
  }
  std::puts(out.dump().c_str());
  return 0;
}
