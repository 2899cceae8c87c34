#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, RunsTasksReportsThrowsAndCloseJoinsWaitersOnTheStop) {
  std::stop_source stop;
  std::atomic<int> errors{0};
  std::string last_error;
  std::atomic<int> ran{0};
  std::atomic<bool> waiter_ended{false};
  {
    TaskGroup group(stop.get_token(), [&](const std::exception& e) {
      last_error = e.what();
      ++errors;
    });
    ASSERT_TRUE(group.Spawn([&](std::stop_token) { ++ran; }));
    ASSERT_TRUE(group.Spawn([](std::stop_token) { throw std::runtime_error("boom"); }));
    // A task that waits until the group's stop is requested.
    ASSERT_TRUE(group.Spawn([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      waiter_ended = true;
    }));
    stop.request_stop();
    group.Close();
    // Close joined every task: their effects are all visible now.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(last_error, "boom");
    EXPECT_TRUE(waiter_ended.load());
    EXPECT_TRUE(group.closed());
    EXPECT_FALSE(group.Spawn([&](std::stop_token) { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 1) << "a task started after Close";
}

}  // namespace
}  // namespace core
