/*
 * Drives hole punching between loopback UDP sockets that stand for the two peers, with a scripted
 * STUN server where a public address is needed. Prepare learns that address, and PunchHole then
 * sends punches from the same port until the target answers, a limit passes or a stop is
 * requested. AttemptHolePunch does both steps in one call and returns no open socket. A punch that
 * meets nobody is still a result, with success false and a reason, whereas a failed preparation or
 * an unusable target is an error.
 */
#include "network/holepunch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "stun_wire.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HonestAnswer;
using testing::Responder;
using testing::UdpPeer;

// Scaled down so the protocol's 49 sends fit in about a second.
constexpr HolePunchOptions kFast{10ms, 49, 1000ms};

// The local port stays at its default here; the last test sets it, because there two separate
// calls must leave from one port.
StunClient::Options Stun(const Responder& server) {
  return StunClient::Options{{server.addr()}, 2s};
}

// Compares whole datagrams, so "TESSARY_ACKX" does not count as "TESSARY_ACK".
size_t Count(const std::vector<std::string>& v, std::string_view s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

TEST(HolePunch, BothSidesMeet) {
  Responder server(HonestAnswer);
  // At 20 ms apart, 49 sends take just under a second. The 5 s limit leaves plenty of room for the
  // two tasks to start at different moments.
  HolePuncher a(StunClient(Stun(server)), HolePunchOptions{20ms, 49, 5000ms});
  HolePuncher b(StunClient(Stun(server)), HolePunchOptions{20ms, 49, 5000ms});
  // Both sides prepare before either punches, because each needs the other's public address as its
  // target.
  auto pa = a.Prepare();
  auto pb = b.Prepare();
  ASSERT_TRUE(pa && pb);
  const std::string a_public = pa->public_ip + ":" + std::to_string(pa->public_port);
  const std::string b_public = pb->public_ip + ":" + std::to_string(pb->public_port);

  // The punches must overlap: PunchHole blocks until the other side is heard, and the other side
  // answers only while it is punching too.
  auto fa = std::async(std::launch::async, [&] { return a.PunchHole({}, Clock::now() + 10s, b_public); });
  auto fb = std::async(std::launch::async, [&] { return b.PunchHole({}, Clock::now() + 10s, a_public); });
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(ra->success) << ra->error;
  EXPECT_TRUE(rb->success) << rb->error;
  EXPECT_EQ(ra->remote_addr, b_public);
  EXPECT_EQ(rb->remote_addr, a_public);
  // The punch reuses the port the STUN server saw.
  EXPECT_EQ(ra->local_addr, a_public);
  EXPECT_EQ(rb->local_addr, b_public);
  // After a success the caller receives the open socket; a punch that timed out carries none, as
  // the next test checks.
  EXPECT_TRUE(ra->conn.valid());
}

TEST(HolePunch, SilentTargetGetsEveryPunchThenTimeout) {
  UdpPeer target;
  // An empty server list is enough, because PunchHole is called here without Prepare and needs no
  // STUN answer.
  HolePuncher a(StunClient(StunClient::Options{{}, 1s}), kFast);
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  auto r = a.PunchHole({}, Clock::now() + 30s, target.addr());
  const auto took = Clock::now() - start;
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "hole punch timeout");
  EXPECT_FALSE(r->conn.valid());
  // The 49 sends at 10 ms are done after about half a second, so this also shows that the puncher
  // keeps listening until its full limit of 1000 ms.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 5000ms);

  const auto got = target.Drain();
  EXPECT_EQ(got.size(), 49u);
  EXPECT_EQ(Count(got, "TESSARY_PUNCH"), 49u);
  // Every tenth send is logged, counting from the first: 1, 11, 21, 31, 41.
  for (int n : {1, 11, 21, 31, 41}) {
    EXPECT_NE(log.find("NAT: Sent punch packet " + std::to_string(n) + " to " + target.addr()),
              std::string::npos)
        << n << "\n" << log;
  }
  // These are neighbours of the logged numbers, and the last send. The trailing " to " is needed,
  // since a search for "packet 2" alone would find "packet 21".
  for (int n : {2, 10, 12, 49}) {
    EXPECT_EQ(log.find("NAT: Sent punch packet " + std::to_string(n) + " to "), std::string::npos)
        << n;
  }
}

// Who answers the puncher and with what: only the target's own address with
// one of the two exact datagrams ends the punch.
TEST(HolePunch, OnlyTheTargetsExactDatagramsCount) {
  struct Case {
    const char* name;
    bool from_target;
    std::string payload;
    bool success;
  };
  // The terminated ack is built with an explicit length of 12, the 11 characters plus the NUL.
  // Without the length the string would end at the NUL and equal the good ack.
  const Case cases[] = {
      {"target acks", true, "TESSARY_ACK", true},
      {"target punches", true, "TESSARY_PUNCH", true},
      {"third socket acks", false, "TESSARY_ACK", false},
      {"third socket punches", false, "TESSARY_PUNCH", false},
      {"target sends a longer datagram", true, "TESSARY_ACKX", false},
      {"target sends a prefix", true, "TESSARY_AC", false},
      {"target sends a terminated ack", true, std::string("TESSARY_ACK\0", 12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server(HonestAnswer);
    UdpPeer target;
    UdpPeer third;
    // Both sockets exist in every row and the punch is aimed at the target throughout; only the
    // socket that speaks changes.
    const UdpPeer& sender = c.from_target ? target : third;
    HolePuncher a(StunClient(Stun(server)), HolePunchOptions{10ms, 49, 600ms});
    auto prepared = a.Prepare();
    ASSERT_TRUE(prepared) << prepared.error().message;

    // Started after Prepare, which makes the port to send to known. Sending repeatedly keeps the
    // outcome from hanging on whether a single datagram lands before or after the punch begins.
    std::jthread spray([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sender.SendTo(c.payload, prepared->local_port);
        std::this_thread::sleep_for(5ms);  // pacing the sender, not a wait for state
      }
    });
    auto r = a.PunchHole({}, Clock::now() + 30s, target.addr());
    spray.request_stop();
    // Joined before the drain below, so that the sender's socket is used by one thread at a time.
    spray.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->success, c.success) << r->error;
    // The target has also received punches, so only the acks are counted. One is expected even
    // when the target itself sent an ack.
    const auto answered = Count(sender.Drain(), "TESSARY_ACK");
    if (c.success) {
      EXPECT_EQ(r->remote_addr, target.addr());
      EXPECT_EQ(answered, 1u) << "the answer is acknowledged once";
    } else {
      EXPECT_EQ(r->error, "hole punch timeout");
      EXPECT_EQ(answered, 0u) << "nobody but the target is answered";
    }
  }
}

TEST(HolePunch, CallersDeadlineAndStop) {
  UdpPeer target;
  HolePuncher a(StunClient(StunClient::Options{{}, 1s}));  // the real 10 s limit

  auto start = Clock::now();
  // The caller's 300 ms run out long before the puncher's own limit, and the text tells the two
  // apart: "deadline exceeded" here, "hole punch timeout" for the limit.
  auto r = a.PunchHole({}, Clock::now() + 300ms, target.addr());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "deadline exceeded");
  EXPECT_LT(Clock::now() - start, 3s);

  (void)target.Drain();  // the punch the first attempt sent before its deadline
  std::stop_source stop;
  // This relies on the drain above: a punch left over from the first attempt would trigger the
  // stop before the second attempt had begun.
  std::jthread stopper([&] {
    // Stop once the punch is under way: its first punch has arrived.
    while (!target.Receive(50)) {
    }
    stop.request_stop();
  });
  start = Clock::now();
  // The 60 s deadline and the 10 s limit both lie past the 3 s bound, so only the stop can end
  // this punch in time.
  r = a.PunchHole(stop.get_token(), Clock::now() + 60s, target.addr());
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "cancelled");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HolePunch, UnusableTargetIsAnError) {
  HolePuncher a(StunClient(StunClient::Options{{}, 1s}));
  // In turn: no port, an empty port, an empty host and an unknown service name.
  for (const char* target : {"no-port", "127.0.0.1:", ":4000", "127.0.0.1:no-such-service"}) {
    SCOPED_TRACE(target);
    auto r = a.PunchHole({}, Clock::now() + 1s, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("invalid remote address: ", 0), 0u) << r.error().message;
  }
}

TEST(AttemptHolePunch, PreparesPunchesLogsAndClosesTheSocket) {
  Responder server(HonestAnswer);
  UdpPeer target;
  // Answers the first punch only, at the port it came from. The bounded wait lets the join below
  // return even if no punch arrives.
  std::jthread answer([&] {
    if (auto d = target.Receive(5000)) target.SendTo("TESSARY_ACK", d->second);
  });
  ::testing::internal::CaptureStdout();
  auto ok = AttemptHolePunch(Stun(server), {}, Clock::now() + 10s, target.addr(), kFast);
  answer.join();
  const std::string ok_log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->success) << ok->error;
  EXPECT_EQ(ok->remote_addr, target.addr());
  // Unlike PunchHole, the attempt gives back no open socket even on success.
  EXPECT_FALSE(ok->conn.valid());
  EXPECT_NE(ok_log.find("[INFO] NAT: Hole punch successful to " + target.addr()), std::string::npos)
      << ok_log;

  UdpPeer silent;
  // The 200 ms limit ends this attempt after roughly 20 of the 49 sends, so the limit does not
  // wait for the sends to finish.
  auto failed = AttemptHolePunch(Stun(server), {}, Clock::now() + 10s, silent.addr(),
                                 HolePunchOptions{10ms, 49, 200ms});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->error, "hole punch timeout");

  auto unprepared = AttemptHolePunch(StunClient::Options{{}, 1s}, {}, Clock::now() + 10s,
                                     target.addr(), kFast);
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().message, "failed to prepare hole punch: all STUN servers failed");
}

// Two nodes publish what their public-address query saw and later punch
// each other at exactly those addresses: they meet only when the query and
// the punch leave from the same configured port.
TEST(AttemptHolePunch, PunchesFromThePortItsPublishedAddressWasLearntOn) {
  Responder server(HonestAnswer);
  auto free_port = [] {
    UdpPeer p;  // bound, noted, closed
    return p.port();
  };
  StunClient::Options a_opts{{server.addr()}, 2s, free_port()};
  StunClient::Options b_opts{{server.addr()}, 2s, free_port()};
  // A port just released may be handed out again, so the two picks have to be checked; with equal
  // ports the nodes would share one address.
  ASSERT_NE(a_opts.local_port, b_opts.local_port);

  PublicAddress a_public(a_opts);
  PublicAddress b_public(b_opts);
  ASSERT_TRUE(a_public.Refresh());
  ASSERT_TRUE(b_public.Refresh());
  const std::string a_published = a_public.GetNATInfo().public_addr;
  const std::string b_published = b_public.GetNATInfo().public_addr;
  // Loopback keeps ports as they are, so the published port must be the configured one.
  EXPECT_EQ(a_published, "127.0.0.1:" + std::to_string(a_opts.local_port));
  EXPECT_EQ(b_published, "127.0.0.1:" + std::to_string(b_opts.local_port));

  const HolePunchOptions punch{20ms, 49, 5000ms};
  ::testing::internal::CaptureStdout();
  auto fa = std::async(std::launch::async, [&] {
    return AttemptHolePunch(a_opts, {}, Clock::now() + 10s, b_published, punch);
  });
  auto fb = std::async(std::launch::async, [&] {
    return AttemptHolePunch(b_opts, {}, Clock::now() + 10s, a_published, punch);
  });
  auto ra = fa.get();
  auto rb = fb.get();
  // Both tasks have finished by now, so the captured text holds the lines of both nodes.
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(ra->success) << ra->error;
  EXPECT_TRUE(rb->success) << rb->error;
  EXPECT_EQ(ra->local_addr, a_published);
  EXPECT_EQ(rb->local_addr, b_published);
  // Whoever heard the other's punch first says so.
  EXPECT_NE(log.find("[INFO] NAT: Answered hole punch from 127.0.0.1:"), std::string::npos) << log;

  // The port is free again once the punch is over: the next query binds it.
  EXPECT_TRUE(a_public.Refresh());
}

}  // namespace
}  // namespace network
