// Authentication, connection lifetime and shutdown of a real server process.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <thread>

#include "harness.h"

namespace discovery_test {
namespace {

// The WebSocket close code for a policy violation, expected here both for refused logins and for
// connections closed as silent.
constexpr int kPolicy = 1008;

// Whole seconds since the Unix epoch, the unit in which these tests send timestamps.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the first message of a new connection and leaves the connection unauthenticated, so the
// caller decides what to answer. If nothing arrives it records a failure and returns an empty
// string.
std::string Challenge(WsClient& ws) {
  auto m = ws.Read();
  EXPECT_TRUE(m && (*m)["type"] == "auth_challenge");
  if (!m) return "";
  std::string c = (*m)["payload"]["challenge"];
  EXPECT_EQ(c.size(), 64u) << "32 random bytes in hex";
  return c;
}

// Each case opens its own connection with a new device and spoils one aspect of the login, so a
// close can be put down to that aspect.
TEST(Auth, RefusedAnswersCloseWithPolicyViolation) {
  ServerProcess server;
  Device known = NewDevice("known");
  {
    // This login binds the known id to its key, which the "known ID with a new key" case depends
    // on. The connection ends with the block.
    WsClient ws(server.port());
    ws.Login(known);
  }
  Device other = NewDevice("other");
  struct Case {
    const char* name;
    // Returns the complete raw message rather than a payload, so that a case can also send another
    // type or broken JSON.
    std::function<std::string(const Device& d, const std::string& challenge)> answer;
  };
  const Case kCases[] = {
      {"signature by another key",
       [&](const Device& d, const std::string& c) {
         // Everything but the signature belongs to d, including a current timestamp.
         Json p = AuthPayload(d, c, Now());
         p["signature"] = AuthPayload(other, c, Now())["signature"];
         return Envelope("auth_response", p);
       }},
      {"signature over another challenge",
       [](const Device& d, const std::string& c) {
         // Reversing keeps the length and the hex digits, so the string is well formed and only
         // its value differs from what the server sent.
         Json p = AuthPayload(d, std::string(c.rbegin(), c.rend()), Now());
         return Envelope("auth_response", p);
       }},
      {"stale timestamp", [](const Device& d, const std::string& c) { return Envelope("auth_response", AuthPayload(d, c, Now() - 400)); }},
      {"future timestamp", [](const Device& d, const std::string& c) { return Envelope("auth_response", AuthPayload(d, c, Now() + 400)); }},
      {"timestamp as text",
       [](const Device& d, const std::string& c) {
         Json p = AuthPayload(d, c, Now());
         // The same moment as a JSON string: the type is wrong, not the value.
         p["timestamp"] = std::to_string(Now());
         return Envelope("auth_response", p);
       }},
      {"device id not a UUID",
       [](const Device& d, const std::string& c) {
         Device bad = d;
         bad.id = "device-1";
         return Envelope("auth_response", AuthPayload(bad, c, Now()));
       }},
      {"known ID with a new key",
       [&](const Device& d, const std::string& c) {
         // Keeps d's own keys and borrows only the id, so the signature fits the key offered but
         // not the key bound to that id.
         Device impostor = d;
         impostor.id = known.id;
         return Envelope("auth_response", AuthPayload(impostor, c, Now()));
       }},
      {"other message first", [](const Device&, const std::string&) { return Envelope("heartbeat", Json{{"timestamp", Now()}}); }},
      {"not JSON", [](const Device&, const std::string&) { return std::string("{\"type\":"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WsClient ws(server.port());
    std::string challenge = Challenge(ws);
    ws.Send(c.answer(NewDevice("d"), challenge));
    EXPECT_EQ(ws.WaitClosed(), kPolicy);
  }
  // The refused key did not displace the bound one.
  WsClient again(server.port());
  // Runs after the impostor case and uses the first key, so a binding overwritten by that attempt
  // would make this login fail.
  EXPECT_FALSE(again.Login(known).empty());
}

TEST(Auth, EachConnectionGetsAFreshChallengeAndToken) {
  ServerProcess server;
  Device d = NewDevice("d");
  WsClient a(server.port()), b(server.port());
  std::string ca = Challenge(a), cb = Challenge(b);
  EXPECT_NE(ca, cb);
  // An answer recorded for one connection does not open another.
  WsClient c(server.port());
  Challenge(c);
  // The device, key and timestamp are all good; the answer is wrong only in using the challenge of
  // connection a instead of c's own.
  c.Send("auth_response", AuthPayload(d, ca, Now()));
  EXPECT_EQ(c.WaitClosed(), kPolicy);
}

// Shortens both timeouts to cover two kinds of silence: a client that never answers its challenge,
// and a logged-in device that sends nothing more.
TEST(Auth, SilentConnectionsAreClosed) {
  ServerProcess server({"--auth-timeout", "1", "--idle-timeout", "2"});
  WsClient unauth(server.port());
  Challenge(unauth);
  EXPECT_EQ(unauth.WaitClosed(5s), kPolicy) << "no answer to the challenge";

  // A device kept alive only by UDP heartbeats stays; a silent one goes.
  Online alive = Connect(server, NewDevice("alive"));
  Online silent = Connect(server, NewDevice("silent"));
  // Shared with the heartbeat thread, which checks it before each send.
  std::atomic<bool> stop{false};
  std::jthread udp([&] {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
    boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), server.port());
    // The token handed out for this connection ties the datagrams to it, as they travel outside
    // the WebSocket.
    std::string beat = "HEARTBEAT " + alive.udp_token;
    while (!stop) {
      boost::system::error_code ec;
      // The overload with an error code keeps a failed send from throwing, since an exception
      // leaving the thread function would end the whole test program.
      s.send_to(boost::asio::buffer(beat), to, 0, ec);
      // At 200 ms, about ten heartbeats fall within the idle timeout of 2 seconds, so a few lost
      // or late ones do no harm.
      std::this_thread::sleep_for(200ms);  // pacing of the heartbeat, not a wait
    }
  });
  // Waiting for the silent device to be dropped also lets the other one go as long without
  // WebSocket traffic, so the check below is a fair comparison.
  EXPECT_EQ(silent.ws->WaitClosed(8s), kPolicy);
  // Must be set before the join, or the loop would never end.
  stop = true;
  udp.join();
  // Only a live connection can answer, so the reply shows that the device was not dropped.
  alive.ws->Send("register", Json{{"id", alive.device.id}, {"name", "alive"}, {"addresses", Json::array()}});
  EXPECT_TRUE(alive.ws->ReadType("all_peers", 5s).has_value()) << "UDP heartbeats kept the device connected";
}

// The second device is paired with the first and acts as the observer: what it is told about the
// first shows whether the change of connection was visible.
TEST(Auth, NewerConnectionReplacesTheOlderWithoutOfflineFlap) {
  ServerProcess server;
  Online a = Connect(server, NewDevice("a"));
  Online b = Connect(server, NewDevice("b"));
  Pair(server, a, b);

  WsClient a2(server.port());
  // Logging in with the same device while the older connection is still open is what makes the
  // server close the older one.
  a2.Login(a.device);
  EXPECT_NE(a.ws->WaitClosed(), -1) << "the older connection is closed";
  a2.Register(a.device, {"192.0.2.9:22000"});
  // An offline notice sent during the switch would have arrived ahead of this update and failed
  // the status check. The new address shows that the update stems from the second connection.
  auto update = b.ws->ReadType("peer_update");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ((*update)["payload"]["status"], "online") << "no offline between the two connections";
  EXPECT_EQ((*update)["payload"]["addresses"], Json::array({"192.0.2.9:22000"}));
}

TEST(Server, HealthAndSigtermShutdown) {
  ServerProcess server;
  auto h = Get(server.port(), "/health");
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.body, (Json{{"status", "ok"}}));
  EXPECT_EQ(Get(server.port(), "/nothing").status, 404u);

  Online a = Connect(server, NewDevice("a"));
  kill(server.pid(), SIGTERM);
  // 1001 is the "going away" close code: the server takes leave of its clients on SIGTERM instead
  // of just dropping them.
  EXPECT_EQ(a.ws->WaitClosed(), 1001);
  // The process must have ended by itself with status 0, not through the signal.
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

TEST(Server, ServesHttpsAndWssWithACertificate) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  testing_support::TempDir tls_dir;
  auto keys = crypto::GenerateKeypair();
  ASSERT_TRUE(keys.has_value());
  auto pem = crypto::GenerateTlsCertificate(*keys, "localhost");
  ASSERT_TRUE(pem.has_value());
  testing_support::WriteFile(tls_dir / "cert.pem", pem->certificate);
  testing_support::WriteFile(tls_dir / "key.pem", pem->private_key);
  ServerProcess server({"--cert", (tls_dir / "cert.pem").string(), "--key", (tls_dir / "key.pem").string()});

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The test trusts exactly the server's own certificate.
  ctx.add_certificate_authority(asio::buffer(pem->certificate));
  // Without this the client would accept any certificate, and the handshake would say nothing
  // about the one passed to the server.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // Takes the TLS stream, so the plain HTTPS client and the WebSocket client can share it. TCP
  // must be connected before the TLS handshake can run over it.
  auto tls_connect = [&](beast::ssl_stream<beast::tcp_stream>& s) {
    beast::get_lowest_layer(s).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    s.handshake(asio::ssl::stream_base::client);
  };

  beast::ssl_stream<beast::tcp_stream> https(io, ctx);
  tls_connect(https);
  beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/health", 11);
  req.set(beast::http::field::host, "localhost");
  beast::http::write(https, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(https, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Json::parse(res.body(), nullptr, false), (Json{{"status", "ok"}}));

  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> wss(io, ctx);
  // The layers come up from the bottom: next_layer() is the TLS stream, and the WebSocket
  // handshake may start only once that is ready.
  tls_connect(wss.next_layer());
  wss.handshake("localhost", "/ws");
  beast::flat_buffer msg;
  wss.read(msg);
  // With exceptions switched off, bad JSON gives a discarded value, so the type check fails
  // instead of the parser throwing.
  Json challenge = Json::parse(beast::buffers_to_string(msg.data()), nullptr, false);
  EXPECT_EQ(challenge["type"], "auth_challenge");
  Device d = NewDevice("tls");
  wss.write(asio::buffer(Envelope("auth_response", AuthPayload(d, challenge["payload"]["challenge"], Now()))));
  // Reads append to the buffer. Without the clear, the challenge and the reply would be parsed as
  // one text and fail.
  msg.clear();
  wss.read(msg);
  EXPECT_EQ(Json::parse(beast::buffers_to_string(msg.data()), nullptr, false)["type"], "auth_success");
}

TEST(Server, HostileMessagesAfterAuthenticationAreIgnored) {
  ServerProcess server;
  Online a = Connect(server, NewDevice("a"));
  // The list goes from text that is no JSON object, through known types with fields of the wrong
  // kind, to 200000 nested arrays and a name of 500000 characters. The large ones must also fit
  // the default message limit, since exceeding it closes the connection.
  const std::string kMessages[] = {
      "not json",
      "[1,2,3]",
      R"({"type":5,"payload":{}})",
      R"({"type":"register","payload":[]})",
      R"({"type":"register","payload":{"id":7,"name":["x"],"addresses":{"a":1}}})",
      R"({"type":"relay_request","payload":{"targetPeerId":1,"sessionId":{}}})",
      R"({"type":"relay_data","payload":{"sessionId":null,"data":7}})",
      R"({"type":"relay_close","payload":{"sessionId":[]}})",
      R"({"type":"connection_request","payload":{"requestId":1,"targetPeerId":null}})",
      R"({"type":"connection_response","payload":{"requestId":{},"accepted":"yes"}})",
      R"({"type":"unpair","payload":{"targetPeerId":"../../etc"}})",
      R"({"type":"heartbeat","payload":{"timestamp":"soon"}})",
      R"({"type":"auth_response","payload":{}})",
      std::string(200000, '[') + std::string(200000, ']'),
      R"({"type":"register","payload":{"id":"x","name":")" + std::string(500000, 'n') + R"("}})",
  };
  // Nothing is read in between. Messages on one connection arrive in order, so the register that
  // follows is reached only after all of these.
  for (const std::string& m : kMessages) a.ws->Send(m);
  // Still connected and served: a register round trip works.
  Json all = a.ws->Register(a.device);
  EXPECT_TRUE(all["peers"].contains(a.device.id)) << all.dump().substr(0, 200);
  EXPECT_EQ(Get(server.port(), "/health").status, 200u);

  // Text that is not UTF-8 fails the WebSocket itself, as the protocol asks.
  a.ws->Send(R"({"type":"register","payload":{"id":")" + std::string(10, '\xff') + R"("}})");
  EXPECT_EQ(a.ws->WaitClosed(), 1007);
}

TEST(Server, MessagesOverTheLimitCloseTheConnection) {
  ServerProcess server({"--max-message", "4096"});
  Online a = Connect(server, NewDevice("a"));
  // The padding alone is 8192 bytes, twice the limit of 4096, while the login before it passed
  // under the same limit. 1009 is the close code for a message that is too big.
  a.ws->Send("heartbeat", Json{{"timestamp", Now()}, {"pad", std::string(8192, 'x')}});
  EXPECT_EQ(a.ws->WaitClosed(), 1009);
}

TEST(Server, ConnectionsAreBounded) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    // Whether a client from a second address still gets in while three connections from the first
    // are open: yes under the per-address limit, no under the total.
    bool other_address_admitted;
  };
  const Case kCases[] = {
      {"per address", {"--max-conns-per-ip", "3"}, true},
      {"in all", {"--max-connections", "3"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.flags);
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<WsClient>(server.port()));
    // Waiting for every challenge makes sure that the server has taken on all three before the
    // fourth one tries.
    for (auto& h : held) EXPECT_TRUE(h->ReadType("auth_challenge").has_value());
    EXPECT_ANY_THROW(WsClient extra(server.port())) << "the fourth connection is refused";
    if (c.other_address_admitted) {
      WsClient from_elsewhere(server.port(), WsClient::Config{.source_ip = "127.0.0.2"});
      EXPECT_TRUE(from_elsewhere.ReadType("auth_challenge").has_value());
    } else {
      EXPECT_ANY_THROW(WsClient extra(server.port(), WsClient::Config{.source_ip = "127.0.0.2"}));
    }
    // A slot freed is a slot again.
    held.pop_back();
    // The server frees the slot only once it notices the close, so early attempts may still be
    // refused. The constructor then throws, which counts as "not yet" and leads to another try
    // within the 5 seconds.
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] {
          try {
            WsClient again(server.port());
            return again.ReadType("auth_challenge", 2s).has_value();
          } catch (const std::exception&) {
            return false;
          }
        },
        5s));
  }
}

}  // namespace
}  // namespace discovery_test
