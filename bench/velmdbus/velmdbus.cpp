// Driver of the job-service benchmark: measures calls, jobs and stage signals of org.orvet.velm
// on the bus that DBUS_SYSTEM_BUS_ADDRESS names, and the same work done without the service.
// Prints one JSON object. Modes:
//   reply N        install answered 0 (the marker is held by the caller) beside Peer.Ping
//   crowd N [R]    one caller N times, then 100 callers at once, all answered 0, and beside
//                  them the same crowd sending Peer.Ping, and the crowd that asks the bus its
//                  own uid before its Ping, taking turns R rounds (default 5)
//   job N          install to its final signal beside the same script line run directly
//   stage N        "Installation succeeded" printed by the front end to the signal of 80, beside
//                  reading script's pipe directly
//   remove N       removal to its final signal beside the same script line run directly
//   build N        a recorded build log replayed by the front end, call to the signal of its
//                  last line (95), beside cat of it read from a pipe; the service's CPU time
//   realbuild ENV  one build of ENV over the bus (the real velm -b), call to its final signal, in
//                  ms; the caller times velm -b run directly beside it
//   display N      get_display of a service object of this process against one ListSessions of
//                  the login manager that the caller started; no job service may own the name
//   frontend ...   the bench front end (installed as /usr/bin/velm); with -b it prints the
//                  file that VELM_BENCH_REPLAY names, then lingers 200 ms
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/timing.h"
#include "bus/velmdbus/velm_dbus.h"
#include "common/dbus/connection.h"
#include "common/process/child.h"
#include "common/process/run.h"

namespace {

using namespace velm;
using namespace velm::bench;

constexpr const char* NAME = "org.orvet.velm";
constexpr const char* PATH = "/org/orvet/velm";
constexpr const char* TYPESCRIPT = "/var/log/velm/velm-install.log";
const std::vector<dbus::Value> ARGS{dbus::Value("e7"), dbus::Value("/tmp/bench.deb")};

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

// 100 callers at once, each making one call; the replies' times in ms. The callers wait asleep
// and the bus is left to settle its new connections first (their signals to polkitd), so that
// neither spinning callers nor the connections' set-up fall into the measured burst.
template <typename Call>
void crowd_round(Call call, std::vector<double>& out) {
  std::vector<std::shared_ptr<dbus::Connection>> callers;
  for (int i = 0; i < 100; ++i) callers.push_back(connect());
  int ready = 0;
  bool go = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  for (auto& caller : callers) {
    threads.emplace_back([&, caller] {
      {
        std::unique_lock lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      const auto t = clock_type::now();
      call(*caller);
      const double ms = since_ms(t);
      std::lock_guard lock(mu);
      out.push_back(ms);
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready == 100; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

// Beside the install crowd, the same crowd sending Peer.Ping, which libdbus answers in the
// service without any of its code: what the bus daemon alone costs a crowd. Its floor: each
// caller first asks the bus daemon its own uid, the one question the service must put to the
// bus for every caller, since a new connection's uid is known only by asking. The crowds take
// turns, `rounds` each; each round's p99s are kept, since on a loaded machine one round may
// meet a burst that its neighbour missed.
nlohmann::json crowd(int n, int rounds) {
  auto c = connect();
  std::vector<double> lone;
  for (int i = 0; i < n; ++i) {
    const auto t = clock_type::now();
    install(*c);
    lone.push_back(since_ms(t));
  }
  std::vector<double> many, pings;
  nlohmann::json each = nlohmann::json::array();
  const auto ping = [](dbus::Connection& caller) {
    caller.call(NAME, PATH, "org.freedesktop.DBus.Peer", "Ping");
  };
  const auto uid_then_ping = [&ping](dbus::Connection& caller) {
    caller.get_connection_unix_user(caller.unique_name());
    ping(caller);
  };
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> v, p, f;
    crowd_round([](dbus::Connection& caller) { install(caller); }, v);
    crowd_round(ping, p);
    crowd_round(uid_then_ping, f);
    each.push_back({quantile(v, 0.99), quantile(p, 0.99), quantile(f, 0.99)});
    many.insert(many.end(), v.begin(), v.end());
    pings.insert(pings.end(), p.begin(), p.end());
  }
  return {{"velm", quantile(many, 0.99)},
          {"raw", quantile(lone, 0.5)},
          {"ping_crowd", quantile(pings, 0.99)},
          {"rounds", each}};
}

// Records one kind's (progress, status) signals on a loop thread; a removal's has no progress.
// The service signals its job's caller alone, so the job is started through `conn`.
struct KindWatcher {
  std::shared_ptr<dbus::Connection> conn = connect();
  std::thread loop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> seen;
  std::vector<clock_type::time_point> at;
  explicit KindWatcher(const std::string& member) {
    const bool progress = member != "removeStatusChanged";
    conn->subscribe({"", PATH, NAME, member}, [this, progress](const dbus::Message& m) {
      const auto now = clock_type::now();
      std::lock_guard lock(mu);
      seen.emplace_back(progress ? m.args.at(1).as_int32() : 0,
                        m.args.at(progress ? 2 : 1).as_int32());
      at.push_back(now);
      cv.notify_all();
    });
    loop = std::thread([this] { conn->run(); });
  }
  ~KindWatcher() {
    conn->stop();
    loop.join();
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
    at.clear();
  }
  // Waits for the final signal: (its time, the time of the first status-1 signal of `progress`).
  std::pair<clock_type::time_point, clock_type::time_point> wait_final(
      int progress = -1, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    auto final_at = [&]() -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].second != 1) return i;
      }
      return std::nullopt;
    };
    if (!cv.wait_for(lock, limit, [&] { return final_at().has_value(); })) {
      throw std::runtime_error("no final signal");
    }
    if (seen[*final_at()].second != 0) throw std::runtime_error("the job failed");
    clock_type::time_point marked{};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].first == progress && seen[i].second == 1) {
        marked = at[i];
        break;
      }
    }
    return {at[*final_at()], marked};
  }
};

std::vector<std::string> script_line() {
  return {"script", "-a", "-e", "-q", "-c", "velm -e e7 -i /tmp/bench.deb", TYPESCRIPT};
}

nlohmann::json job(int n) {
  KindWatcher w("installStatusChanged");
  auto& c = w.conn;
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

// The stamp of the last stage line in the typescript.
long long last_stamp() {
  FILE* f = std::fopen(TYPESCRIPT, "r");
  std::string all;
  char buf[4096];
  size_t k;
  while (f && (k = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, k);
  if (f) std::fclose(f);
  const auto at = all.rfind("Installation succeeded ");
  return at == std::string::npos ? -1 : stamp_of(all.substr(at));
}

// From `t` to the front end's stage line, less the 50 ms it sleeps before it: how long the
// front end took to start.
double start_ms(clock_type::time_point t) {
  const long long from =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<double>(last_stamp() - from) / 1e6 - 50.0;
}

nlohmann::json stage(int n) {
  KindWatcher w("installStatusChanged");
  auto& c = w.conn;
  std::vector<double> velm, raw;
  for (int i = 0; i < n; ++i) {
    w.clear();
    if (install(*c) != 1) throw std::runtime_error("install was refused");
    // The steady clock is CLOCK_MONOTONIC, the front end's stamp.
    const long long got = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              w.wait_final(80).second.time_since_epoch())
                              .count();
    const long long printed = last_stamp();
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

int call_one(dbus::Connection& c, const char* method, const std::string& arg) {
  return c.call(NAME, PATH, NAME, method, {dbus::Value(arg)}, 30000).at(0).as_int32();
}

nlohmann::json remove_job(int n) {
  KindWatcher w("removeStatusChanged");
  auto& c = w.conn;
  std::vector<double> velm, raw, velm_start, raw_start;
  for (int i = 0; i < n; ++i) {
    w.clear();
    auto t = clock_type::now();
    if (call_one(*c, "remove", "vim") != 1) throw std::runtime_error("remove was refused");
    velm.push_back(std::chrono::duration<double, std::milli>(w.wait_final().first - t).count());
    velm_start.push_back(start_ms(t));
    t = clock_type::now();
    process::run({"script", "-a", "-e", "-q", "-c", "DISPLAY=:0 velm -P vim", TYPESCRIPT});
    raw.push_back(since_ms(t));
    raw_start.push_back(start_ms(t));
  }
  return {{"velm", quantile(velm, 0.5)},
          {"raw", quantile(raw, 0.5)},
          {"velm_q", {quantile(velm, 0.25), quantile(velm, 0.75)}},
          {"raw_q", {quantile(raw, 0.25), quantile(raw, 0.75)}},
          {"velm_start", quantile(velm_start, 0.5)},
          {"raw_start", quantile(raw_start, 0.5)}};
}

// utime + stime of `pid`, in ms.
double cpu_ms(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[4096];
  const std::size_t k = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[k] = 0;
  const char* p = std::strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then fields 4..13, then utime (14) and stime (15).
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

nlohmann::json build_job(int n, const std::string& replay) {
  KindWatcher w("buildStatusChanged");
  auto& c = w.conn;
  const auto pid = static_cast<pid_t>(c->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              {dbus::Value(std::string(NAME))})
                                          .at(0)
                                          .as_uint32());
  std::size_t lines = 0;
  {
    FILE* f = std::fopen(replay.c_str(), "r");
    if (!f) throw std::runtime_error("no replay file");
    for (int ch; (ch = std::fgetc(f)) != EOF;) lines += ch == '\n';
    std::fclose(f);
  }
  std::vector<double> velm, raw, cpu;
  for (int i = 0; i < n; ++i) {
    w.clear();
    const double cpu_before = cpu_ms(pid);
    auto t = clock_type::now();
    if (call_one(*c, "buildBaseEnv", "bench") != 1) throw std::runtime_error("build was refused");
    const auto [done, last_line] = w.wait_final(95);
    if (last_line == clock_type::time_point{}) throw std::runtime_error("the last line was lost");
    velm.push_back(std::chrono::duration<double, std::milli>(last_line - t).count());
    cpu.push_back(cpu_ms(pid) - cpu_before);
    t = clock_type::now();
    process::run({"cat", replay});
    raw.push_back(since_ms(t));
  }
  const double v = quantile(velm, 0.5), r = quantile(raw, 0.5);
  return {{"velm", v},
          {"raw", r},
          {"lines", lines},
          {"velm_lines_per_s", static_cast<double>(lines) / v * 1000.0},
          {"raw_lines_per_s", static_cast<double>(lines) / r * 1000.0},
          {"service_cpu_ms", quantile(cpu, 0.5)}};
}

nlohmann::json real_build(const std::string& env) {
  KindWatcher w("buildStatusChanged");
  auto& c = w.conn;
  const auto t = clock_type::now();
  if (call_one(*c, "buildBaseEnv", env) != 1) throw std::runtime_error("build was refused");
  const auto done = w.wait_final(-1, std::chrono::seconds(3600)).first;
  return {{"velm", std::chrono::duration<double, std::milli>(done - t).count()}};
}

nlohmann::json display(int n) {
  VelmDbus service;
  auto c = connect();
  std::vector<double> velm, raw;
  std::string seen;
  for (int i = 0; i < n; ++i) {
    auto t = clock_type::now();
    seen = service.get_display();
    velm.push_back(since_ms(t));
    t = clock_type::now();
    c->call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "ListSessions");
    raw.push_back(since_ms(t));
  }
  if (seen == ":0") throw std::runtime_error("the lookup found no display");
  return {{"velm", quantile(velm, 0.5)}, {"raw", quantile(raw, 0.5)}};
}

int replay_frontend(const char* path) {
  if (!path) return 2;
  FILE* f = std::fopen(path, "r");
  if (!f) return 2;
  char buf[65536];
  std::size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, k, stdout);
  std::fclose(f);
  std::fflush(stdout);
  ::usleep(200000);  // the job reads lines only while its front end runs
  return 0;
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
  if (mode == "frontend") {
    if (argc > 2 && std::string(argv[2]) == "-b")
      return replay_frontend(std::getenv("VELM_BENCH_REPLAY"));
    return frontend();
  }
  const int n = argc > 2 && mode != "realbuild" ? std::stoi(argv[2]) : 20;
  nlohmann::json out;
  try {
    if (mode == "realbuild") {
      out = real_build(argc > 2 ? argv[2] : "");
    } else if (mode == "reply") {
      out = reply(n);
    } else if (mode == "crowd") {
      out = crowd(n, argc > 3 ? std::stoi(argv[3]) : 5);
    } else if (mode == "job") {
      out = job(n);
    } else if (mode == "stage") {
      out = stage(n);
    } else if (mode == "remove") {
      out = remove_job(n);
    } else if (mode == "build") {
      out = build_job(n, std::getenv("VELM_BENCH_REPLAY") ? std::getenv("VELM_BENCH_REPLAY") : "");
    } else if (mode == "display") {
      out = display(n);
    } else {
      std::fputs(
          "usage: velm-bench-velmdbus reply|job|stage|remove|build|display N\n"
          "       velm-bench-velmdbus crowd N [ROUNDS]\n"
          "       velm-bench-velmdbus realbuild ENV\n",
          stderr);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velm-bench-velmdbus %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  std::puts(out.dump().c_str());
  return 0;
}
