#include "common/dbus/authorize.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velm::dbus {
namespace {

// polkit's CheckAuthorizationFlags: AllowUserInteraction.
constexpr std::uint32_t ALLOW_USER_INTERACTION = 1;
// An administrator may take a while to type a password; a dead polkit must not keep a caller
// waiting for ever.
constexpr int POLKIT_TIMEOUT_MS = 5 * 60 * 1000;

void polkit_grants(Connection& connection, const std::string& sender, const Decision& decision,
                   std::function<void(bool)> done) {
  std::vector<Value> details;
  for (const auto& [key, value] : decision.details) {
    details.push_back(Value::dict_entry(Value(key), Value(bus_text(value))));
  }
  const Value subject = Value::structure(
      {Value("system-bus-name"),
       Value::array("{sv}", {Value::dict_entry("name", Value::variant(Value(sender)))})});
  connection.call_async(POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE, "CheckAuthorization",
                        {subject, Value(decision.action), Value::array("{ss}", std::move(details)),
                         Value(ALLOW_USER_INTERACTION), Value("")},
                        POLKIT_TIMEOUT_MS, [done = std::move(done)](const CallResult& reply) {
                          done(!reply.error && reply.values.size() == 1 &&
                               reply.values[0].signature() == "(bba{ss})" &&
                               reply.values[0].items().at(0).as_bool());
                        });
}

// The threads that run admitted bodies. Bodies wait in one queue and the running threads take
// them in turn, so that a crowd of callers (each body a file test and a reply) is served by the
// one or two threads already awake: waking or starting a thread per caller cost that crowd
// most of its time (each woken thread waits for the scheduler, each one that ends costs every
// CPU a flush of its mappings). A body may wait for a job's lock, or for another caller's body:
// while bodies wait and no thread is free, a watcher starts one more whenever STALL passes
// without a body taken or done. An idle thread waits LINGER for the next caller, and at most
// IDLE_KEPT wait at once.
class Workers {
 public:
  static constexpr std::size_t IDLE_KEPT = 64;
  static constexpr std::chrono::seconds LINGER{30};
  static constexpr std::chrono::milliseconds STALL{2};

  // Throws std::system_error when no thread runs bodies and none can be started.
  void post(std::function<void()> body) {
    std::unique_lock hold(mu_);
    bodies_.push_back(std::move(body));
    if (idle_ > 0) {
      wake_.notify_one();
      return;
    }
    if (threads_ == 0) {
      try {
        start();
      } catch (const std::system_error&) {
        bodies_.pop_back();
        throw;
      }
      return;
    }
    // Every thread is busy: most bodies are short and a busy one takes this next.
    watch_for_stall();
  }

 private:
  // With mu_ held, while bodies wait and no thread is free: the watcher adds one if the busy
  // ones stall.
  void watch_for_stall() {
    if (!watching_) {
      try {
        std::thread([this] { watch(); }).detach();
        watching_ = true;
      } catch (const std::system_error&) {
        // The busy threads still take the bodies when they are done.
      }
      return;
    }
    if (watcher_asleep_) stalled_.notify_one();  // else it looks again within STALL
  }

  // With mu_ held.
  void start() {
    std::thread([this] { work(); }).detach();
    ++threads_;
  }

  void work() {
    ::pthread_setname_np(::pthread_self(), CALLER_THREAD_NAME);
    std::unique_lock hold(mu_);
    for (;;) {
      while (bodies_.empty()) {
        if (idle_ >= IDLE_KEPT) {
          --threads_;
          return;
        }
        ++idle_;
        const bool woken = wake_.wait_for(hold, LINGER, [this] { return !bodies_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      std::function<void()> body = std::move(bodies_.front());
      bodies_.pop_front();
      ++progress_;
      if (!bodies_.empty() && idle_ == 0) watch_for_stall();
      hold.unlock();
      body();
      body = nullptr;  // what it holds (the reply) goes before the next wait
      hold.lock();
      ++progress_;
    }
  }

  // Lives as long as the pool (it bears the callers' threads' name); asleep while no body waits
  // for a thread.
  void watch() {
    ::pthread_setname_np(::pthread_self(), CALLER_THREAD_NAME);
    std::unique_lock hold(mu_);
    for (;;) {
      watcher_asleep_ = true;
      stalled_.wait(hold, [this] { return !bodies_.empty() && idle_ == 0; });
      watcher_asleep_ = false;
      const std::uint64_t seen = progress_;
      stalled_.wait_for(hold, STALL, [&] { return progress_ != seen || bodies_.empty(); });
      if (progress_ != seen || bodies_.empty() || idle_ > 0) continue;
      try {
        start();
      } catch (const std::system_error&) {
        // The busy threads still take them when they are done.
        stalled_.wait_for(hold, STALL);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable stalled_;
  std::deque<std::function<void()>> bodies_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::uint64_t progress_ = 0;  // bodies taken and done
  bool watching_ = false;
  bool watcher_asleep_ = false;
};

// Lives as long as the process: its threads may still run when it ends.
Workers& workers() {
  static Workers* const all = new Workers;
  return *all;
}

}  // namespace

Rule root_or(const std::string& action) {
  return [action](std::uint32_t uid) {
    return uid == 0 ? Decision{Decision::admit, {}} : Decision{Decision::ask, action};
  };
}

void check_caller(Connection& connection, const std::string& sender, Rule rule,
                  std::function<void(const Verdict&)> done) {
  auto judged = [&connection, sender, rule = std::move(rule), done](const CallResult& uid) {
    Verdict verdict;
    if (uid.error) return done(verdict);
    verdict.uid = uid.values[0].as_uint32();
    verdict.uid_known = true;
    Decision decision;
    try {
      decision = rule(verdict.uid);
    } catch (...) {
      return done(verdict);
    }
    if (decision.kind != Decision::ask) {
      verdict.allowed = decision.kind == Decision::admit;
      return done(verdict);
    }
    verdict.asked = true;
    try {
      polkit_grants(connection, sender, decision, [verdict, done](bool granted) mutable {
        verdict.allowed = granted;
        done(verdict);
      });
    } catch (...) {
      done(verdict);  // not even sent
    }
  };
  try {
    connection.get_connection_unix_user(sender, std::move(judged));
  } catch (...) {
    done(Verdict{});
  }
}

void authorize(MethodCall& call, const std::string& action, Logger& log,
               std::function<std::vector<Value>()> admitted) {
  auto reply = call.later();
  check_caller(
      call.connection(), call.sender(), root_or(action),
      [reply, &log, action, admitted = std::move(admitted)](const Verdict& verdict) {
        try {
          if (!verdict.allowed) {
            log.warning("拒绝调用 " + reply->member() + "：调用者 uid " +
                        (verdict.uid_known ? std::to_string(verdict.uid) : std::string("未知")) +
                        " 未获授权");
            reply->fail(ERROR_ACCESS_DENIED, "not authorized for " + action);
            return;
          }
          // The body may test files and start threads: never on the bus thread.
          workers().post([reply, admitted] {
            try {
              reply->answer(admitted);
            } catch (...) {
              // The reply could not be sent (the connection is gone).
            }
          });
        } catch (...) {
          // The reply could not be sent (the connection is gone).
        }
      });
}

}  // namespace velm::dbus
