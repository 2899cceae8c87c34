// Relay sessions through a real server process: pairing of the two ends,
// byte-exact ordered forwarding, membership, ends of sessions and bounded
// memory behind a reader that stops reading.
#include <gtest/gtest.h>

#include "harness.h"

namespace discovery_test {
namespace {

// Base64 turns 3 bytes into 4 characters, so 600 KiB of raw data becomes 800 KiB of text.
std::string Chunk(size_t n, uint32_t seed) {
  std::string raw = testing_support::Pattern(n, seed);
  return crypto::Base64Encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

// `server` is declared before the two clients because their initializers connect to it, and it is
// destroyed after them. The constructor pairs a and b, without which relay requests are refused.
struct Relay {
  ServerProcess server;
  Online a, b;
  Relay(std::vector<std::string> args = {})
      : server(std::move(args)), a(Connect(server, NewDevice("a"))), b(Connect(server, NewDevice("b"))) {
    Pair(server, a, b);
  }
  // Opens session `sid` from a to b; both ends see it.
  void Open(const std::string& sid) {
    // Both confirmations are consumed here, so a later ReadType for relay_connected sees only
    // newer sessions.
    a.ws->Send("relay_request", Json{{"targetPeerId", b.device.id}, {"sessionId", sid}});
    auto ca = a.ws->ReadType("relay_connected");
    auto cb = b.ws->ReadType("relay_connected");
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ((*ca)["payload"], (Json{{"sessionId", sid}, {"peerId", b.device.id}, {"peerName", "b"}}));
    EXPECT_EQ((*cb)["payload"], (Json{{"sessionId", sid}, {"peerId", a.device.id}, {"peerName", "a"}}));
  }
};

// The receiver must get the same Base64 text whatever JSON style the sender used, so each payload
// is compared as a string.
TEST(Relay, DataFlowsBothWaysInOrderAndByteExact) {
  Relay r;
  r.Open("s1");
  // The forms a client may write: compact, pretty, sorted keys, escaped.
  const std::vector<std::function<std::string(const std::string&)>> kForms = {
      [](const std::string& d) { return Envelope("relay_data", Json{{"sessionId", "s1"}, {"data", d}}); },
      [](const std::string& d) { return Json{{"type", "relay_data"}, {"payload", {{"sessionId", "s1"}, {"data", d}}}}.dump(2); },
      [](const std::string& d) { return R"({"payload":{"data":")" + d + R"(","sessionId":"s1"},"type":"relay_data"})"; },
      [](const std::string& d) {
        std::string escaped;
        for (char ch : d) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
        return R"({"type":"relay_data","payload":{"sessionId":"s\u0031","data":")" + escaped + R"("}})";
      },
  };
  std::vector<std::string> sent_ab, sent_ba;
  for (int i = 0; i < 40; ++i) {
    // Sizes run 0, 2, 4 up to 65536 at i = 16, then start over at 1 for i = 17. The other
    // direction sends one byte more, which adds multiples of three, so all Base64 padding lengths
    // occur.
    size_t n = i == 0 ? 0 : static_cast<size_t>(1) << (i % 17);
    std::string ab = Chunk(n, static_cast<uint32_t>(i)), ba = Chunk(n + 1, static_cast<uint32_t>(i + 1000));
    r.a.ws->Send(kForms[i % kForms.size()](ab));
    // Shifted by one so the two directions use different forms in the same round.
    r.b.ws->Send(kForms[(i + 1) % kForms.size()](ba));
    sent_ab.push_back(ab);
    sent_ba.push_back(ba);
  }
  // Nothing is read until all 40 rounds are sent, about 260 KB of raw data each way, so order must
  // hold across a backlog.
  for (size_t i = 0; i < sent_ab.size(); ++i) {
    SCOPED_TRACE(i);
    auto at_b = r.b.ws->ReadType("relay_data");
    auto at_a = r.a.ws->ReadType("relay_data");
    ASSERT_TRUE(at_b && at_a);
    EXPECT_EQ((*at_b)["payload"]["sessionId"], "s1");
    EXPECT_EQ((*at_b)["payload"]["data"], sent_ab[i]);
    EXPECT_EQ((*at_a)["payload"]["data"], sent_ba[i]);
  }
}

TEST(Relay, RequestsThatCannotBeServedAreRefused) {
  Relay r;
  // Connected but not paired: it must be refused with the same words as an ID that does not exist.
  Online stranger = Connect(r.server, NewDevice("stranger"));
  r.Open("taken");
  struct Case {
    const char* name;
    std::string target, sid, error;
  };
  const Case kCases[] = {
      {"session id in use", r.b.device.id, "taken", "session id in use"},
      {"session id too long", r.b.device.id, std::string(65, 'x'), "invalid session id"},
      {"target not paired", stranger.device.id, "s2", "peer not online"},
      {"target unknown", NewDevice("x").id, "s3", "peer not online"},
      {"target itself", r.a.device.id, "s4", "peer not online"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    r.a.ws->Send("relay_request", Json{{"targetPeerId", c.target}, {"sessionId", c.sid}});
    auto e = r.a.ws->ReadType("relay_error");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["payload"]["error"], c.error);
  }
}

// IDs s0 to s63 fill the limit of 64, and the 65th request is refused under its own ID.
TEST(Relay, SessionsPerConnectionAreBounded) {
  Relay r;
  for (int i = 0; i < 64; ++i) {
    r.a.ws->Send("relay_request", Json{{"targetPeerId", r.b.device.id}, {"sessionId", "s" + std::to_string(i)}});
    ASSERT_TRUE(r.a.ws->ReadType("relay_connected").has_value()) << i;
  }
  r.a.ws->Send("relay_request", Json{{"targetPeerId", r.b.device.id}, {"sessionId", "one-too-many"}});
  auto e = r.a.ws->ReadType("relay_error");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["payload"], (Json{{"sessionId", "one-too-many"}, {"error", "too many relay sessions"}}));
  // Closing one makes room again.
  r.a.ws->Send("relay_close", Json{{"sessionId", "s0"}});
  // No wait is needed after relay_close, because messages on one connection are handled in order.
  r.a.ws->Send("relay_request", Json{{"targetPeerId", r.b.device.id}, {"sessionId", "again"}});
  auto ok = r.a.ws->ReadType("relay_connected");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["payload"]["sessionId"], "again");
}

// c is paired with a, which must not be enough to join a session between a and b.
TEST(Relay, OnlyMembersSendAndHear) {
  Relay r;
  Online c = Connect(r.server, NewDevice("c"));
  Pair(r.server, r.a, c);
  r.Open("s1");
  c.ws->Send("relay_data", Json{{"sessionId", "s1"}, {"data", Chunk(10, 1)}});
  auto e = c.ws->ReadType("relay_error");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["payload"], (Json{{"sessionId", "s1"}, {"error", "not a member of this session"}}));
  // Uses another seed than c's chunk, so the first data b reads shows whose it was. c has already
  // had its error by now, so its message was handled earlier.
  std::string real = Chunk(10, 2);
  r.a.ws->Send("relay_data", Json{{"sessionId", "s1"}, {"data", real}});
  auto at_b = r.b.ws->ReadType("relay_data");
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ((*at_b)["payload"]["data"], real) << "the intruder's data never reached b";

  // The space and the exclamation mark lie outside the Base64 alphabet; this time a real member is
  // refused, for content.
  r.a.ws->Send("relay_data", Json{{"sessionId", "s1"}, {"data", "not base64!"}});
  auto bad = r.a.ws->ReadType("relay_error");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["payload"]["sessionId"], "s1");
}

TEST(Relay, CloseAndDisconnectEndTheSession) {
  Relay r;
  r.Open("s1");
  r.b.ws->Send("relay_close", Json{{"sessionId", "s1"}});
  auto closed = r.a.ws->ReadType("relay_closed");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)["payload"], (Json{{"sessionId", "s1"}}));
  // "QUJD" is valid Base64 for "ABC", so the error must come from the closed session and not from
  // the data.
  r.a.ws->Send("relay_data", Json{{"sessionId", "s1"}, {"data", "QUJD"}});
  auto gone = r.a.ws->ReadType("relay_error");
  ASSERT_TRUE(gone.has_value()) << "a closed session carries nothing";

  r.Open("s2");
  r.b.ws.reset();
  auto c2 = r.a.ws->ReadType("relay_closed");
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ((*c2)["payload"]["sessionId"], "s2");
  // Read after relay_closed because sessions must end before presence changes; in the other order
  // ReadType would already have dropped this update.
  auto off = r.a.ws->ReadType("peer_update");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ((*off)["payload"]["status"], "offline");
}

TEST(Relay, StalledReaderEndsTheSessionAndMemoryStaysBounded) {
  constexpr size_t kRelayBuffer = 1 << 20;
  ServerProcess server({"--relay-buffer", std::to_string(kRelayBuffer)});
  Online a = Connect(server, NewDevice("a"));
  // Built by hand because Connect offers no way to shrink the receive buffer. A small one keeps
  // the kernel from absorbing much of the burst on b's behalf.
  Online b{NewDevice("b"), std::make_unique<WsClient>(server.port(), WsClient::Config{.receive_buffer = 16384}), "", Json()};
  b.udp_token = b.ws->Login(b.device);
  b.all_peers = b.ws->Register(b.device);
  Pair(server, a, b);
  a.ws->Send("relay_request", Json{{"targetPeerId", b.device.id}, {"sessionId", "s1"}});
  ASSERT_TRUE(a.ws->ReadType("relay_connected").has_value());
  // Taken after setup, so logins and pairing do not count as growth.
  int64_t rss_before = server.RssKb();

  // 100 MiB of Base64 towards b, which from now on reads nothing.
  std::string chunk = Chunk(600 * 1024, 7);
  // 128 messages of 819200 characters each make exactly 100 MiB.
  std::vector<std::string> burst(128, Envelope("relay_data", Json{{"sessionId", "s1"}, {"data", chunk}}));
  // A blocking Send could hang once the server stops reading from a, with the error unread; the
  // ReadType below drives these writes while it listens.
  a.ws->SendInBackground(std::move(burst));
  auto err = a.ws->ReadType("relay_error", 30s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["payload"], (Json{{"sessionId", "s1"}, {"error", "relay buffer full"}}));
  int64_t rss_after = server.RssKb();
  // 48 MiB is far more than the 1 MiB relay buffer, leaving room for allocator overhead, yet under
  // half of the burst, so a server that stored it all would fail.
  EXPECT_LT(rss_after - rss_before, 48 * 1024) << "server grew from " << rss_before << " KiB to " << rss_after;
}

}  // namespace
}  // namespace discovery_test
