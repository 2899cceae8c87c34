// Relay sessions carrying real gRPC/TLS between two devices through a real
// tessary-discovery process on loopback: the initiator's channel dials a
// loopback bridge, the target's bridge feeds the peer server, and what the
// discovery server forwards is only ever ciphertext.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "discovery/client.h"
#include "discovery/pin.h"
#include "network/relay_hub.h"
#include "p2p/fixture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using p2p::testing_support::Deadline;
using p2p::testing_support::Device;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr char kFolder[] = "relay-folder";
// Sent as file content in one direction and as a peer name in the other, then searched for in the
// bytes both taps collected.
constexpr std::string_view kMarker = "MARKER-relay-plaintext-must-not-show-7f3a9c";

// Runs the discovery server as a child process for as long as the object lives, with its data in a
// temporary directory of its own.
class DiscoveryProcess {
 public:
  DiscoveryProcess() : port_(testing_support::FreeLoopbackPort()) {
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TESSARY_DISCOVERY_BINARY, "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--data",
                                 (tmp_ / "data").string()},
        std::map<std::string, std::string>{}, tmp_.path());
    // A constructor cannot use ASSERT, so the outcome is kept for SetUp to check. Waiting for the
    // log line keeps clients from dialling before the server listens.
    started_ = WaitUntil(
        [&] { return proc_->Stderr().find("Listening on") != std::string::npos; }, 20s);
  }
  // Asks the server to end and waits for it here, while the directory holding its data still
  // exists.
  ~DiscoveryProcess() {
    proc_->Signal(SIGTERM);
    proc_->Wait(20s);
  }
  bool started() const { return started_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string Stderr() const { return proc_->Stderr(); }

 private:
  TempDir tmp_;
  int port_;
  bool started_ = false;
  // Declared after tmp_, so it is destroyed before the directory the process runs in is removed.
  std::unique_ptr<ChildProcess> proc_;
};

// Returns a client that has been started and given up to 20 seconds to authenticate. The checks
// are EXPECT because ASSERT needs a void function, so a client comes back even when one of them
// fails.
std::unique_ptr<discovery::Client> Connect(const DiscoveryProcess& server, const Device& d,
                                           const std::string& name) {
  discovery::ClientOptions o;
  o.server_url = server.Url();
  // The address is from a range reserved for documentation, so it leads to no real device.
  o.self_info = {.id = d.id.str(), .name = name, .addresses = std::vector<std::string>{"192.0.2.7"},
                 .public_addr = ""};
  o.keypair = d.keys;
  o.backoff_unit = 50ms;
  auto c = std::make_unique<discovery::Client>(std::move(o));
  EXPECT_TRUE(c->Start().has_value());
  EXPECT_TRUE(c->WaitAuthenticated(20s));
  return c;
}

// Takes events off the queue until one matches or 15 seconds pass. Events before the match are
// consumed and lost to later callers; those after it stay queued.
template <class T, class Match>
bool SawEvent(core::BoundedQueue<T>& queue, Match match) {
  return WaitUntil(
      [&] {
        while (auto e = queue.TryPop()) {
          if (match(*e)) return true;
        }
        return false;
      },
      15s);
}

// Pairs the two devices through the server, which only relays between
// devices paired that way.
void PairThroughServer(const DiscoveryProcess& server, discovery::Client& owner_client,
                       const Device& owner, const Device& redeemer) {
  const std::string base = discovery::HttpBaseUrl(server.Url());
  auto reg = discovery::RegisterPin(base, owner.id.str(), "owner", owner.PublicKeyText());
  ASSERT_TRUE(reg.has_value()) << reg.error().message;
  ASSERT_EQ(reg->status, 200) << reg->body;
  const auto body = nlohmann::json::parse(reg->body);
  // Comes before the PIN is redeemed, because the pairing event awaited at the end can arrive as
  // soon as the redemption goes through.
  owner_client.ExpectPairing(body.at("expiresAt").get<int64_t>());
  auto pair = discovery::RedeemPin(base, body.at("pin").get<std::string>(), redeemer.id.str(),
                                   "redeemer", redeemer.PublicKeyText());
  // Two separate checks: a result says that the HTTP exchange worked, while the status says
  // whether the server agreed.
  ASSERT_TRUE(pair.has_value()) << pair.error().message;
  ASSERT_EQ(pair->status, 200) << pair->body;
  ASSERT_TRUE(SawEvent(owner_client.PairingEvents(), [](const auto&) { return true; }));
}

// Keeps a copy of every byte a relay session receives from the discovery
// server, decoded, before it reaches the session's connection.
class TapSink final : public discovery::RelaySink {
 public:
  TapSink(std::shared_ptr<discovery::RelaySink> inner, std::shared_ptr<std::string> seen,
          std::shared_ptr<std::mutex> mu)
      : inner_(std::move(inner)), seen_(std::move(seen)), mu_(std::move(mu)) {}
  // Records the decoded bytes, since a marker would not be recognisable in base64, and passes the
  // original text on unchanged. Data that does not decode is forwarded without being recorded. The
  // lock is released before the inner sink runs, so a slow sink cannot hold up Seen.
  core::Result<void> OnRelayData(std::string_view base64) override {
    if (auto bytes = crypto::Base64Decode(base64)) {
      std::lock_guard lock(*mu_);
      seen_->append(bytes->begin(), bytes->end());
    }
    return inner_->OnRelayData(base64);
  }
  void OnRelayClose() override { inner_->OnRelayClose(); }
  void OnRelayError(std::string_view error) override { inner_->OnRelayError(error); }

 private:
  std::shared_ptr<discovery::RelaySink> inner_;
  std::shared_ptr<std::string> seen_;
  std::shared_ptr<std::mutex> mu_;
};

// Passes calls straight to the real client, except that AttachRelaySession wraps the sink it is
// given. A hub that uses this in place of the client thus has its incoming relay data copied
// without knowing it.
class TapClient final : public discovery::DiscoveryClient {
 public:
  explicit TapClient(discovery::Client& inner) : inner_(inner) {}
  core::Result<void> CloseRelay(std::string_view id) override { return inner_.CloseRelay(id); }
  discovery::RegisterPayload GetSelfInfo() const override { return inner_.GetSelfInfo(); }
  bool IsConnected() const override { return inner_.IsConnected(); }
  core::Result<void> RequestConnection(std::string_view peer, std::string_view id) override {
    return inner_.RequestConnection(peer, id);
  }
  core::Result<void> RequestRelay(std::string_view peer, std::string_view id) override {
    return inner_.RequestRelay(peer, id);
  }
  core::Result<void> SendRelayData(std::string_view id, std::string_view data) override {
    return inner_.SendRelayData(id, data);
  }
  core::Result<discovery::RelayConnectedPayload> WaitForRelayConnected(
      std::string_view id, std::chrono::milliseconds timeout) override {
    return inner_.WaitForRelayConnected(id, timeout);
  }
  void AttachRelaySession(const std::string& id,
                          std::shared_ptr<discovery::RelaySink> sink) override {
    // Every session attached here shares one buffer and one mutex, so Seen covers them all
    // together.
    inner_.AttachRelaySession(id, std::make_shared<TapSink>(std::move(sink), seen_, mu_));
  }
  void DetachRelaySession(const std::string& id) override { inner_.DetachRelaySession(id); }

  std::string Seen() const {
    std::lock_guard lock(*mu_);
    return *seen_;
  }

 private:
  // Not owned: the client must outlive any use of the tap, so the hubs go before the clients in
  // TearDown.
  discovery::Client& inner_;
  // Shared with the sinks, which are handed out as shared pointers and may outlive this object.
  std::shared_ptr<std::string> seen_ = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

// What a hub reported.
struct Outcomes {
  // Guards both vectors, which the hub's callbacks fill while the test thread reads them.
  std::mutex mu;
  std::vector<RelayedChannel> connected;
  std::vector<std::pair<std::string, std::string>> failed;  // peer, why

  // Takes the lock itself and the mutex is not recursive, so code already holding mu must read the
  // vectors directly.
  size_t Connected() {
    std::lock_guard lock(mu);
    return connected.size();
  }
  size_t Failed() {
    std::lock_guard lock(mu);
    return failed.size();
  }
};

// This fixture's server is the target device ("node_"); "alice_" is the
// initiator, paired at the server and through the discovery server.
class RelayBridgeTest : public p2p::testing_support::SharedFolderFixture {
 protected:
  RelayBridgeTest() : SharedFolderFixture(kFolder) {}

  void SetUp() override {
    SharedFolderFixture::SetUp();
    // An ASSERT that fails in a called function returns only from that function, so each such call
    // is followed by this check.
    if (HasFatalFailure()) return;
    discovery_ = std::make_unique<DiscoveryProcess>();
    ASSERT_TRUE(discovery_->started()) << discovery_->Stderr();
    client_a_ = Connect(*discovery_, alice_, "alice");
    client_b_ = Connect(*discovery_, node_, "node");
    // alice_ registers the PIN and node_ redeems it.
    PairThroughServer(*discovery_, *client_a_, alice_, node_);
    if (HasFatalFailure()) return;
    // The discovery server refuses relay requests for a peer that is not online, so a test may
    // start only once alice's client has seen node_ come online.
    ASSERT_TRUE(SawEvent(client_a_->PeerEvents(), [&](const discovery::PeerUpdatePayload& p) {
      return p.id == node_.id.str() && p.status == "online";
    }));
    tap_a_ = std::make_unique<TapClient>(*client_a_);
    tap_b_ = std::make_unique<TapClient>(*client_b_);
    ::testing_support::WriteFile(tmp_ / "alice-cert.pem", alice_.tls.certificate_pem);
    ::testing_support::WriteFile(tmp_ / "alice-key.pem", alice_.tls.private_key_pem);
  }

  // Hubs go first because they work through the taps, which refer to the clients. Each step also
  // copes with a SetUp that stopped early, as resetting an empty pointer or thread does nothing.
  void TearDown() override {
    StopHubs();
    client_a_.reset();
    client_b_.reset();
    SharedFolderFixture::TearDown();
  }

  // Hubs for both devices; each is told of its sessions only when `feed_*`.
  void StartHubs(std::chrono::milliseconds connect_timeout, bool feed_a = true,
                 bool feed_b = true) {
    // Events of an earlier round name sessions no hub asked for.
    while (client_a_->RelayConnectedEvents().TryPop()) {
    }
    while (client_b_->RelayConnectedEvents().TryPop()) {
    }
    RelayHub::Options a;
    // The hub gets the tap, not the client, so that what it receives is recorded.
    a.client = tap_a_.get();
    // A session this hub would wrongly serve as target stays open there.
    a.server = server_.get();
    a.cert_path = (tmp_ / "alice-cert.pem").string();
    a.key_path = (tmp_ / "alice-key.pem").string();
    a.connect_timeout = connect_timeout;
    // Runs while the test thread may be polling, hence the lock. The channel is stored so that the
    // test can make calls on it.
    a.on_connected = [this](RelayedChannel c) {
      std::lock_guard lock(out_a_.mu);
      out_a_.connected.push_back(std::move(c));
    };
    a.on_failed = [this](const core::PeerId& p, const core::Error& e) {
      std::lock_guard lock(out_a_.mu);
      out_a_.failed.emplace_back(p.str(), e.message);
    };
    hub_a_ = std::make_unique<RelayHub>(std::move(a));
    // This side only answers sessions, so it has no certificate of its own and no callbacks; its
    // outcomes show up at the initiator.
    RelayHub::Options b;
    b.client = tap_b_.get();
    b.server = server_.get();
    b.connect_timeout = connect_timeout;
    hub_b_ = std::make_unique<RelayHub>(std::move(b));
    // A refusal left over from an earlier round would otherwise be handed to the new hub. This has
    // to happen before errors_a_ starts to take events from the same queue.
    while (client_a_->RelayErrorEvents().TryPop()) {
    }
    if (feed_a) feed_a_ = Feed(*client_a_, *hub_a_);
    if (feed_b) feed_b_ = Feed(*client_b_, *hub_b_);
    // Runs whatever the feed flags say, so refusals by the discovery server reach the initiator's
    // hub in every test.
    errors_a_ = std::jthread([this](std::stop_token stop) {
      while (auto ev = client_a_->RelayErrorEvents().Pop(stop)) hub_a_->HandleRelayError(*ev);
    });
  }

  // Assigning an empty jthread asks the running one to stop and joins it. The threads hold plain
  // references to the hubs, so they must be gone before the hubs are. out_a_ keeps its contents.
  void StopHubs() {
    feed_a_ = {};
    feed_b_ = {};
    errors_a_ = {};
    hub_a_.reset();
    hub_b_.reset();
  }

  // Hands each session the client announces to the hub until a stop is requested. Both are
  // captured by reference and must outlive the thread.
  static std::jthread Feed(discovery::Client& client, RelayHub& hub) {
    return std::jthread([&client, &hub](std::stop_token stop) {
      while (auto ev = client.RelayConnectedEvents().Pop(stop)) hub.HandleRelayConnected(*ev);
    });
  }

  std::unique_ptr<DiscoveryProcess> discovery_;
  std::unique_ptr<discovery::Client> client_a_, client_b_;
  std::unique_ptr<TapClient> tap_a_, tap_b_;
  // Declared before the hubs, so it is still there for callbacks that run while a hub is being
  // destroyed.
  Outcomes out_a_;
  std::unique_ptr<RelayHub> hub_a_, hub_b_;
  // Declared last, so that even without TearDown these threads are joined before the hubs they
  // refer to are destroyed.
  std::jthread feed_a_, feed_b_, errors_a_;
};

// Builds the same pseudo-random content on each run, with the marker written over it in four
// places. n must be at least 65569, the end of the marker that straddles the first block boundary;
// a shorter string would be made longer or make replace throw.
std::string FileWithMarkers(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  // Inside blocks and across a block boundary.
  for (size_t at : {size_t{100}, size_t{65536} - 10, n / 2, n - kMarker.size()}) {
    // Replaces as many bytes as it inserts, so the size stays n. The second marker starts at
    // 65526, with 10 bytes in the first block and 33 in the next.
    s.replace(at, kMarker.size(), kMarker);
  }
  return s;
}

TEST_F(RelayBridgeTest, HandshakeAndBlocksCrossTheRelayAndTheServerSeesOnlyCiphertext) {
  constexpr int kBlocks = 48;
  const std::string content = FileWithMarkers(size_t{kBlocks} * 65536);
  ::testing_support::WriteFile(root_ / "big.bin", content);
  StartHubs(20s);

  // Success means only that the request went out and names its session; whether it connects is
  // reported later through the callbacks.
  auto session = hub_a_->Request(node_.id, node_.keys.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // Waits for either outcome, so a failure ends the wait at once and its reason can be printed
  // below.
  ASSERT_TRUE(WaitUntil([&] { return out_a_.Connected() > 0 || out_a_.Failed() > 0; }, 30s));
  RelayedChannel relayed;
  {
    std::lock_guard lock(out_a_.mu);
    ASSERT_EQ(out_a_.connected.size(), 1u) << (out_a_.failed.empty() ? "" : out_a_.failed[0].second);
    relayed = out_a_.connected[0];
  }
  EXPECT_EQ(relayed.peer, node_.id);
  EXPECT_EQ(relayed.session_id, *session);
  EXPECT_EQ(relayed.connection_type, "relay");
  auto stub = p2p::Tessary::NewStub(relayed.channel);

  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    p2p::HandshakeRequest req;
    req.set_peer_id(alice_.id.str());
    // The file travels from target to initiator. The marker in the name gives the other direction
    // some known plaintext to look for as well.
    req.set_peer_name(std::string(kMarker));
    p2p::HandshakeResponse resp;
    auto status = stub->Handshake(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(resp.success());
    EXPECT_EQ(resp.peer_id(), node_.id.str());
  }
  {
    // The server names a relayed caller by its ID, never by the bridge's
    // loopback address.
    std::lock_guard lock(events_mu_);
    ASSERT_EQ(connected_.size(), 1u);
    EXPECT_EQ(connected_[0], alice_.id.str() + "|" + std::string(kMarker) + "|" + alice_.id.str());
  }

  grpc::ClientContext ctx;
  Deadline(ctx);
  p2p::BlockRequest req;
  req.set_folder_id(kFolder);
  req.set_relative_path("big.bin");
  for (int i = 0; i < kBlocks; ++i) req.add_block_indices(i);
  auto reader = stub->RequestBlocks(&ctx, req);
  std::string fetched(content.size(), '\0');
  int blocks = 0;
  p2p::BlockResponse m;
  while (reader->Read(&m)) {
    ASSERT_TRUE(m.success()) << m.error_message();
    // Placed by index, so blocks may arrive in any order: index 1 goes to offset 65536. The
    // content check would miss a block sent twice, which the count catches.
    fetched.replace(static_cast<size_t>(m.index()) * 65536, m.data().size(), m.data());
    ++blocks;
  }
  // Read returns false both at a normal end and on a broken stream; only the final status tells
  // them apart.
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(blocks, kBlocks);
  // Compared as a bool, so that a mismatch does not print two strings of 3 MB.
  EXPECT_TRUE(fetched == content) << "the file changed on its way through the relay";

  // Both directions went through the taps, and neither carried plaintext.
  const std::string at_initiator = tap_a_->Seen();
  const std::string at_target = tap_b_->Seen();
  // Shows that the file really passed through the tap; without it, a tap that recorded nothing
  // would also contain no marker.
  EXPECT_GE(at_initiator.size(), content.size());
  EXPECT_GT(at_target.size(), 0u);
  EXPECT_EQ(at_initiator.find(kMarker), std::string::npos);
  EXPECT_EQ(at_target.find(kMarker), std::string::npos);
  // Makes sure that the failure awaited below is a new one, caused by the target going away.
  EXPECT_EQ(out_a_.Failed(), 0u);

  // The target going away ends the initiator's session, which is removed
  // and reported so that a reconnect can be scheduled.
  hub_b_.reset();
  ASSERT_TRUE(WaitUntil([&] { return out_a_.Failed() > 0; }, 15s));
  {
    std::lock_guard lock(out_a_.mu);
    EXPECT_EQ(out_a_.failed[0].first, node_.id.str());
  }
  // Polled, so the test does not depend on the session being gone by the time its failure is
  // reported.
  EXPECT_TRUE(WaitUntil([&] { return hub_a_->OpenSessions() == 0; }, 10s));
}

// The answer names the session's peer as whoever the discovery server
// says; the initiator still dials, and accepts, only the peer it asked for.
TEST_F(RelayBridgeTest, InitiatorAcceptsThePeerItAskedForWhateverTheAnswerNames) {
  // With no thread feeding hub_a_, the answer stays in the client's queue, where the test can take
  // it and change it before passing it on.
  StartHubs(20s, /*feed_a=*/false, /*feed_b=*/true);
  auto session = hub_a_->Request(node_.id, node_.keys.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  std::optional<discovery::RelayConnectedPayload> answer;
  ASSERT_TRUE(WaitUntil(
      [&] { return (answer = client_a_->RelayConnectedEvents().TryPop()).has_value(); }, 15s));
  ASSERT_EQ(answer->session_id, *session);
  // The session ID stays right and only the peer is swapped, so the hub can match the answer to
  // its request but is told the wrong name.
  answer->peer_id = mallory_.id.str();
  hub_a_->HandleRelayConnected(*answer);
  ASSERT_TRUE(WaitUntil([&] { return out_a_.Connected() > 0 || out_a_.Failed() > 0; }, 30s));
  std::lock_guard lock(out_a_.mu);
  ASSERT_EQ(out_a_.connected.size(), 1u)
      << (out_a_.failed.empty() ? "" : out_a_.failed[0].second);
  EXPECT_EQ(out_a_.connected[0].peer, node_.id);
}

// A request the discovery server refuses (the peer is not online there) is
// reported when the refusal arrives, not at the deadline.
TEST_F(RelayBridgeTest, RefusedRequestIsReportedAtOnce) {
  StartHubs(20s);
  // Has a fresh ID and never connects to the discovery server, so it cannot be online there.
  const Device stranger = Device::Make(crypto::NewUuidV4());
  const auto asked = core::Clock::now();
  // The request itself still succeeds, because the refusal comes back later as a relay error
  // event.
  ASSERT_TRUE(hub_a_->Request(stranger.id, stranger.keys.public_key).has_value());
  ASSERT_TRUE(WaitUntil([&] { return out_a_.Failed() > 0; }, 15s));
  // Half the hub's 20 second limit, so a report that came only from the deadline would fail here.
  EXPECT_LT(core::Clock::now() - asked, 10s);
  std::lock_guard lock(out_a_.mu);
  EXPECT_EQ(out_a_.failed[0].first, stranger.id.str());
  EXPECT_NE(out_a_.failed[0].second.find("peer not online"), std::string::npos)
      << out_a_.failed[0].second;
  EXPECT_EQ(hub_a_->PendingRequests(), 0u);
}

// A session whose peer never completes it is removed by its deadline and
// reported, whichever end went quiet: the discovery server's answer never
// reaches the initiator, or the target never bridges it.
TEST_F(RelayBridgeTest, SessionThatNeverConnectsIsRemovedAndReported) {
  // The flags go to StartHubs and decide which hub hears of the session.
  struct Case {
    const char* name;
    bool feed_initiator;
    bool feed_target;
  };
  const Case cases[] = {
      {"no answer reaches the initiator", false, true},
      {"the target never bridges", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The outcomes belong to the fixture and outlive StopHubs. A failure kept from the first
      // round would end the second round's wait at once.
      std::lock_guard lock(out_a_.mu);
      out_a_.failed.clear();
      out_a_.connected.clear();
    }
    StartHubs(600ms, c.feed_initiator, c.feed_target);
    const auto asked = core::Clock::now();
    ASSERT_TRUE(hub_a_->Request(node_.id, node_.keys.public_key).has_value());
    ASSERT_TRUE(WaitUntil([&] { return out_a_.Failed() > 0; }, 15s));
    // Set 100 ms below the 600 ms limit to leave room for timing differences.
    EXPECT_GE(core::Clock::now() - asked, 500ms) << "reported before its deadline";
    {
      std::lock_guard lock(out_a_.mu);
      EXPECT_EQ(out_a_.failed[0].first, node_.id.str());
      EXPECT_TRUE(out_a_.connected.empty());
    }
    // Both counts must reach zero, since the two cases stall at different stages: one before the
    // initiator hears the answer, the other after.
    EXPECT_TRUE(WaitUntil(
        [&] { return hub_a_->PendingRequests() == 0 && hub_a_->OpenSessions() == 0; }, 10s));
    // Only in this case is the answer still queued, as no thread took it.
    if (!c.feed_initiator) {
      // The answer arriving after all names a session this node asked for:
      // it must not make this node its target.
      std::optional<discovery::RelayConnectedPayload> late;
      ASSERT_TRUE(WaitUntil([&] { return (late = client_a_->RelayConnectedEvents().TryPop()).has_value(); }, 10s));
      hub_a_->HandleRelayConnected(*late);
      EXPECT_EQ(hub_a_->OpenSessions(), 0u);
    }
    StopHubs();
  }
}

// The target's server answers with the target's ID but another key: the
// initiator asked for the key stored at pairing and refuses the channel.
class RelayImpostorTest : public RelayBridgeTest {
 protected:
  // Puts a certificate with node_'s ID but a fresh key where the server's options point. node_
  // itself keeps its real keys, so pairing and the initiator's request still use the genuine one.
  void Configure(p2p::Server::Options& o) override {
    auto keys = crypto::GenerateKeypair();
    ASSERT_TRUE(keys.has_value());
    const Device impostor = Device::Make(node_.id.str(), &*keys);
    ::testing_support::WriteFile(o.cert_path, impostor.tls.certificate_pem);
    ::testing_support::WriteFile(o.key_path, impostor.tls.private_key_pem);
  }
};

TEST_F(RelayImpostorTest, TargetWithAnotherKeyIsRefused) {
  StartHubs(20s);
  const auto asked = core::Clock::now();
  ASSERT_TRUE(hub_a_->Request(node_.id, node_.keys.public_key).has_value());
  ASSERT_TRUE(WaitUntil([&] { return out_a_.Failed() > 0 || out_a_.Connected() > 0; }, 30s));
  // Below the 20 second limit, so the refusal has to come from the key check and not from a
  // timeout.
  EXPECT_LT(core::Clock::now() - asked, 15s) << "refused only by the deadline";
  EXPECT_EQ(out_a_.Connected(), 0u);
  {
    std::lock_guard lock(out_a_.mu);
    // Exactly one entry: the refusal must not be reported a second time.
    ASSERT_EQ(out_a_.failed.size(), 1u);
    EXPECT_EQ(out_a_.failed[0].first, node_.id.str());
  }
  EXPECT_TRUE(WaitUntil([&] { return hub_a_->OpenSessions() == 0; }, 10s));
  std::lock_guard lock(events_mu_);
  // The server recorded no caller, so the initiator gave up before any handshake call reached it.
  EXPECT_TRUE(connected_.empty());
}

}  // namespace
}  // namespace network
