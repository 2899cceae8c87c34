/*
 * Checks the blocking behaviour of two channels between threads: BoundedQueue, which stores items
 * up to a capacity, and HandOff, where a send completes only once a receiver has taken the value.
 * Blocking is shown by a short wait that must time out, after which a push, pop, stop or close
 * releases the waiting thread.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushDropsWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.TryPush(i));
  EXPECT_FALSE(q.TryPush(99));
  EXPECT_EQ(q.dropped(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.TryPop(), i);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PopWakesOnPushStopAndClose) {
  BoundedQueue<int> q(1);
  auto waiter = std::async(std::launch::async, [&] { return q.Pop(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  q.TryPush(5);
  EXPECT_EQ(waiter.get(), 5);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return q.Pop(stop.get_token()); });
  // The stop may arrive before or after Pop begins to wait; both orders must give nullopt.
  stop.request_stop();
  EXPECT_EQ(stopped.get(), std::nullopt);

  q.TryPush(6);
  q.Close();
  EXPECT_FALSE(q.TryPush(7));
  EXPECT_EQ(q.Pop(), 6);  // closed queues still drain
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  auto pusher = std::async(std::launch::async, [&] { return q.Push(2); });
  // The single slot still holds 1, so the second push stays blocked until the Pop below frees it.
  EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(pusher.get());
  EXPECT_EQ(q.Pop(), 2);
}

TEST(HandOff, SendReturnsOnlyAfterReceive) {
  HandOff<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);  // give a wrong implementation time to return early
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(HandOff, ManySendersEachDeliveredOnce) {
  HandOff<int> ch;
  constexpr int kSenders = 8;
  std::vector<std::jthread> senders;
  for (int i = 0; i < kSenders; ++i) senders.emplace_back([&ch, i] { EXPECT_TRUE(ch.Send(i)); });
  std::vector<int> got;
  for (int i = 0; i < kSenders; ++i) got.push_back(*ch.Receive());
  // Clearing the vector joins the senders. Arrival order is not fixed, so the values are sorted to
  // show that 0 to 7 each came once.
  senders.clear();
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

TEST(HandOff, StoppedSenderWithdrawsAndCloseReleasesEveryone) {
  HandOff<int> ch;
  std::stop_source stop;
  auto sender = std::async(std::launch::async, [&] { return ch.Send(1, stop.get_token()); });
  // Gives the sender time to start waiting, so that the stop withdraws an offer already made.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_FALSE(sender.get());

  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  EXPECT_EQ(receiver.get(), std::nullopt);  // the withdrawn value never arrives
  EXPECT_FALSE(ch.Send(2));
}

}  // namespace
}  // namespace core
