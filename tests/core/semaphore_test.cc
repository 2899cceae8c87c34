#include "core/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Semaphore, PermitsAreCountedAndAStopEndsTheWait) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire());
  EXPECT_EQ(sem.available(), 0);

  // A waiter gets the permit once it comes back.
  std::atomic<bool> got{false};
  std::jthread taker([&] { got = sem.Acquire(); });
  sem.Release();
  ASSERT_TRUE(WaitFor([&] { return got.load(); }));
  taker.join();
  EXPECT_EQ(sem.available(), 0);

  // With no permit coming, a stop ends the wait without one.
  std::atomic<int> outcome{-1};
  std::jthread stopped([&](std::stop_token stop) { outcome = sem.Acquire(stop) ? 1 : 0; });
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(sem.available(), 0);
  sem.Release();
  EXPECT_EQ(sem.available(), 1);

  // A bounded wait takes a free permit and gives up when none comes.
  EXPECT_TRUE(sem.TryAcquireFor(0ms));
  EXPECT_FALSE(sem.TryAcquireFor(5ms));
  EXPECT_EQ(sem.available(), 0);
}

}  // namespace
}  // namespace core
