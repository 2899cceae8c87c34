/*
 * Runs real discovery clients against a scripted WebSocket server on loopback, with the test
 * playing the server's part message by message. Results are read from three places: what arrives
 * at the server, the client's event queues and the log lines caught by LogWatch. Session sets up a
 * connected pair; its Flush sends a marker through the client's read loop, after which Drain can
 * empty a queue and a count of zero means something. The client works on threads of its own, so
 * state is read after a wait, a Flush or a join. Clients are closed before the server they talk to
 * goes away.
 */
#include "discovery/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/time.h"
#include "discovery/relay_conn.h"
#include "fixture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace discovery {
namespace {

using discovery_test::Authenticate;
using discovery_test::LogWatch;
using discovery_test::ScriptedServer;
using discovery_test::ServerConn;
using nlohmann::json;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

constexpr char kSelf[] = "dev-self";

// The short times keep the tests quick. Back-off is counted in units: a wait logged as 30s lasts
// 30 times backoff_unit, 300 ms with the 10 ms set here. Tests that need a long or very short wait
// change the field on the returned copy.
ClientOptions Options(const std::string& url, bool with_keys = true) {
  ClientOptions o;
  o.server_url = url;
  o.self_info = {kSelf, "Self", std::vector<std::string>{"10.0.0.1:4000"}, ""};
  // GenerateKeypair returns a result that is dereferenced unchecked, so a key pair must come out
  // of it. With the field left unset the client cannot answer an auth_challenge, which one test
  // relies on.
  if (with_keys) o.keypair = *crypto::GenerateKeypair();
  o.proxy = ProxySettings{};  // the test machine's proxy settings never apply
  o.heartbeat_interval = 50ms;
  o.backoff_unit = 10ms;
  o.handshake_timeout = 5s;
  o.close_wait = 200ms;
  return o;
}

// One entry in the form shared by peer_update payloads and the values of the all_peers map.
json Peer(const std::string& id, const std::string& status = "online") {
  return {{"id", id}, {"name", "N-" + id}, {"addresses", json::array()}, {"status", status}};
}

// A client connected to a scripted server, running and (unless told not
// to) authenticated, with the register message consumed.
struct Session {
  // Connect comes before Run, and Accept after both, because the test thread is also the one that
  // plays the server. Checks here are EXPECT, not ASSERT: ASSERT returns from the function, which
  // a constructor does not allow. A failed set-up therefore goes on into the test body.
  explicit Session(ClientOptions o, bool authenticate = true, std::string token = "")
      : server(std::make_unique<ScriptedServer>()) {
    // Whatever URL the options carried is replaced, which is why callers pass an empty one.
    o.server_url = server->Url();
    client = std::make_unique<Client>(std::move(o));
    auto r = client->Connect();
    EXPECT_TRUE(r.has_value()) << r.error().message;
    client->Run();
    conn = server->Accept();
    EXPECT_NE(conn, nullptr);
    if (authenticate && conn) {
      EXPECT_TRUE(Authenticate(*conn, kSelf, token).has_value());
      // Taking the first register off the connection here lets a later ReceiveType("register")
      // stand for a new registration.
      register_msg = conn->ReceiveType("register");
      EXPECT_TRUE(register_msg.has_value());
    }
  }
  ~Session() {
    // Left to the member order, conn would be destroyed before client, and the client would see
    // its connection drop while still running. The explicit resets end the client first.
    client.reset();
    conn.reset();  // sockets go before the server's io_context
  }

  // Waits until every message sent so far has been handled: the read loop
  // handles messages in order, so a marker seen means all before it were.
  void Flush() {
    // The number makes each marker id new, so a marker left by an earlier Flush that timed out
    // cannot be mistaken for this one.
    const std::string id = "marker-" + std::to_string(++markers);
    ASSERT_TRUE(conn->Send("peer_update", Peer(id)));
    ASSERT_TRUE(WaitUntil(
        [&] {
          // One pass takes out each event and puts the others back at the end. With [a, marker-1]
          // queued, a goes round to the back, the marker is removed and [a] remains. As the marker
          // is the last event sent, the others keep their order. The queue needs a free place for
          // it: PeerEvents holds 10, and a marker dropped from a full queue makes the wait run
          // out.
          for (size_t n = client->PeerEvents().size(); n > 0; --n) {
            auto e = client->PeerEvents().TryPop();
            if (!e) break;
            if (e->id == id) return true;
            client->PeerEvents().TryPush(std::move(*e));
          }
          return false;
        },
        10s));
  }

  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<Client> client;
  std::shared_ptr<ServerConn> conn;
  std::optional<json> register_msg;
  int markers = 0;
};

// Takes what is queued at this moment and does not wait for more, so a caller first makes sure, by
// Flush or WaitUntil, that the client has handled its messages.
template <class T>
std::vector<T> Drain(core::BoundedQueue<T>& q) {
  std::vector<T> out;
  while (auto e = q.TryPop()) out.push_back(std::move(*e));
  return out;
}

// Covers the whole walk through the URL list, first with a live server at its end and then with
// none.
TEST(DiscoveryClient, TriesFallbacksInOrderWithTheirLogLines) {
  LogWatch log;
  ScriptedServer server;
  const std::string dead1 = "ws://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/ws";
  const std::string dead2 = "ws://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/ws";
  ClientOptions o = Options(dead1);
  // The malformed URL stands between two usable ones to show that it is passed over without a log
  // line: the expected list below goes from dead1 straight to dead2.
  o.fallback_urls = {"::not a url::", dead2, server.Url()};
  Client client(o);
  ASSERT_TRUE(client.Connect().has_value());
  EXPECT_EQ(client.ActiveUrl(), server.Url());

  std::vector<std::string> got;
  // Cutting up to and including the first space leaves each line starting at its level tag, so it
  // can be compared with the prefixes below.
  for (const auto& l : log.Lines()) {
    if (l.find("[DISCOVERY]") != std::string::npos) got.push_back(l.substr(l.find(" ") + 1));
  }
  const std::vector<std::string> want_prefixes = {
      "[INFO] [DISCOVERY] Connecting to discovery server at " + dead1 + " (attempt 1)",
      "[WARN] [DISCOVERY] Failed to connect to " + dead1 + ": ",
      "[INFO] [DISCOVERY] Trying fallback discovery server at " + dead2,
      "[WARN] [DISCOVERY] Failed to connect to " + dead2 + ": ",
      "[INFO] [DISCOVERY] Trying fallback discovery server at " + server.Url(),
      "[INFO] [DISCOVERY] Connected to fallback discovery server: " + server.Url(),
  };
  ASSERT_EQ(got.size(), want_prefixes.size());
  // Only the beginnings are compared, since the two failure lines end in an error text that is not
  // fixed here. The size check above keeps the index inside want_prefixes.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(want_prefixes[i])) << got[i];
  client.Close();

  // With every URL down the last error is reported.
  ClientOptions none = Options(dead1);
  none.fallback_urls = {dead2};
  Client failing(none);
  auto r = failing.Connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("all discovery servers failed: dial tcp 127.0.0.1:"))
      << r.error().message;
}

// Returns a UDP socket on loopback that the caller must close, or -1 if the port is taken. TCP and
// UDP port numbers are separate, so it can use the number on which a WebSocket server already
// listens.
int BindUdp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> ReceiveDatagram(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // poll gives 0 on time-out and -1 on error; both come back as nullopt. An empty datagram would
  // instead give an empty string, so the two cases stay apart.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Walks through one complete session twice, from challenge to close. The two rounds differ in the
// token handed to Authenticate, which decides whether a UDP heartbeat runs beside the WebSocket
// one.
TEST(DiscoveryClient, AuthenticatesRegistersAndSendsHeartbeats) {
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {{"with UDP token", "tok123"}, {"without UDP token", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    auto server = std::make_unique<ScriptedServer>();
    // The UDP heartbeat goes to the WebSocket's host and port number.
    const int udp = BindUdp(server->port());
    ASSERT_GE(udp, 0);
    ClientOptions o = Options(server->Url());
    const std::string public_key = o.keypair->PublicKeyString();
    Client client(o);
    ASSERT_TRUE(client.Connect().has_value());
    client.Run();
    auto conn = server->Accept();
    ASSERT_NE(conn, nullptr);
    // The socket is open by now, but IsConnected stays false until authentication has succeeded.
    EXPECT_FALSE(client.IsConnected());
    auto answer = Authenticate(*conn, kSelf, c.token);
    ASSERT_TRUE(answer.has_value()) << "signature did not verify";
    EXPECT_EQ((*answer)["publicKey"], public_key);
    // Both sides count in Unix seconds. The difference may be up to 5 either way, which leaves
    // room for a slow machine between signing and checking.
    EXPECT_LE(std::abs((*answer)["timestamp"].get<int64_t>() -
                       core::ToUnixSeconds(core::Clock::now())),
              5);
    auto reg = conn->ReceiveType("register");
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ((*reg)["payload"],
              json::parse(R"({"id":"dev-self","name":"Self","addresses":["10.0.0.1:4000"]})"));
    // The client changes its state on its own thread. Waiting for this line first is what lets
    // IsConnected be read once, without polling.
    EXPECT_TRUE(log.WaitFor("Registered with discovery server with ID: dev-self"));
    EXPECT_TRUE(client.IsConnected());
    auto hb = conn->ReceiveType("heartbeat");
    ASSERT_TRUE(hb.has_value());
    // The lower bound rejects a zero or a count taken from process start; the exact time is not
    // compared.
    EXPECT_GT((*hb)["payload"]["timestamp"].get<int64_t>(), 1'700'000'000);

    if (!c.token.empty()) {
      // A time-out yields nullopt, which does not equal the string, so this line checks both that
      // a datagram came and what it holds.
      EXPECT_EQ(ReceiveDatagram(udp, 10s), "HEARTBEAT tok123");
      EXPECT_EQ(log.Count("Received UDP heartbeat token"), 1u);
      EXPECT_EQ(log.Count("UDP Heartbeat loop started to 127.0.0.1:" +
                          std::to_string(server->port())),
                1u);
    } else {
      // A second WebSocket heartbeat means at least one UDP tick passed.
      ASSERT_TRUE(conn->ReceiveType("heartbeat").has_value());
      // The socket was bound before the client started, so any datagram sent since then would be
      // waiting in it and be returned at once.
      EXPECT_EQ(ReceiveDatagram(udp, 100ms), std::nullopt);
      EXPECT_EQ(log.Count("UDP Heartbeat loop started"), 0u);
    }
    EXPECT_EQ(log.Count("Authentication successful, registering with discovery server"), 1u);
    ::close(udp);
    client.Close();
    // Close has to perform the WebSocket closing handshake: the server sees status 1000, the
    // normal end, and not a dropped connection.
    EXPECT_EQ(conn->WaitEnded(), 1000);
    conn.reset();
  }
}

// Separates the senders that need authentication from those that need just an open connection.
// Neither session gets past authentication: the first is not sent a challenge, the second has no
// key to answer with.
TEST(DiscoveryClient, SendersCheckTheirPreconditions) {
  LogWatch log;
  Session s(Options(""), /*authenticate=*/false);
  Client& c = *s.client;
  // Without a key pair the challenge goes unanswered.
  ClientOptions no_keys = Options("", /*with_keys=*/false);
  Session keyless(no_keys, false);
  ASSERT_TRUE(keyless.conn->Send("auth_challenge", {{"challenge", "abc"}}));
  EXPECT_TRUE(log.WaitFor("Cannot authenticate: no keypair available"));

  for (Client* client : {&c, keyless.client.get()}) {
    struct Case {
      const char* name;
      std::function<core::Result<void>()> call;
      const char* error;  // "" = written
      const char* type;
    };
    // The table is built anew for each client because its lambdas capture the loop variable by
    // reference. The first three calls are refused before authentication; the other four are
    // written to the open connection and must turn up at the server.
    const Case cases[] = {
        {"relay request", [&] { return client->RequestRelay("p", "s1"); },
         "not connected or authenticated", ""},
        {"connection request", [&] { return client->RequestConnection("p", "r1"); },
         "not connected or authenticated", ""},
        {"unpair", [&] { return client->NotifyUnpair("p"); }, "not connected or authenticated",
         ""},
        {"relay data", [&] { return client->SendRelayData("s1", "QUJD"); }, "", "relay_data"},
        {"relay close", [&] { return client->CloseRelay("s1"); }, "", "relay_close"},
        {"accept relay", [&] { return client->AcceptRelay("s1"); }, "", "relay_response"},
        {"connection response",
         [&] { return client->RespondToConnectionRequest("r1", "p", false, "busy"); }, "",
         "connection_response"},
    };
    ServerConn& conn = client == &c ? *s.conn : *keyless.conn;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      auto r = k.call();
      // An empty error text marks a call that must succeed. For those, the return value is not
      // enough: the message also has to arrive with the type named in the table.
      if (*k.error != '\0') {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, k.error);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_TRUE(conn.ReceiveType(k.type).has_value());
      }
    }
  }
  // NotifyUnpair was refused for both clients, so its log line must not have been written either.
  EXPECT_EQ(log.Count("UNPAIR: Notifying"), 0u);

  // A client that never connected writes nothing at all.
  Client idle(Options("ws://127.0.0.1:1/ws"));
  // Here there is no connection at all, and the message is the shorter "not connected", unlike the
  // refusal for a connected but unauthenticated client.
  auto r = idle.SendRelayData("s1", "QQ==");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "not connected");
}

// After authentication the refused senders of the test above work, and changes to the node's own
// addresses are pushed to the server.
TEST(DiscoveryClient, AuthenticatedSendersWrite) {
  LogWatch log;
  Session s(Options(""));
  ASSERT_TRUE(s.client->RequestRelay("peer-b", "s9").has_value());
  auto m = s.conn->ReceiveType("relay_request");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["payload"], json::parse(R"({"targetPeerId":"peer-b","sessionId":"s9"})"));
  ASSERT_TRUE(s.client->RequestConnection("peer-b", "req-1").has_value());
  m = s.conn->ReceiveType("connection_request");
  ASSERT_TRUE(m.has_value());
  // The caller passes just the target and a request id; the requester's id and addresses are
  // filled in from the client's self_info.
  EXPECT_EQ((*m)["payload"]["requesterId"], kSelf);
  EXPECT_EQ((*m)["payload"]["requestId"], "req-1");
  EXPECT_EQ((*m)["payload"]["addresses"], json::array({"10.0.0.1:4000"}));
  ASSERT_TRUE(s.client->NotifyUnpair("peer-b").has_value());
  ASSERT_TRUE(s.conn->ReceiveType("unpair").has_value());
  EXPECT_EQ(log.Count("UNPAIR: Notifying discovery server about unpairing peer-b"), 1u);

  // New addresses are registered again at once.
  s.client->UpdateAddresses({"10.0.0.2:4000"});
  m = s.conn->ReceiveType("register");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["payload"]["addresses"], json::array({"10.0.0.2:4000"}));
  s.client->SetPublicAddress("203.0.113.5:4000");
  m = s.conn->ReceiveType("register");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["payload"]["publicAddr"], "203.0.113.5:4000");
  EXPECT_EQ(s.client->GetSelfInfo().public_addr, "203.0.113.5:4000");
  // Three lines are awaited: one from the Session's set-up, one from UpdateAddresses and one from
  // SetPublicAddress.
  EXPECT_TRUE(log.WaitFor("Registered with discovery server with ID: dev-self", 10s, 3));
}

// Provokes a register whose write fails, to show that the log line follows the write and not the
// decision to register.
TEST(DiscoveryClient, RegisteredIsLoggedOnlyForAWrittenRegister) {
  LogWatch log;
  Session s(Options(""), /*authenticate=*/false);
  ASSERT_TRUE(s.conn->Send("auth_challenge", {{"challenge", "c"}}));
  ASSERT_TRUE(s.conn->ReceiveType("auth_response").has_value());
  // auth_success and a close frame arrive together: the client answers the
  // close before its register can go out, so that write fails.
  const std::string close_payload("\x03\xe8", 2);
  // Opcode 1 is a text frame and 8 a close frame. The two payload bytes are the status in network
  // order, 0x03 * 256 + 0xe8 = 1000. Sending both frames in one SendRaw is what brings them in
  // together; two separate sends could leave time for the register to go out.
  ASSERT_TRUE(s.conn->SendRaw(discovery_test::Frame(1, R"({"type":"auth_success","payload":{}})") +
                              discovery_test::Frame(8, close_payload)));
  ASSERT_TRUE(log.WaitFor("Authentication successful, registering with discovery server"));
  EXPECT_TRUE(log.WaitFor("[ERROR] [DISCOVERY] Discovery write error: "));
  EXPECT_TRUE(log.WaitFor("Discovery connection closed gracefully"));
  // The count is taken after the failed write and the close have both been logged. No further
  // auth_success is sent, so a reconnect cannot add the line later.
  EXPECT_EQ(log.Count("Registered with discovery server"), 0u);
}

TEST(DiscoveryClient, PresenceEventsAndFullQueue) {
  LogWatch log;
  Session s(Options(""));
  json three = json::object();
  // The json object keeps its keys sorted, so the entries arrive as a, b, dev-self, which makes
  // got[2] this node's own.
  for (const char* id : {"a", "b", kSelf}) three[id] = Peer(id);
  ASSERT_TRUE(s.conn->Send("all_peers", {{"peers", three}}));
  ASSERT_TRUE(WaitUntil([&] { return s.client->PeerEvents().size() == 3; }, 10s));
  // This node's own entry of all_peers is queued too.
  auto got = Drain(s.client->PeerEvents());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].id, kSelf);

  json twelve = json::object();
  // The queue was emptied above and holds 10, so of these twelve events exactly two are dropped,
  // with one warning each.
  for (int i = 0; i < 12; ++i) twelve["p" + std::to_string(100 + i)] = Peer("p" + std::to_string(100 + i));
  ASSERT_TRUE(s.conn->Send("all_peers", {{"peers", twelve}}));
  EXPECT_TRUE(log.WaitFor("[WARN] [DISCOVERY] PeerEvents channel full, dropping event", 10s, 2));
  EXPECT_EQ(log.Count("PeerEvents channel full"), 2u);
  EXPECT_EQ(Drain(s.client->PeerEvents()).size(), 10u);

  // A presence update about this node itself is not news.
  ASSERT_TRUE(s.conn->Send("peer_update", Peer(kSelf, "offline")));
  // The update about the other peer is sent second. Since messages are handled in order, its
  // arrival shows that the one about this node was already dealt with.
  ASSERT_TRUE(s.conn->Send("peer_update", Peer("other", "offline")));
  ASSERT_TRUE(WaitUntil([&] { return s.client->PeerEvents().size() >= 1; }, 10s));
  s.Flush();
  got = Drain(s.client->PeerEvents());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "other");
  EXPECT_EQ(got[0].status, "offline");
}

// Malformed input must neither end the connection nor stop the messages after it from being
// handled.
TEST(DiscoveryClient, BadMessagesAreLoggedAndSkipped) {
  LogWatch log;
  Session s(Options(""));
  // Three ways to fail before any payload is looked at: no JSON at all, JSON that is not an
  // object, and a type that is not a string. They account for the three unmarshal errors counted
  // below.
  for (const char* bad : {"not json", "[1,2]", R"({"type":7,"payload":{}})"}) {
    ASSERT_TRUE(s.conn->Send(std::string(bad)));
  }
  // Wrong member types decode to empty fields instead of failing.
  ASSERT_TRUE(s.conn->Send(R"({"type":"relay_connected","payload":"just text"})"));
  ASSERT_TRUE(s.conn->Send(
      R"({"type":"peer_update","payload":{"id":["x"],"name":5,"addresses":"a","status":{}}})"));
  ASSERT_TRUE(s.conn->Send(R"({"type":"connection_response","payload":{"requestId":1,"accepted":"yes"}})"));
  // An unknown type is passed over without an unmarshal error, so the count below stays at three.
  ASSERT_TRUE(s.conn->Send(R"({"type":"no_such_type","payload":{}})"));
  s.Flush();
  EXPECT_EQ(log.Count("[ERROR] [DISCOVERY] Discovery json unmarshal error: "), 3u);
  auto peers = Drain(s.client->PeerEvents());
  ASSERT_EQ(peers.size(), 1u);
  // The update whose members all had wrong types is still queued, equal to a default-constructed
  // payload.
  EXPECT_EQ(peers[0], PeerUpdatePayload{});
  auto connected = Drain(s.client->RelayConnectedEvents());
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0], RelayConnectedPayload{});
  auto responses = Drain(s.client->ConnectionResponseEvents());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_FALSE(responses[0].accepted);
  // The number given as requestId became an empty string and "yes" became false, hence nothing
  // between "request=" and the space.
  EXPECT_EQ(log.Count("Connection response: request= accepted=false"), 1u);
  EXPECT_TRUE(s.client->IsConnected());
}

TEST(DiscoveryClient, NoticesAreLoggedAndQueued) {
  LogWatch log;
  Session s(Options(""));
  ASSERT_TRUE(s.conn->Send("unpair_event", {{"unpairedById", "p1"}, {"unpairedByName", "Bob"}}));
  // The inner braces around the single address make a JSON array with one element, which is why it
  // decodes to a vector of one string below.
  ASSERT_TRUE(s.conn->Send("connection_request", {{"requesterId", "p2"},
                                                  {"requesterName", "Eve"},
                                                  {"requestId", "r7"},
                                                  {"targetPeerId", kSelf},
                                                  {"addresses", {"1.1.1.1:1"}},
                                                  {"publicAddr", ""}}));
  ASSERT_TRUE(s.conn->Send("connection_response",
                           {{"requestId", "r8"}, {"requesterId", kSelf}, {"accepted", true}}));
  // One Flush covers all three notices, although they go to three different queues: a single read
  // loop handles them in order before it reaches the marker.
  s.Flush();
  EXPECT_EQ(log.Count("UNPAIR: Received unpair event from Bob (p1)"), 1u);
  EXPECT_EQ(log.Count("Connection request from Eve (p2)"), 1u);
  EXPECT_EQ(log.Count("Connection response: request=r8 accepted=true"), 1u);
  EXPECT_EQ(Drain(s.client->UnpairEvents()), std::vector<UnpairEventPayload>({{"p1", "Bob"}}));
  auto req = Drain(s.client->ConnectionRequestEvents());
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].addresses, std::vector<std::string>{"1.1.1.1:1"});
  EXPECT_EQ(Drain(s.client->ConnectionResponseEvents()).size(), 1u);
}

// A pairing event counts only while a PIN registered by ExpectPairing is open, and each accepted
// event uses one up. The same event is sent in every step, so what changes the outcome is the PIN
// and nothing in the message.
TEST(DiscoveryClient, PairingOnlyForAnOpenPinAndOnlyOnce) {
  LogWatch log;
  Session s(Options(""));
  const json event = {{"deviceId", "p-new"}, {"name", "Phone"}, {"publicKey", "KEY"}};
  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  struct Step {
    const char* name;
    std::optional<int64_t> expect;  // ExpectPairing before the event
    bool queued;
  };
  // Steps build on each other. The second opens a PIN until now + 300 and uses it, so the third is
  // refused; the fourth registers one that ended 10 seconds ago; the fifth shows that a lapsed PIN
  // does not block a new one.
  const Step steps[] = {
      {"nothing registered", std::nullopt, false},
      {"open PIN", now + 300, true},
      {"same PIN again", std::nullopt, false},
      {"lapsed PIN", now - 10, false},
      {"another open PIN", now + 300, true},
  };
  size_t refused = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.expect) s.client->ExpectPairing(*st.expect);
    ASSERT_TRUE(s.conn->Send("pairing_complete", event));
    // For the refused steps an empty queue proves something only once the event has been handled,
    // which Flush makes sure of.
    s.Flush();
    auto got = Drain(s.client->PairingEvents());
    EXPECT_EQ(got.size(), st.queued ? 1u : 0u);
    if (st.queued && !got.empty()) {
      EXPECT_EQ(got[0], (PairingEvent{"p-new", "Phone", "KEY"}));
    }
    if (!st.queued) ++refused;
    // The count runs over the whole log, so it is compared with the running total: 1 after the
    // first step, 2 after the third, 3 after the fourth.
    EXPECT_EQ(log.Count("[WARN] [DISCOVERY] Ignoring pairing event from Phone (p-new)"), refused);
  }
  EXPECT_EQ(log.Count("Received pairing event: Phone (p-new)"), 2u);

  // PINs asked for over and over open only a bounded number of pairings.
  for (size_t i = 0; i < 3 * Client::kMaxOpenPins; ++i) s.client->ExpectPairing(now + 300);
  size_t accepted = 0;
  for (size_t i = 0; i < 3 * Client::kMaxOpenPins; ++i) {
    ASSERT_TRUE(s.conn->Send("pairing_complete", event));
    s.Flush();
    accepted += Drain(s.client->PairingEvents()).size();
  }
  EXPECT_EQ(accepted, Client::kMaxOpenPins);
}

// Whatever way the server ends the connection, the client comes back. Only the log line differs:
// 1000 and 1001 count as a graceful end, while another status or a dropped socket is a read error.
TEST(DiscoveryClient, ServerCloseReconnects) {
  struct Case {
    const char* name;
    std::function<void(ServerConn&)> end;
    const char* line;
  };
  const Case cases[] = {
      {"going away", [](ServerConn& c) { c.CloseWith(1001); },
       "[INFO] [DISCOVERY] Discovery connection closed gracefully"},
      {"normal", [](ServerConn& c) { c.CloseWith(1000); },
       "[INFO] [DISCOVERY] Discovery connection closed gracefully"},
      {"policy", [](ServerConn& c) { c.CloseWith(1008); },
       "[WARN] [DISCOVERY] Discovery read error: "},
      {"dropped", [](ServerConn& c) { c.Drop(); }, "[WARN] [DISCOVERY] Discovery read error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    Session s(Options(""));
    c.end(*s.conn);
    EXPECT_TRUE(log.WaitFor(c.line));
    auto again = s.server->Accept();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(log.WaitFor("Successfully reconnected to discovery server"));
    // The text says 1s, but with the 10 ms unit from Options the wait is about 10 ms.
    EXPECT_EQ(log.Count("[WARN] [DISCOVERY] Discovery connection lost. Reconnecting in 1s..."), 1u);
    // The first reconnection attempt counts from 1 again.
    EXPECT_EQ(log.Count("(attempt 1)"), 2u);
    // The new connection starts unauthenticated: the client must answer a fresh challenge and
    // register again before IsConnected holds.
    ASSERT_TRUE(Authenticate(*again, kSelf, "").has_value());
    EXPECT_TRUE(again->ReceiveType("register").has_value());
    EXPECT_TRUE(WaitUntil([&] { return s.client->IsConnected(); }, 10s));
    // again was declared after s and would be destroyed first, so the client would see a lost
    // connection. Ending the client by hand avoids that.
    s.client.reset();
    again.reset();
  }
}

TEST(DiscoveryClient, BackoffGrowsToThirtyUnits) {
  LogWatch log;
  ClientOptions o = Options("");
  // Up to the second 30s line the client waits 1 + 2 + 4 + 8 + 16 + 30 = 61 units, so 61 ms plus
  // the failed attempts, well within the 20 s allowed.
  o.backoff_unit = 1ms;
  Session s(o);
  // The server goes away for good: every reconnection attempt fails.
  s.conn->Drop();
  s.conn.reset();
  s.server.reset();
  ASSERT_TRUE(log.WaitFor("Reconnecting in 30s...", 20s, 2));
  std::vector<std::string> delays;
  for (const auto& l : log.Lines()) {
    // 16 is the length of "Reconnecting in ", so what remains is the delay with its dots, such as
    // "4s...".
    if (auto at = l.find("Reconnecting in "); at != std::string::npos) delays.push_back(l.substr(at + 16));
  }
  ASSERT_GE(delays.size(), 7u);
  // The client keeps retrying while the log is read, so more than seven delays may have been
  // collected; only the first seven are compared.
  delays.resize(7);
  // The delay doubles from 1 and is capped: after 16 comes 30, not 32, and it stays there.
  EXPECT_EQ(delays, (std::vector<std::string>{"1s...", "2s...", "4s...", "8s...", "16s...",
                                              "30s...", "30s..."}));
  // A wait comes before each attempt, so by the seventh delay six attempts have failed. The
  // attempt number goes on rising after the delay has reached its cap.
  EXPECT_GE(log.Count("[ERROR] [DISCOVERY] Discovery reconnect failed: all discovery servers failed: "), 6u);
  EXPECT_EQ(log.Count("(attempt 6)"), 1u);
  EXPECT_FALSE(s.client->IsConnected());
}

TEST(DiscoveryClient, CloseEndsABackoffWaitAtOnce) {
  LogWatch log;
  ClientOptions o = Options("");
  // With this unit the first wait would last ten minutes, so a Close that sat it out would miss
  // the 5 s bound by far.
  o.backoff_unit = 10min;
  Session s(o);
  s.conn->Drop();
  ASSERT_TRUE(log.WaitFor("Discovery connection lost. Reconnecting in 1s..."));
  const auto start = std::chrono::steady_clock::now();
  s.client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Further Close calls, also at the same time, are harmless.
  std::thread other([&] { s.client->Close(); });
  s.client->Close();
  other.join();
  // Just the first connection was attempted and accepted: Close ended the wait without letting one
  // more reconnect through.
  EXPECT_EQ(log.Count("Connecting to discovery server at"), 1u);
  EXPECT_EQ(s.server->accepted(), 1u);
  auto r = s.client->SendRelayData("s", "QQ==");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "not connected");
}

// Close is called while another thread is still inside Start, in the middle of connecting.
TEST(DiscoveryClient, CloseAbortsAHandshakeInProgress) {
  LogWatch log;
  // Connections are taken by the kernel but never answered: the WebSocket
  // handshake would wait for its whole time-out.
  testing_support::TakenLoopbackPort silent;
  ClientOptions o = Options("ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws");
  o.handshake_timeout = 10min;
  Client client(o);
  core::Result<void> started;
  // Start blocks in the handshake, so it needs a thread of its own. The log line awaited next
  // shows that the attempt has begun, and started is read only after the join.
  std::thread starter([&] { started = client.Start(); });
  ASSERT_TRUE(log.WaitFor("(attempt 1)"));
  const auto begin = std::chrono::steady_clock::now();
  client.Close();
  starter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ASSERT_FALSE(started.has_value());
  // The caller learns that the client was closed, not that the servers failed, and no reconnection
  // is scheduled.
  EXPECT_EQ(started.error().message, "client closed");
  EXPECT_EQ(log.Count("Reconnecting in"), 0u);
}

TEST(DiscoveryClient, KeepsTryingWhenNoServerIsThereAtStart) {
  LogWatch log;
  const int port = testing_support::FreeLoopbackPort();
  ClientOptions o = Options("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  Client client(o);
  // Start reports the failed first attempt but leaves the client retrying in the background. The
  // caller gets an error and still has a live client, which it must close.
  auto first = client.Start();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message.starts_with("all discovery servers failed"));
  // Waiting for a failed reconnect before the server exists shows that the connection accepted
  // below comes from a later retry on the same port.
  ASSERT_TRUE(log.WaitFor("Discovery reconnect failed"));
  ScriptedServer server(static_cast<uint16_t>(port));
  auto conn = server.Accept(20s);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(Authenticate(*conn, kSelf, "").has_value());
  ASSERT_TRUE(conn->ReceiveType("register").has_value());
  ASSERT_TRUE(conn->Send("peer_update", Peer("late")));
  ASSERT_TRUE(WaitUntil([&] { return client.PeerEvents().size() == 1; }, 10s));
  EXPECT_EQ(client.PeerEvents().TryPop()->id, "late");
  EXPECT_TRUE(client.IsConnected());
  // server was declared after client and is destroyed first, so the client is closed by hand while
  // the server is still there.
  client.Close();
  conn.reset();
}

// Data for an attached session goes straight to its stream. Were it to pass through RelayEvents,
// the queue filled here would make it lose bytes.
TEST(DiscoveryClient, RelayTrafficBypassesAFullQueue) {
  LogWatch log;
  Session s(Options(""));
  // Nobody drains RelayEvents: it fills up with another session's data.
  for (int i = 0; i < 101; ++i) {
    ASSERT_TRUE(s.conn->Send("relay_data", {{"sessionId", "unclaimed"}, {"data", "QQ=="}}));
  }
  EXPECT_TRUE(log.WaitFor("[WARN] [DISCOVERY] RelayEvents channel full, dropping event"));
  // The queue holds 100, so the last of the 101 messages is dropped with one warning.
  EXPECT_EQ(s.client->RelayEvents().size(), 100u);

  auto relay = std::make_shared<RelayConn>(*s.client, "s1", "peer-b");
  s.client->AttachRelaySession("s1", relay);
  std::string sent;
  for (int i = 0; i < 300; ++i) {
    const std::string chunk = testing_support::Pattern(997, static_cast<uint32_t>(i));
    sent += chunk;
    ASSERT_TRUE(s.conn->Send(
        "relay_data",
        {{"sessionId", "s1"},
         {"data", crypto::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(chunk.data()),
                                                 chunk.size()))}}));
  }
  std::string received;
  std::vector<uint8_t> buf(4096);
  relay->SetReadDeadline(core::Clock::now() + 20s);
  // A Read may return less than one chunk or parts of several, up to the 4096 bytes of buf. The
  // loop therefore counts bytes, until all 300 * 997 = 299,100 are there or the deadline makes a
  // Read fail.
  while (received.size() < sent.size()) {
    auto n = relay->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    received.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  // Comparing inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ would print both strings.
  EXPECT_TRUE(received == sent) << "relayed bytes differ";
  // Still the one warning from before: none of the 300 messages for s1 tried to enter the full
  // queue.
  EXPECT_EQ(log.Count("RelayEvents channel full"), 1u);

  // Writes go out as one relay_data message each.
  ASSERT_TRUE(relay->Write("pong").has_value());
  auto out = s.conn->ReceiveType("relay_data");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["payload"], json::parse(R"({"sessionId":"s1","data":"cG9uZw=="})"));

  // The end of the session reaches the stream and, for waiters, the queue.
  relay->SetReadDeadline(core::TimePoint{});
  ASSERT_TRUE(s.conn->Send("relay_closed", {{"sessionId", "s1"}}));
  auto end = relay->Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsEndOfStream(end.error()));
  EXPECT_TRUE(log.WaitFor("Relay closed: session=s1"));
  EXPECT_EQ(Drain(s.client->RelayClosedEvents()), std::vector<RelayClosePayload>{{"s1"}});
}

TEST(DiscoveryClient, RelayDataBeforeAttachIsReplayedInOrder) {
  LogWatch log;
  ClientOptions o = Options("");
  // The limit is small so that the second half can pass it with a few messages; "one" and "two"
  // together take far less.
  o.max_pending_relay_bytes = 64;
  Session s(o);
  // The session is announced; its first bytes come before anyone attached.
  ASSERT_TRUE(s.conn->Send("relay_connected", {{"sessionId", "s5"}, {"peerId", "p"}, {"peerName", "P"}}));
  ASSERT_TRUE(s.conn->Send("relay_data", {{"sessionId", "s5"}, {"data", "b25l"}}));   // one
  ASSERT_TRUE(s.conn->Send("relay_data", {{"sessionId", "s5"}, {"data", "dHdv"}}));   // two
  s.Flush();
  // The relay_connected message makes the client hold this session's data for a later sink.
  // Without that announcement, as for "unclaimed" in the test above, it would be in this queue.
  EXPECT_EQ(s.client->RelayEvents().size(), 0u);
  auto relay = std::make_shared<RelayConn>(*s.client, "s5", "p");
  s.client->AttachRelaySession("s5", relay);
  // Sent after the attach, this must come behind the replayed bytes: 3 + 3 + 5 = 11 bytes, the
  // length the loop below waits for.
  ASSERT_TRUE(s.conn->Send("relay_data", {{"sessionId", "s5"}, {"data", "dGhyZWU="}}));  // three
  std::string got;
  std::vector<uint8_t> buf(64);
  relay->SetReadDeadline(core::Clock::now() + 10s);
  while (got.size() < 11) {
    auto n = relay->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, "onetwothree");

  // More than can be kept: the late sink learns the stream is broken
  // instead of reading a stream with a hole in it.
  ASSERT_TRUE(s.conn->Send("relay_connected", {{"sessionId", "s6"}, {"peerId", "p"}, {"peerName", "P"}}));
  // Five times 20 characters are 100 encoded, or 75 bytes decoded, so the limit of 64 is passed
  // whichever of the two is counted.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s.conn->Send("relay_data", {{"sessionId", "s6"}, {"data", std::string(20, 'A')}}));
  }
  s.Flush();
  auto late = std::make_shared<RelayConn>(*s.client, "s6", "p");
  s.client->AttachRelaySession("s6", late);
  // The first Read already fails; none of the early bytes are handed out before the error.
  auto r = late->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "relay data arrived before the session was attached and was lost");
  EXPECT_EQ(log.Count("Relay data for session s6 not taken in time"), 1u);
}

TEST(DiscoveryClient, RelayErrorReachesTheStream) {
  LogWatch log;
  Session s(Options(""));
  auto relay = std::make_shared<RelayConn>(*s.client, "s2", "peer-b");
  s.client->AttachRelaySession("s2", relay);
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(s.conn->Send("relay_error", {{"sessionId", "s2"}, {"error", "relay buffer full"}}));
  // Read blocks until the client has handled the relay_error, and then returns the server's text
  // unchanged as its error.
  auto r = relay->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "relay buffer full");
  EXPECT_TRUE(log.WaitFor("[ERROR] [DISCOVERY] Relay error: session=s2 error=relay buffer full"));
  // A detached session's data goes to the queue again.
  ASSERT_TRUE(s.conn->Send("relay_data", {{"sessionId", "s2"}, {"data", "QQ=="}}));
  ASSERT_TRUE(WaitUntil([&] { return s.client->RelayEvents().size() == 1; }, 10s));
}

TEST(DiscoveryClient, WaitForRelayConnected) {
  LogWatch log;
  Session s(Options(""));
  // The waiter thread overwrites this, so "unset" in a failure message would mean that it stored
  // nothing. The join below comes before the first read of it.
  core::Result<RelayConnectedPayload> result = core::Fail(core::Errc::kIo, "unset");
  std::thread waiter([&] { result = s.client->WaitForRelayConnected("s9", 10s); });
  // An event for another session is sent first, so the waiter has to look past it and leave it in
  // place. It does not matter whether the waiter is already waiting when the events arrive, since
  // they are queued.
  ASSERT_TRUE(s.conn->Send("relay_connected",
                           {{"sessionId", "other"}, {"peerId", "x"}, {"peerName", "X"}}));
  ASSERT_TRUE(s.conn->Send("relay_connected",
                           {{"sessionId", "s9"}, {"peerId", "peer-b"}, {"peerName", "Bob"}}));
  waiter.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (RelayConnectedPayload{"s9", "peer-b", "Bob"}));
  EXPECT_EQ(log.Count("Relay connected: session=s9 peer=peer-b"), 1u);
  // The other session's event is still there for its own waiter.
  auto other = s.client->WaitForRelayConnected("other", 1s);
  ASSERT_TRUE(other.has_value());

  ASSERT_TRUE(s.conn->Send("relay_error", {{"sessionId", "s10"}, {"error", "no route"}}));
  // A relay_error for the awaited session ends the wait early, and its text is returned behind the
  // prefix "relay error: ".
  auto err = s.client->WaitForRelayConnected("s10", 10s);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message, "relay error: no route");

  const auto start = std::chrono::steady_clock::now();
  auto late = s.client->WaitForRelayConnected("s11", 100ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "timeout waiting for relay connection");
  // Shows that the time-out was really waited for; the 10 ms below the requested 100 ms allow for
  // rounding in the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

}  // namespace
}  // namespace discovery
