/*
 * Runs callers against a private bus to check how a uid and a rule's decision turn into a verdict,
 * and that waiting bodies leave room for others. In both tests a connection's loop runs on its own
 * thread while separate connections act as callers. Verdicts come back through a callback on the
 * loop thread, and bodies answer through their return value. Each loop is stopped and joined
 * before the locals its callbacks use go away.
 */
#include "common/dbus/authorize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/memory_log.h"
#include "support/private_bus.h"

namespace velm::dbus {
namespace {

using namespace std::chrono_literals;

// The verdict on a caller without a polkit on the bus: the uid alone settles it, and what is left
// to polkit is refused.
TEST(CheckCaller, VerdictFromTheUidAndTheRule) {
  test::PrivateBus bus;
  auto conn = Connection::open(bus.address());
  std::thread loop([&] { conn->run(); });
  auto caller = Connection::open(bus.address());
  const std::uint32_t me = getuid();
  struct Case {
    const char* what;
    std::string sender;
    Rule rule;
    bool allowed, uid_known, asked;
  };
  const std::vector<Case> cases = {
      {"admitted", caller->unique_name(),
       [](std::uint32_t) {
         return Decision{Decision::admit, {}};
       },
       true, true, false},
      {"refused", caller->unique_name(),
       [](std::uint32_t) {
         return Decision{Decision::refuse, {}};
       },
       false, true, false},
      {"polkit absent", caller->unique_name(),
       [](std::uint32_t) {
         return Decision{Decision::ask, "com.example.act"};
       },
       false, true, true},
      {"rule throws", caller->unique_name(),
       [](std::uint32_t) -> Decision { throw std::runtime_error("no record"); }, false, true,
       false},
      {"sender gone", ":1.99999",
       [](std::uint32_t) {
         // The rule would admit, yet the caller is refused: no uid can be found for this sender,
         // and without one nothing is allowed.
         return Decision{Decision::admit, {}};
       },
       false, false, false},
  };
  // Lives outside the loop over the rows, so the total also shows a verdict that came twice.
  std::atomic<int> calls{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<std::pair<Verdict, std::thread::id>> got;
    check_caller(*conn, c.sender, c.rule, [&](const Verdict& v) {
      // The count before the increment must equal the row's index: row 2 takes its verdict only
      // after exactly two others. A repeat finds the count moved on and cannot set the promise
      // twice.
      if (calls++ == &c - cases.data()) got.set_value({v, std::this_thread::get_id()});
    });
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [verdict, thread] = future.get();
    EXPECT_EQ(thread, loop.get_id());
    EXPECT_EQ(verdict.allowed, c.allowed);
    EXPECT_EQ(verdict.uid_known, c.uid_known);
    EXPECT_EQ(verdict.asked, c.asked);
    if (c.uid_known) {
      EXPECT_EQ(verdict.uid, me);
    }
  }
  // Gives a stray second verdict time to arrive before the total is compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, static_cast<int>(cases.size()));  // each verdict came once
  conn->stop();
  loop.join();
}

// Bodies that wait for one another: each admitted caller's body runs while the others' wait (a
// job's lock can hold a body), however many there are, and each is answered once.
TEST(Authorize, BodiesThatWaitHoldUpNoOtherCaller) {
  if (getuid() != 0) GTEST_SKIP() << "root is admitted without polkit";
  test::PrivateBus bus;
  auto service = Connection::open(bus.address());
  service->request_name("com.example.Waits", 0);
  test::MemoryLog log;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int expected = 0;
  service->export_object(
      "/w",
      {Interface{"com.example.Waits", {Method{"Wait", {}, {{"all", "b"}}, [&](MethodCall& call) {
                                                authorize(call, "com.example.act", log, [&] {
                                                  std::unique_lock hold(mu);
                                                  ++arrived;
                                                  cv.notify_all();
                                                  // Waiting releases mu, so the other bodies can
                                                  // arrive. If only 8 of 40 could run at once, arrived
                                                  // would stop at 8 and the wait would end in false
                                                  // after 20 s.
                                                  const bool all = cv.wait_for(hold, 20s, [&] {
                                                    return arrived >= expected;
                                                  });
                                                  return std::vector<Value>{Value(all)};
                                                });
                                                // The caller reads the boolean returned by the body,
                                                // not this empty list.
                                                return std::vector<Value>{};
                                              }}}}});
  std::thread loop([&] { service->run(); });
  for (const int crowd : {2, 40}) {
    SCOPED_TRACE(crowd);
    {
      // The previous round's answers have all been collected by now, so no body is still waiting
      // on the old counts.
      std::lock_guard hold(mu);
      arrived = 0;
      expected = crowd;
    }
    std::vector<std::future<bool>> answers;
    for (int i = 0; i < crowd; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        auto caller = Connection::open(bus.address());
        // The 60 s timeout outlasts the body's 20 s wait, so a body that gives up is seen as false
        // and not as a call timeout.
        return caller->call("com.example.Waits", "/w", "com.example.Waits", "Wait", {}, 60000)
            .at(0)
            .as_bool();
      }));
    }
    for (auto& a : answers) EXPECT_TRUE(a.get());
  }
  EXPECT_TRUE(log.records().empty());
  service->stop();
  loop.join();
}

}  // namespace
}  // namespace velm::dbus
