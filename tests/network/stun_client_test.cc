/*
 * Runs the STUN client, the NAT classifier and the stored public address against scripted UDP
 * servers on loopback. Each Responder is given a function that turns a request and its sender's
 * port into an answer, or into nothing for silence, so a test decides what the server claims to
 * have seen. The client's queries reach these servers as real requests, and the request counts and
 * transaction IDs kept by the servers show what was sent. Timeouts are short where silence is
 * expected, while the bounds on elapsed time are loose enough for a slow machine.
 */
#include "network/stun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stun_wire.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using testing::AddressValue;
using testing::Bytes;
using testing::HonestAnswer;
using testing::IdFromRequest;
using testing::Message;
using testing::Responder;

// The responder still counts the request but sends nothing back, so the client has to run into its
// own timeout.
std::optional<Bytes> Silent(const Bytes&, uint16_t) { return std::nullopt; }

// Answers as a NAT would: `ip` and `port_delta` describe how the mapping
// differs from the real sender.
Responder::Reply Mapping(Bytes ip, int port_delta) {
  // Captured by value because the returned function outlives this call. With port_delta 1, a
  // request from port 40000 is told 40001. The request's own transaction ID is echoed, since the
  // client refuses an answer that carries another one.
  return [ip, port_delta](const Bytes& req, uint16_t from_port) -> std::optional<Bytes> {
    const auto id = IdFromRequest(req);
    return Message(stun::kBindingSuccess, stun::kMagicCookie, id,
                   {{stun::kAttrXorMappedAddress,
                     AddressValue(true, 1, static_cast<uint16_t>(from_port + port_delta), ip, id)}});
  };
}

// The default of 2 s is ample for a server that answers on loopback. Tests that expect silence
// pass a shorter timeout, because they wait it out in full.
StunClient Client(std::vector<std::string> servers, std::chrono::milliseconds timeout = 2s) {
  return StunClient(StunClient::Options{std::move(servers), timeout});
}

// A loopback port nobody listens on: bound, noted, closed.
std::string ClosedPort() {
  // The returned text is built before p is destroyed, so the caller gets the address of a port
  // that has just been released.
  testing::UdpPeer p;
  return p.addr();
}

TEST(StunClient, LoopbackAnswerGivesMappedAndLocalAddress) {
  Responder server(HonestAnswer);
  const StunClient client = Client({server.addr()});
  auto first = client.Query(server.addr());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->public_ip, "127.0.0.1");
  EXPECT_EQ(first->local_ip, "127.0.0.1");
  // Nothing translates addresses between loopback sockets, so the server sees the very port the
  // client bound, and equal address and port classify as kNone.
  EXPECT_EQ(first->public_port, first->local_port);
  EXPECT_NE(first->local_port, 0);
  EXPECT_EQ(first->nat_type, NatType::kNone);

  auto second = client.DiscoverPublicAddress();
  ASSERT_TRUE(second) << second.error().message;
  // One request came from Query and one from DiscoverPublicAddress. With a reused ID, a late
  // answer to the first could pass for an answer to the second.
  const auto ids = server.ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]) << "each request needs a fresh transaction ID";
}

TEST(StunClient, NatTypeFromWhatTheServerSaw) {
  struct Case {
    const char* name;
    Bytes ip;
    int port_delta;
    NatType want;
  };
  // A changed port means symmetric whatever the address does; the address decides only when the
  // port is kept. From local port 50000, a delta of 1 reports 50001 and gives kSymmetric in both
  // of the last two rows.
  const Case cases[] = {
      {"same address and port", {127, 0, 0, 1}, 0, NatType::kNone},
      {"other address, same port", {198, 51, 100, 7}, 0, NatType::kFullCone},
      {"same address, other port", {127, 0, 0, 1}, 1, NatType::kSymmetric},
      {"both differ", {198, 51, 100, 7}, 1, NatType::kSymmetric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server(Mapping(c.ip, c.port_delta));
    auto r = Client({server.addr()}).DiscoverPublicAddress();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->nat_type, c.want);
  }
}

TEST(StunClient, FailingServers) {
  Responder silent(Silent);
  Responder other_txn([](const Bytes& req, uint16_t port) {
    Bytes b = *HonestAnswer(req, port);
    // The transaction ID fills bytes 8 to 19 of the header, so this spoils its last byte and
    // leaves type, length and cookie good. Only the ID check can refuse the answer.
    b[19] ^= 0xFF;
    return std::optional<Bytes>(b);
  });
  Responder error_type([](const Bytes& req, uint16_t) {
    // 0x0111 is the Binding error response. Cookie and ID are right, so the message type alone is
    // at fault.
    return std::optional<Bytes>(Message(0x0111, stun::kMagicCookie, IdFromRequest(req), {}));
  });
  Responder no_address([](const Bytes& req, uint16_t) {
    return std::optional<Bytes>(
        Message(stun::kBindingSuccess, stun::kMagicCookie, IdFromRequest(req), {}));
  });
  struct Case {
    std::string server;
    std::string error_prefix;
  };
  // The closed port is matched only up to the colon, because the system may report a refusal or
  // the read may time out. The last two rows never get as far as a server: one has no port, the
  // other an unknown service name.
  const Case cases[] = {
      {silent.addr(), "failed to read STUN response: i/o timeout"},
      {other_txn.addr(), "transaction ID mismatch"},
      {error_type.addr(), "unexpected STUN message type: 0x0111"},
      {no_address.addr(), "no mapped address in STUN response"},
      {ClosedPort(), "failed to read STUN response: "},
      {"127.0.0.1", "failed to resolve STUN server: "},
      {"127.0.0.1:no-such-service", "failed to resolve STUN server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const auto start = std::chrono::steady_clock::now();
    auto r = Client({c.server}, 300ms).Query(c.server);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().message.rfind(c.error_prefix, 0), 0u) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(StunClient, NextServerAfterAFailure) {
  Responder silent(Silent);
  Responder liar([](const Bytes& req, uint16_t port) {
    Bytes b = *HonestAnswer(req, port);
    b[10] ^= 1;  // an answer to someone else's transaction
    return std::optional<Bytes>(b);
  });
  Responder good(HonestAnswer);

  // Servers are tried in list order: the first times out, the second is refused for its ID, the
  // third answers. One request each shows that a failed server is not asked again within the
  // round.
  auto r = Client({silent.addr(), liar.addr(), good.addr()}, 300ms).DiscoverPublicAddress();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->public_ip, "127.0.0.1");
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_EQ(liar.requests(), 1);
  EXPECT_EQ(good.requests(), 1);

  // When the whole list fails, the separate reasons give way to one summary message.
  auto all = Client({silent.addr(), liar.addr(), ClosedPort()}, 300ms).DiscoverPublicAddress();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "all STUN servers failed");
}

TEST(StunClient, StopEndsTheWaitAndTheRound) {
  Responder silent(Silent);
  Responder good(HonestAnswer);
  std::stop_source stop;
  // Declared after the servers and the stop source it refers to, so it is joined before they are
  // destroyed.
  std::jthread stopper([&] {
    // Stop once the request is known to be waiting on the silent server.
    while (silent.requests() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // The 30 s timeout lies far beyond the 5 s bound below, so only the stop can end this wait in
  // time.
  auto r = Client({silent.addr(), good.addr()}, 30s).DiscoverPublicAddress(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::Errc::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(good.requests(), 0) << "a stopped round must not go on to the next server";
}

TEST(NatType, Texts) {
  // Values outside 1 to 5, negative ones included, share the text of 0.
  const std::pair<int, const char*> cases[] = {
      {0, "Unknown"},         {1, "None (Public IP)"}, {2, "Full Cone"}, {3, "Restricted Cone"},
      {4, "Port Restricted"}, {5, "Symmetric"},        {6, "Unknown"},   {-1, "Unknown"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(NatTypeText(value), text) << value;
}

TEST(NatType, Classification) {
  struct Case {
    const char* mapped_ip;
    uint16_t mapped_port;
    const char* local_ip;
    uint16_t local_port;
    NatType want;
  };
  const Case cases[] = {
      {"203.0.113.4", 40000, "203.0.113.4", 40000, NatType::kNone},
      {"203.0.113.4", 40000, "192.168.1.20", 40000, NatType::kFullCone},
      {"203.0.113.4", 40001, "192.168.1.20", 40000, NatType::kSymmetric},
      {"203.0.113.4", 40001, "203.0.113.4", 40000, NatType::kSymmetric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapped_ip + std::string(":") + std::to_string(c.mapped_port));
    EXPECT_EQ(ClassifyNat(c.mapped_ip, c.mapped_port, c.local_ip, c.local_port), c.want);
  }
}

TEST(PublicAddress, UnknownUntilDiscoveredAndKeptOnLaterFailure) {
  Responder silent(Silent);
  // Declared before the responder whose function refers to it. It is atomic because that function
  // runs while the test thread is blocked in Discover or Refresh.
  std::atomic<bool> answer{true};
  Responder flaky([&](const Bytes& req, uint16_t port) -> std::optional<Bytes> {
    if (!answer) return std::nullopt;
    return Mapping({198, 51, 100, 7}, 0)(req, port);
  });

  PublicAddress failing(StunClient::Options{{silent.addr()}, 200ms});
  EXPECT_EQ(failing.GetNATInfo().public_addr, "");
  EXPECT_EQ(failing.GetNATInfo().nat_type, "Unknown");
  ::testing::internal::CaptureStdout();
  failing.Discover();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[ERROR] NAT: Failed to discover public address: all STUN servers failed"),
            std::string::npos)
      << log;
  EXPECT_EQ(failing.GetNATInfo().public_addr, "");
  EXPECT_EQ(failing.GetNATInfo().nat_type, "Unknown");

  PublicAddress pa(StunClient::Options{{flaky.addr()}, 200ms});
  ::testing::internal::CaptureStdout();
  pa.Discover();
  const std::string found = ::testing::internal::GetCapturedStdout();
  const auto info = pa.GetNATInfo();
  // The port is whatever the query's socket was given, so only the address and the colon are
  // fixed. The log check below then uses the full text.
  EXPECT_EQ(info.public_addr.rfind("198.51.100.7:", 0), 0u) << info.public_addr;
  EXPECT_EQ(info.nat_type, "Full Cone");
  EXPECT_NE(found.find("[INFO] NAT: Discovered public address: " + info.public_addr +
                       " (NAT type: Full Cone)"),
            std::string::npos)
      << found;

  // The same server now falls silent, so the refresh times out after 200 ms with an address
  // already stored.
  answer = false;
  auto refreshed = pa.Refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "all STUN servers failed");
  EXPECT_EQ(pa.GetNATInfo().public_addr, info.public_addr) << "a failed refresh keeps the address";

  answer = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(pa.Refresh());
  const std::string refreshed_log = ::testing::internal::GetCapturedStdout();
  // The pattern stops at the colon because this query may have left from another local port than
  // the first.
  EXPECT_NE(refreshed_log.find("[INFO] NAT: Refreshed public address: 198.51.100.7:"),
            std::string::npos)
      << refreshed_log;
}

}  // namespace
}  // namespace network
