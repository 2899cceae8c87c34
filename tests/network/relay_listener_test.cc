// The code-fed listener: order, back-pressure, and what closing does to
// every waiter and to connections nobody will accept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/relay_conn.h"
#include "network/relay_listener.h"

namespace network {
namespace {

using namespace std::chrono_literals;

// Records the sessions the connections tell the server they closed.
class RecordingClient final : public discovery::DiscoveryClient {
 public:
  core::Result<void> CloseRelay(std::string_view session_id) override {
    std::lock_guard lock(mu_);
    closed.emplace_back(session_id);
    return {};
  }
  discovery::RegisterPayload GetSelfInfo() const override { return {}; }
  bool IsConnected() const override { return true; }
  core::Result<void> RequestConnection(std::string_view, std::string_view) override { return {}; }
  core::Result<void> RequestRelay(std::string_view, std::string_view) override { return {}; }
  core::Result<void> SendRelayData(std::string_view, std::string_view) override { return {}; }
  core::Result<discovery::RelayConnectedPayload> WaitForRelayConnected(
      std::string_view, std::chrono::milliseconds) override {
    return core::Fail(core::Errc::kIo, "unused");
  }
  void AttachRelaySession(const std::string&, std::shared_ptr<discovery::RelaySink>) override {}
  void DetachRelaySession(const std::string&) override {}

  std::vector<std::string> Closed() {
    std::lock_guard lock(mu_);
    return closed;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> closed;
};

class ChannelListenerTest : public ::testing::Test {
 public:
  ChannelListener::Conn Conn(const std::string& session) {
    return std::make_shared<discovery::RelayConn>(client_, session, "peer-" + session);
  }
  RecordingClient client_;
};

TEST_F(ChannelListenerTest, AcceptsInPushOrderAndNamesItselfTheRelayListener) {
  ChannelListener l;
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(l.Push(Conn(s)).has_value());
  for (const char* s : {"s1", "s2", "s3"}) {
    auto c = l.Accept();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->SessionID(), s);
  }
  EXPECT_EQ(l.Addr().Network(), "relay");
  EXPECT_EQ(l.Addr().String(), "listener");
}

// Every way of meeting a closed listener fails with the same text, whether
// the call came before or after the close.
TEST_F(ChannelListenerTest, ClosedListenerFailsPushAndAcceptAndWakesTheirWaiters) {
  struct Case {
    const char* name;
    std::function<core::Result<void>(ChannelListener&, ChannelListenerTest&)> call;
    bool close_first;
  };
  auto push = [](ChannelListener& l, ChannelListenerTest& t) { return l.Push(t.Conn("late")); };
  auto accept = [](ChannelListener& l, ChannelListenerTest&) -> core::Result<void> {
    auto c = l.Accept();
    if (!c) return std::unexpected(c.error());
    return {};
  };
  // With a full queue, a push waits; with an empty one, an accept does.
  const Case cases[] = {
      {"push after close", push, true},
      {"accept after close", accept, true},
      {"push waiting on a full queue", push, false},
      {"accept waiting on an empty queue", accept, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelListener l(2);
    const bool is_push = std::string(c.name).starts_with("push");
    if (is_push) {
      ASSERT_TRUE(l.Push(Conn("a")).has_value());
      ASSERT_TRUE(l.Push(Conn("b")).has_value());
    }
    if (c.close_first) l.Close();
    auto result = std::async(std::launch::async, [&] { return c.call(l, *this); });
    if (!c.close_first) {
      EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "did not wait";
      l.Close();
    }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "a waiter was not woken";
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kListenerClosed);
  }
}

TEST_F(ChannelListenerTest, FullQueueHoldsThePushUntilAnAcceptMakesRoom) {
  ChannelListener l(1);
  ASSERT_TRUE(l.Push(Conn("first")).has_value());
  auto pushed = std::async(std::launch::async, [&] { return l.Push(Conn("second")); });
  EXPECT_EQ(pushed.wait_for(100ms), std::future_status::timeout);
  auto first = l.Accept();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->SessionID(), "first");
  ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pushed.get().has_value());
  auto second = l.Accept();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->SessionID(), "second");
}

// A queued connection nobody will accept is closed, so the far end learns
// the session is over instead of waiting on it; one already accepted is
// its acceptor's, and a second Close changes nothing.
TEST_F(ChannelListenerTest, CloseEndsConnectionsStillQueuedOnce) {
  ChannelListener l;
  ASSERT_TRUE(l.Push(Conn("taken")).has_value());
  auto queued = Conn("queued");
  ASSERT_TRUE(l.Push(queued).has_value());
  auto taken = l.Accept();
  ASSERT_TRUE(taken.has_value());
  l.Close();
  l.Close();
  EXPECT_EQ(client_.Closed(), std::vector<std::string>{"queued"});
  std::vector<uint8_t> buf(4);
  auto r = queued->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, discovery::kClosedConnection);
  auto w = (*taken)->Write("x");
  EXPECT_TRUE(w.has_value()) << "an accepted connection was closed by the listener";
}

}  // namespace
}  // namespace network
