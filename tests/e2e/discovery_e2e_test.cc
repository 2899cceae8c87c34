// The node's discovery client and the test peer against a real
// tessary-discovery process on loopback: pairing by PIN, presence, relay
// sessions, connection requests, unpair notices and a server restart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "discovery/client.h"
#include "discovery/pin.h"
#include "discovery/relay_conn.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::WaitUntil;

// One server whose port and data directory stay the same across restarts.
class DiscoveryServer {
 public:
  // With a certificate and key the server speaks wss and https, under the
  // name "localhost".
  explicit DiscoveryServer(std::vector<std::string> tls = {})
      : port_(testing_support::FreeLoopbackPort()), tls_(std::move(tls)) {
    Start();
  }

  // Returns once the server has printed that it listens, so callers can connect straight away. A
  // failed ASSERT leaves only this function: the constructor and the test carry on with the
  // failure recorded.
  void Start() {
    // Each start gets a directory of its own (run0, then run1), while the data directory is the
    // same every time, so a restarted server finds what the previous run stored.
    const std::string run = "run" + std::to_string(runs_++);
    std::filesystem::create_directories(tmp_ / run);
    std::vector<std::string> args{TESSARY_DISCOVERY_BINARY, "--listen",
                                  "127.0.0.1:" + std::to_string(port_), "--data",
                                  (tmp_ / "data").string()};
    args.insert(args.end(), tls_.begin(), tls_.end());
    proc_ = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{}, tmp_ / run);
    ASSERT_TRUE(WaitUntil([&] { return proc_->Stderr().find("Listening on") != std::string::npos; },
                          20s))
        << proc_->Stderr();
  }
  // Expects an orderly exit: a server that dies from the signal, or is still running after 20 s,
  // does not yield status 0 and fails the test.
  void Stop() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(20s), 0);
  }
  // The TLS arguments decide the scheme and the host. With a certificate the host has to be the
  // name "localhost", since the client checks the name as well as the chain.
  std::string Url() const {
    return tls_.empty() ? "ws://127.0.0.1:" + std::to_string(port_) + "/ws"
                        : "wss://localhost:" + std::to_string(port_) + "/ws";
  }
  std::string HttpBase() const { return discovery::HttpBaseUrl(Url()); }

 private:
  // Members are destroyed in reverse order, so the process, declared last, goes before the
  // directory it works in.
  TempDir tmp_;
  int port_;
  std::vector<std::string> tls_;
  int runs_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// Every instance gets a fresh id and key pair from the member initializers, so tests set only the
// name. Connecting twice with the same Device means the same device coming back.
struct Device {
  std::string id = crypto::NewUuidV4();
  std::string name;
  crypto::Keypair keys = *crypto::GenerateKeypair();
};

// Returns a client that has finished authenticating, unless one of the expectations failed; the
// pointer is handed back in either case. The announced address is from a range reserved for
// documentation. The small backoff unit keeps reconnecting quick in the restart test.
std::unique_ptr<discovery::Client> Connect(const DiscoveryServer& server, const Device& d,
                                           const std::string& ca_file = "") {
  discovery::ClientOptions o;
  o.server_url = server.Url();
  o.ca_file = ca_file;
  o.self_info = {.id = d.id, .name = d.name, .addresses = std::vector<std::string>{"192.0.2.7"},
                 .public_addr = ""};
  o.keypair = d.keys;
  o.backoff_unit = 50ms;
  auto c = std::make_unique<discovery::Client>(std::move(o));
  EXPECT_TRUE(c->Start().has_value());
  EXPECT_TRUE(c->WaitAuthenticated(20s));
  return c;
}

// The next event of `queue` that satisfies `match`, within the deadline.
template <class T, class Match>
std::optional<T> Next(core::BoundedQueue<T>& queue, Match match,
                      std::chrono::milliseconds within = 15s) {
  // Stays empty when the deadline passes, which is why the result of WaitUntil is not needed.
  std::optional<T> found;
  WaitUntil(
      [&] {
        // Events that do not match are taken off the queue and lost. Waiting for "online"
        // therefore also discards an earlier "offline", and a later call cannot find it: calls
        // must follow the order in which the events are expected.
        while (auto e = queue.TryPop()) {
          if (match(*e)) {
            found = std::move(e);
            return true;
          }
        }
        return false;
      },
      within);
  return found;
}

// Uses up the update it finds, so a second call for the same device needs a new event.
bool SeesOnline(discovery::Client& viewer, const Device& subject) {
  return Next(viewer.PeerEvents(), [&](const discovery::PeerUpdatePayload& p) {
           return p.id == subject.id && p.status == "online";
         }).has_value();
}

// Pairs `owner` (who registers the PIN) with `redeemer` through the server.
void PairThroughServer(const DiscoveryServer& server, discovery::Client& owner_client,
                       const Device& owner, const Device& redeemer) {
  // The owner registers over HTTP and passes the expiry time to its client, then the redeemer
  // sends the PIN. The redeemer learns the owner's id from the HTTP reply, while the owner learns
  // the redeemer's id and key from an event on its client connection.
  auto reg = discovery::RegisterPin(server.HttpBase(), owner.id, owner.name,
                                    owner.keys.PublicKeyString());
  ASSERT_TRUE(reg.has_value()) << reg.error().message;
  ASSERT_EQ(reg->status, 200) << reg->body;
  const auto body = nlohmann::json::parse(reg->body);
  // Comes before the PIN is redeemed, because the pairing event may arrive as soon as the server
  // accepts it.
  owner_client.ExpectPairing(body.at("expiresAt").get<int64_t>());
  auto pair = discovery::RedeemPin(server.HttpBase(), body.at("pin").get<std::string>(),
                                   redeemer.id, redeemer.name, redeemer.keys.PublicKeyString());
  ASSERT_TRUE(pair.has_value()) << pair.error().message;
  ASSERT_EQ(pair->status, 200) << pair->body;
  // With a default, a missing field fails the comparison instead of throwing out of the test.
  EXPECT_EQ(nlohmann::json::parse(pair->body).value("deviceId", ""), owner.id);
  auto ev = Next(owner_client.PairingEvents(), [](const auto&) { return true; });
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->device_id, redeemer.id);
  EXPECT_EQ(ev->public_key, redeemer.keys.PublicKeyString());
}

// The same seed gives the same bytes in every run, so a failure can be repeated. Each character
// keeps the low eight bits of one generator output.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads until `n` bytes arrived or the stream failed.
std::string ReadAll(discovery::RelayConn& conn, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  // An absolute time: the 30 s cover the whole loop, not each read.
  conn.SetReadDeadline(core::Clock::now() + 30s);
  // A failed read leaves the result short. The last read may also bring more than was asked for,
  // and the callers' comparison catches both.
  while (got.size() < n) {
    auto r = conn.Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  return got;
}

TEST(DiscoveryAgainstServer, PairedClientsSeeEachOtherAndRelayBothWays) {
  DiscoveryServer server;
  Device a{.name = "alpha"}, b{.name = "beta"};
  auto ca = Connect(server, a);
  auto cb = Connect(server, b);
  PairThroughServer(server, *ca, a, b);
  ASSERT_TRUE(SeesOnline(*ca, b));
  ASSERT_TRUE(SeesOnline(*cb, a));

  // A relay session: both ends hear of it and carry bytes both ways, in
  // order and unchanged, however the writes are cut.
  ASSERT_TRUE(ca->RequestRelay(b.id, "session-1").has_value());
  // Only `ca` asked for the session, yet both clients are told of it, each with the other's id as
  // the peer.
  auto at_a = ca->WaitForRelayConnected("session-1", 15s);
  auto at_b = cb->WaitForRelayConnected("session-1", 15s);
  ASSERT_TRUE(at_a.has_value()) << at_a.error().message;
  ASSERT_TRUE(at_b.has_value()) << at_b.error().message;
  EXPECT_EQ(at_a->peer_id, b.id);
  EXPECT_EQ(at_b->peer_id, a.id);
  auto ra = std::make_shared<discovery::RelayConn>(*ca, "session-1", b.id);
  auto rb = std::make_shared<discovery::RelayConn>(*cb, "session-1", a.id);
  // Both ends are attached under the session id before the first byte is written.
  ca->AttachRelaySession("session-1", ra);
  cb->AttachRelaySession("session-1", rb);
  // The sizes are no multiple of the write steps. The first goes out as 64 writes of up to 49155
  // bytes, the last of 48980; the second as 1049 writes of up to 1000 bytes, the last of 581.
  const std::string a_to_b = RandomBytes(3 * 1024 * 1024 + 17, 1);
  const std::string b_to_a = RandomBytes(1024 * 1024 + 5, 2);
  auto send = [](discovery::RelayConn& conn, const std::string& data, size_t step) {
    for (size_t at = 0; at < data.size(); at += step) {
      auto w = conn.Write(std::string_view(data).substr(at, step));
      if (!w) return false;
    }
    return true;
  };
  // The writers need threads of their own: this thread reads one direction after the other, and a
  // single thread that wrote everything first could block once the buffers on the way were full.
  std::jthread writer_a([&] { EXPECT_TRUE(send(*ra, a_to_b, 48 * 1024 + 3)); });
  std::jthread writer_b([&] { EXPECT_TRUE(send(*rb, b_to_a, 1000)); });
  // Compares inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(ReadAll(*rb, a_to_b.size()) == a_to_b);
  EXPECT_TRUE(ReadAll(*ra, b_to_a.size()) == b_to_a);
  // Both writers must be done before the close below, or a write could still be under way on a
  // closed session.
  writer_a.join();
  writer_b.join();

  // Closing one end ends the stream at the other.
  ASSERT_TRUE(ra->Close().has_value());
  std::vector<uint8_t> buf(16);
  rb->SetReadDeadline(core::Clock::now() + 15s);
  auto end = rb->Read(buf);
  // The end of the stream is reported as an error of a particular kind, not as a read of zero
  // bytes.
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(discovery::IsEndOfStream(end.error())) << end.error().message;

  // Going away is seen as offline.
  ca->Close();
  EXPECT_TRUE(Next(cb->PeerEvents(), [&](const discovery::PeerUpdatePayload& p) {
                return p.id == a.id && p.status == "offline";
              }).has_value());
}

TEST(DiscoveryAgainstServer, ConnectionRequestsCarryTheSendersRealIdentity) {
  DiscoveryServer server;
  Device a{.name = "alpha"}, b{.name = "beta"};
  auto ca = Connect(server, a);
  auto cb = Connect(server, b);
  PairThroughServer(server, *ca, a, b);
  ASSERT_TRUE(SeesOnline(*cb, a));
  // The call names only the target and the request id, so the requester's id that `b` checks below
  // is not something the test passed in.
  ASSERT_TRUE(ca->RequestConnection(b.id, "req-1").has_value());
  auto req = Next(cb->ConnectionRequestEvents(), [](const auto&) { return true; });
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->requester_id, a.id);
  EXPECT_EQ(req->request_id, "req-1");
  // The answer is addressed to the requester by id and carries the request id, by which `a`
  // matches it to what it asked.
  ASSERT_TRUE(cb->RespondToConnectionRequest("req-1", a.id, true, "").has_value());
  auto resp = Next(ca->ConnectionResponseEvents(), [](const auto&) { return true; });
  ASSERT_TRUE(resp.has_value());
  EXPECT_TRUE(resp->accepted);
  EXPECT_EQ(resp->request_id, "req-1");
}

// The unpair notice waits for the device to come back, the server's restart
// included, and the client finds the restarted server by itself.
TEST(DiscoveryAgainstServer, UnpairNoticeReachesADeviceThatWasAwayAcrossARestart) {
  DiscoveryServer server;
  Device a{.name = "alpha"}, b{.name = "beta"};
  auto ca = Connect(server, a);
  {
    // This client lives only inside the block. The device returns further down through a new
    // client with the same id and keys.
    auto cb = Connect(server, b);
    PairThroughServer(server, *ca, a, b);
    ASSERT_TRUE(SeesOnline(*ca, b));
    cb->Close();
  }
  // The notice must be sent only after the server has seen the device leave; otherwise it could be
  // delivered at once and the restart would test nothing.
  ASSERT_TRUE(Next(ca->PeerEvents(), [&](const discovery::PeerUpdatePayload& p) {
                return p.id == b.id && p.status == "offline";
              }).has_value());
  ASSERT_TRUE(ca->NotifyUnpair(b.id).has_value());
  // A request to the now unreachable device is refused in order after the
  // notice: once its answer is back, the notice is stored.
  ASSERT_TRUE(ca->RequestConnection(b.id, "sync-point").has_value());
  auto refused = Next(ca->ConnectionResponseEvents(), [](const auto& r) {
    return r.request_id == "sync-point";
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->accepted);
  server.Stop();
  // Without this wait, the old connection could still count as authenticated below, and the test
  // would never see the client reconnect.
  EXPECT_TRUE(WaitUntil([&] { return !ca->IsConnected(); }, 15s));
  server.Start();
  EXPECT_TRUE(ca->WaitAuthenticated(30s));
  auto cb = Connect(server, b);
  auto ev = Next(cb->UnpairEvents(), [](const auto&) { return true; });
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->unpaired_by_id, a.id);
  // Unpaired devices no longer see each other.
  auto all = Next(cb->PeerEvents(), [&](const discovery::PeerUpdatePayload& p) {
    return p.id == a.id && p.status == "online";
  }, 2s);
  EXPECT_FALSE(all.has_value());
}

// Over TLS the client checks the server against the trust store it is given,
// and PIN calls go over https with the same check.
TEST(DiscoveryAgainstServer, WssAndHttpsWithTheServersCertificate) {
  const std::string cert = std::string(TESTDATA_DIR) + "/localhost.crt";
  DiscoveryServer server({"--cert", cert, "--key", std::string(TESTDATA_DIR) + "/localhost.key"});
  Device a{.name = "alpha"}, b{.name = "beta"};
  auto ca = Connect(server, a, cert);
  auto cb = Connect(server, b, cert);
  ASSERT_TRUE(ca->IsConnected());
  auto reg = discovery::RegisterPin(server.HttpBase(), a.id, a.name, a.keys.PublicKeyString(),
                                    {.ca_file = cert, .timeout = std::nullopt});
  ASSERT_TRUE(reg.has_value()) << reg.error().message;
  EXPECT_EQ(reg->status, 200) << reg->body;
  // The PIN base address follows the scheme of the client's URL: wss becomes https, with the same
  // host and port.
  EXPECT_TRUE(server.HttpBase().starts_with("https://localhost:"));

  // Without the test trust store the same server is a stranger.
  discovery::ClientOptions o;
  o.server_url = server.Url();
  o.self_info = {.id = b.id, .name = b.name, .addresses = std::nullopt, .public_addr = ""};
  o.keypair = b.keys;
  // The id and keys are those of a device that has just connected, so the missing CA file is what
  // makes the difference.
  discovery::Client untrusting(std::move(o));
  EXPECT_FALSE(untrusting.Connect().has_value());
  EXPECT_FALSE(discovery::RegisterPin(server.HttpBase(), a.id, a.name, a.keys.PublicKeyString())
                   .has_value());
}

// Two test peers pair by PIN through the real server and see each other.
TEST(DiscoveryAgainstServer, TwoTestPeersPairByPinAndSeeEachOtherOnline) {
  DiscoveryServer server;
  TempDir tmp;
  // Starts a test peer with its data in one directory and its process output in another, on a free
  // loopback port, with `extra` selecting its part in the pairing.
  auto start = [&](const std::string& name, std::vector<std::string> extra) {
    std::filesystem::create_directories(tmp / (name + "-out"));
    std::vector<std::string> args = {TESSARY_TESTPEER_BINARY, "--data", (tmp / name).string(),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()),
                                     "--discovery", server.Url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{},
                                          tmp / (name + "-out"));
  };
  // Takes the id from the line the peer prints about itself. An empty string means that the line
  // did not appear in time.
  auto id_of = [](ChildProcess& p) {
    std::smatch m;
    // Declared outside the polling function because the match holds iterators into this string,
    // which must still exist when the id is copied out.
    std::string out;
    WaitUntil(
        [&] {
          out = p.Stdout();
          return std::regex_search(out, m, std::regex(R"(device=(\S+) key=)"));
        },
        20s);
    return m.empty() ? std::string() : m[1].str();
  };
  auto a = start("a", {"--register-pin"});
  const std::string id_a = id_of(*a);
  ASSERT_FALSE(id_a.empty()) << a->Stderr();
  std::smatch pin;
  std::string out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = a->Stdout();
        // The newline after the six digits keeps a half-written line from matching. `out` must
        // stay unchanged from here until the PIN has been read from the match.
        return std::regex_search(out, pin, std::regex(R"(\nPIN (\d{6})\n)"));
      },
      30s))
      << a->Stderr();
  auto b = start("b", {"--pair-pin", pin[1].str()});
  const std::string id_b = id_of(*b);
  ASSERT_FALSE(id_b.empty()) << b->Stderr();
  // Searches everything logged so far, so text written before the call counts too, and the order
  // of the checks below says nothing about the order of the log lines.
  auto logged = [](ChildProcess& p, const std::string& text) {
    return WaitUntil([&] { return p.Stderr().find(text) != std::string::npos; }, 30s);
  };
  EXPECT_TRUE(logged(*b, "Instant pairing complete with")) << b->Stderr();
  EXPECT_TRUE(logged(*a, "Successfully paired with")) << a->Stderr();
  // Identified by device id, which each peer generated for itself, and not by its name.
  EXPECT_TRUE(logged(*a, "(" + id_b + ") is online")) << a->Stderr();
  EXPECT_TRUE(logged(*b, "(" + id_a + ") is online")) << b->Stderr();
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(20s), 0);
  EXPECT_TRUE(logged(*a, "(" + id_b + ") is offline")) << a->Stderr();
}

}  // namespace
