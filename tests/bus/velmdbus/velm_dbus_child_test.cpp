// The job kinds' starter: one long-lived thread that runs the starts in turn.
#include "bus/velmdbus/velm_dbus_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velm {
namespace {

using namespace std::chrono_literals;

TEST(Starter, RunsEachStartInTurnOnItsOneThreadAndOutlivesAFailingStart) {
  job_child::Starter starter;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 3; ++i) {
    starter.post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 1) throw std::runtime_error("this start fails");
    });
  }
  // Posted last, so with starts run in turn its completion means the three before it are over. A
  // thread that died or stalled on the throw in the second start would leave this future unready,
  // and the wait would end after 10 s.
  starter.post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
}

TEST(Starter, StoppingWaitsForTheRunningStartAndDropsTheOthers) {
  std::atomic<bool> finished{false}, second_ran{false};
  std::promise<void> running;
  {
    // Declared after the flags and the promise that the starts refer to, so it is destroyed first,
    // at the inner brace and before the expectations read the flags.
    job_child::Starter starter;
    starter.post([&] {
      running.set_value();
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    starter.post([&] { second_ran = true; });
    // Closing the scope earlier could drop the first start too, before it had begun.
    running.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(second_ran);
}

}  // namespace
}  // namespace velm
