// The connection manager against real peer servers on loopback addresses,
// real TLS identities and real state databases. Every server of a test
// listens on the same port of a different loopback address, so the manager
// dials each candidate address at that one port as it would on a network.
#include "network/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "fixture.h"
#include "p2p/credentials.h"
#include "p2p/server.h"
#include "state/devices.h"
#include "state/state.h"
#include "testing/temp_dir.h"
#include "tracking/stats.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLive = "127.0.0.2";    // the peer's real server
constexpr const char* kDead = "127.0.0.3";    // nothing listens
constexpr const char* kSilent = "127.0.0.4";  // listens, never speaks TLS
constexpr const char* kOther = "127.0.0.5";   // a second server of a test

using Identity = p2p::testing_support::Device;

// A certificate naming `cn`, signed with `keys` or a fresh key.
Identity MakeIdentity(const std::string& cn, const crypto::Keypair* keys = nullptr) {
  return Identity::Make(cn, keys);
}

crypto::PublicKey KeyOf(const Identity& d) { return d.keys.public_key; }

// A failed open is recorded as a test failure and handed back as null, because EXPECT does not
// stop the caller.
std::unique_ptr<state::DB> OpenDb(const std::filesystem::path& p) {
  auto db = state::DB::Open(p);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  return db ? std::move(*db) : nullptr;
}

// Replaces the row of a device that is already there, so a test can change a stored key by calling
// it again. The key text goes in unchecked, which lets tests store malformed keys. A failed ASSERT
// leaves only this helper, not the calling test.
void PairRow(state::DB& db, const core::PeerId& id, const std::string& key_text) {
  ASSERT_TRUE(db.Exec("INSERT OR REPLACE INTO devices (peer_id, name, public_key, paired_at) "
                      "VALUES (?, ?, ?, 1)",
                      {id.str(), "dev-" + id.str().substr(0, 4), key_text}));
}

// Polls every 10 ms and tests the condition before the clock, so a condition that already holds
// returns at once. Tests also use it the other way round: a false result after the full limit
// shows that something did not happen.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A real peer server of its own device, with its own database in which
// `paired_with` is paired.
class PeerNode {
 public:
  // Prepares database, certificate files and options but opens no port; that is left to Start.
  // Only `paired_with` is paired, so this server knows no other device.
  PeerNode(const std::filesystem::path& dir, const Identity& self, const Identity& paired_with)
      : self_(self) {
    std::filesystem::create_directories(dir);
    db_ = OpenDb(dir / "state.db");
    PairRow(*db_, paired_with.id, paired_with.keys.PublicKeyString());
    stats_ = std::make_unique<tracking::StatsTracker>(db_.get());
    ::testing_support::WriteFile(dir / "cert.pem", self.tls.certificate_pem);
    ::testing_support::WriteFile(dir / "key.pem", self.tls.private_key_pem);
    options_.node_id = self.id;
    options_.node_name = "peer";
    // The options hold plain pointers into this object, so the database, the statistics, the locks
    // and the served files must outlive the server.
    options_.db = db_.get();
    options_.stats = stats_.get();
    options_.path_locks = &locks_;
    options_.served_files = &served_;
    options_.cert_path = (dir / "cert.pem").string();
    options_.key_path = (dir / "key.pem").string();
  }
  ~PeerNode() { Stop(); }

  // Returns the port really bound, so an address ending in `:0` lets the system choose a free one.
  // Each call builds a new server from the same options.
  int Start(const std::string& address) {
    server_ = std::make_unique<p2p::Server>(options_);
    auto started = server_->Start(address);
    EXPECT_TRUE(started.has_value()) << started.error().message;
    return server_->port();
  }
  // Can be called twice: the second call finds server_ null and does nothing, so a test may stop
  // the node early and leave the destructor to run it again.
  void Stop() {
    if (server_) server_->Shutdown();
    server_.reset();
  }
  // Lets a test change or inspect the peer's own state while its server is running.
  state::DB& db() { return *db_; }

 private:
  Identity self_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<tracking::StatsTracker> stats_;
  tracking::PathLocks locks_;
  tracking::ServedFiles served_;
  p2p::Server::Options options_;
  // Declared last and so destroyed first, before the members its options point to.
  std::unique_ptr<p2p::Server> server_;
};

// A TCP listener that never says a word: with `accept`, it takes and holds
// every connection and counts them; without, connections wait in its backlog.
class SilentListener {
 public:
  SilentListener(const std::string& ip, int port, bool accept) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Successive cases bind the same address and port again, which connections left in TIME_WAIT
    // by the case before could otherwise prevent.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
    // The kernel completes TCP connections into this backlog even if accept is never called. A
    // dialler therefore gets connected and then waits for a TLS answer that does not come.
    EXPECT_EQ(listen(fd_, 16), 0);
    if (accept) {
      thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pollfd p{fd_, POLLIN, 0};
          // The 20 ms limit lets the loop notice a stop request. A plain blocking accept would
          // keep the thread, and the destructor joining it, waiting for a connection.
          if (poll(&p, 1, 20) <= 0) continue;
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) continue;
          std::lock_guard lock(mu_);
          // The descriptor stays open so that the dialler sees neither data nor a close, either of
          // which would end its attempt early.
          held_.push_back(c);
        }
      });
    }
  }
  ~SilentListener() {
    // Assigning an empty jthread asks the old one to stop and joins it. This must come before the
    // closes: the thread polls fd_ and appends to held_, which is read below without the lock.
    thread_ = {};
    for (int c : held_) close(c);
    close(fd_);
  }
  // Counts every connection taken so far, including those the other side has since dropped, since
  // nothing leaves held_ before destruction.
  size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  // Guards held_, which the accept thread fills while the test counts.
  std::mutex mu_;
  std::vector<int> held_;
  std::jthread thread_;
};

// A server holding a genuine identity that answers the handshake wrongly:
// in another device's name, or never.
class ScriptedPeer final : public p2p::Tessary::Service {
 public:
  // kWrongId answers at once with a foreign peer ID; kMute keeps the call open without an answer.
  enum class Mode { kWrongId, kMute };
  // Serves with the TLS credentials of `id`. Given the real peer's identity, the certificate check
  // passes and only the handshake answer is left to refuse.
  ScriptedPeer(const Identity& id, const std::string& address, Mode mode) : mode_(mode) {
    grpc::ServerBuilder b;
    b.AddListeningPort(address, p2p::MakeServerCredentials(id.tls));
    p2p::ConfigureServer(b);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    EXPECT_NE(server_, nullptr);
  }
  // Sets the flag under the lock, so a mute handler cannot check it and then miss the wake-up. The
  // handlers use members of this object, so the server is shut down here, before they go; calls
  // still open after 2 s are cancelled.
  ~ScriptedPeer() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  grpc::Status Handshake(grpc::ServerContext* ctx, const p2p::HandshakeRequest*,
                         p2p::HandshakeResponse* resp) override {
    // Counted before the mode is looked at, so a call that never gets an answer counts as well.
    ++handshakes;
    if (mode_ == Mode::kMute) {
      std::unique_lock lock(mu_);
      // Cancelling the call does not signal cv_; IsCancelled is only looked at when the wait
      // wakes. The notify in the destructor is what reliably ends it.
      cv_.wait(lock, [&] { return released_ || ctx->IsCancelled(); });
      return grpc::Status::CANCELLED;
    }
    // An ID that differs from the certificate's, combined with success set to true, leaves the
    // mismatch as the only ground for refusal.
    resp->set_peer_id("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
    resp->set_peer_name("someone else");
    resp->set_success(true);
    return grpc::Status::OK;
  }
  // Atomic because gRPC threads raise it while the test thread reads it.
  std::atomic<int> handshakes{0};

 private:
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::unique_ptr<grpc::Server> server_;
};

// Holds one device under test (node_) and one peer (alice_) with a running server. Tests set the
// fallbacks and the clock choice, call StartManager, feed it peer updates and then watch the
// callback records and the manager's own queries. SetUp starts no manager, because the timing
// differs from test to test.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = MakeIdentity("11111111-1111-4111-8111-111111111111");
    alice_ = MakeIdentity("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    db_ = OpenDb(tmp_ / "state.db");
    ::testing_support::WriteFile(tmp_ / "cert.pem", node_.tls.certificate_pem);
    ::testing_support::WriteFile(tmp_ / "key.pem", node_.tls.private_key_pem);
    // Pairing has to exist on both sides: this row is node_'s view of Alice, and the PeerNode
    // constructor stores Alice's view of node_.
    PairRow(*db_, alice_.id, alice_.keys.PublicKeyString());
    alice_node_ = std::make_unique<PeerNode>(tmp_ / "alice", alice_, node_);
    // The port the system picks here becomes peer_port for the manager and the port of every other
    // listener in the tests.
    port_ = alice_node_->Start(std::string(kLive) + ":0");
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // Shut down while the fixture is whole, since the manager's callbacks lock mu_ and append to
    // the vectors below.
    if (manager_) manager_->Shutdown();
  }

  // Takes over fallbacks_ and fake_clock_ as they are now, so a test must set them before this
  // call. Changing them later does not reach the running manager.
  void StartManager(Timing timing) {
    Manager::Options o;
    o.self_id = node_.id;
    o.self_name = "node";
    o.db = db_.get();
    o.cert_path = (tmp_ / "cert.pem").string();
    o.key_path = (tmp_ / "key.pem").string();
    // One port serves for all peers; candidate addresses differ only in the host.
    o.peer_port = port_;
    o.timing = timing;
    o.fallbacks = fallbacks_;
    o.on_connected = [this](const core::PeerId& p, std::shared_ptr<PeerConnection> c) {
      std::lock_guard lock(mu_);
      connected_.push_back(p.str());
      conns_.push_back(c);  // weak: the test must not keep a connection open
    };
    o.on_disconnected = [this](const core::PeerId& p) {
      std::lock_guard lock(mu_);
      disconnected_.push_back(p.str());
    };
    // The lambda reads now_ at each call, so a test can move time after the manager has started.
    if (fake_clock_) o.clock = [this] { return Clock::time_point{} + now_.load(); };
    manager_ = std::make_unique<Manager>(std::move(o));
  }
  // Times short enough for a test; reconnects far off unless a test wants
  // them.
  static Timing Quick() {
    Timing t;
    t.race_limit = 2s;
    t.handshake_deadline = 2s;
    // With an hour as the unit, the first retry falls far beyond the end of a test.
    // ReconnectAttempts then stays at the number of failed races, and tests can compare it
    // exactly.
    t.reconnect_unit = 1h;
    return t;
  }
  // The status is a parameter, so this also builds offline reports. The name is `alice` whoever
  // the device is; the ID is what tells peers apart.
  Peer Online(const Identity& who, std::vector<std::string> addresses,
              std::string status = "online") {
    Peer p;
    p.id = who.id;
    p.name = "alice";
    p.addresses = std::move(addresses);
    p.status = std::move(status);
    return p;
  }
  // Counts connect announcements since the last clear, not connections open now: a replaced
  // connection leaves this at 2.
  size_t Connected() {
    std::lock_guard lock(mu_);
    return connected_.size();
  }
  size_t Disconnected() {
    std::lock_guard lock(mu_);
    return disconnected_.size();
  }
  // Finds the peer in a fresh GetPeers result and returns a copy, so a value kept in a test does
  // not follow later changes. Empty if the peer is not listed.
  std::optional<Peer> Listed(const core::PeerId& id) {
    for (auto& p : manager_->GetPeers()) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }

  ::testing_support::TempDir tmp_;
  Identity node_;
  Identity alice_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<PeerNode> alice_node_;
  int port_ = 0;
  Fallbacks fallbacks_;
  bool fake_clock_ = false;
  // The fake time as an offset from the clock's epoch. It is atomic so the clock callback can run
  // on another thread while a test moves it.
  std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};

  // Guards connected_, disconnected_ and conns_, which the manager's callbacks fill.
  std::mutex mu_;
  std::vector<std::string> connected_;
  std::vector<std::string> disconnected_;
  // Once an entry has expired, no owner is left, which is how tests see that a connection was
  // really released.
  std::vector<std::weak_ptr<PeerConnection>> conns_;
  // Declared last, so it is destroyed first, before the state its callbacks refer to.
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, TheAddressThatAnswersWinsWithoutWaitingForTheOthers) {
  // The three addresses cover the three outcomes: kDead refuses at once, kSilent connects and
  // stalls in TLS, and kLive answers.
  SilentListener silent(kSilent, port_, /*accept=*/false);
  Timing t = Quick();
  t.race_limit = 4s;
  StartManager(t);
  const auto start = Clock::now();
  manager_->HandlePeerUpdate(Online(alice_, {kDead, kSilent, kLive}));
  ASSERT_TRUE(WaitFor([&] { return Connected() == 1; }));
  // The silent address would hold its attempt open for the full 4 s, so finishing sooner shows
  // that the winner ended the race.
  EXPECT_LT(Clock::now() - start, t.race_limit);

  auto conn = manager_->Connection(alice_.id);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->connection_type, "direct");
  EXPECT_EQ(conn->address, std::string(kLive) + ":" + std::to_string(port_));
  auto listed = Listed(alice_.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, "connected");
  EXPECT_EQ(listed->connection_type, "direct");
  // The update named three addresses, but once connected the peer is listed with the winner's
  // only.
  EXPECT_EQ(listed->addresses, std::vector<std::string>{kLive});
  EXPECT_EQ(manager_->ReconnectAttempts(alice_.id), 0);

  // Presence saying "offline" never drops a working connection.
  manager_->HandlePeerUpdate(Online(alice_, {kLive}, "offline"));
  // Compares pointers: it must be the same connection object, not a quick replacement.
  EXPECT_EQ(manager_->Connection(alice_.id), conn);
  EXPECT_EQ(Disconnected(), 0u);
}

TEST_F(ManagerTest, ASilentAddressEndsTheDirectPhaseAtTheLimit) {
  SilentListener silent(kSilent, port_, /*accept=*/false);
  Timing t = Quick();
  t.race_limit = 1500ms;
  StartManager(t);
  const auto start = Clock::now();
  manager_->HandlePeerUpdate(Online(alice_, {kSilent}));
  // No fallback is installed: the race fails and schedules a reconnect.
  ASSERT_TRUE(WaitFor([&] { return manager_->ReconnectAttempts(alice_.id) == 1; }));
  const auto took = Clock::now() - start;
  // The lower bound shows that the stalled attempt was given its full 1500 ms; the upper bound of
  // 3000 ms shows that the limit then cut it off.
  EXPECT_GE(took, t.race_limit);
  EXPECT_LT(took, t.race_limit + 1500ms);
  EXPECT_EQ(manager_->Connection(alice_.id), nullptr);
}

// Name and key must both match the paired device. The first impostor has Alice's ID with a fresh
// key, the second has her key under another ID.
TEST_F(ManagerTest, AnImpostorIsNeverConnected) {
  struct Case {
    std::string name;
    Identity impostor;
  };
  auto alice_keys = alice_.keys;
  std::vector<Case> cases;
  cases.push_back({"alice's name, another key", MakeIdentity(alice_.id.str())});
  cases.push_back(
      {"alice's key, another name", MakeIdentity("dddddddd-dddd-4ddd-8ddd-dddddddddddd", &alice_keys)});
  StartManager(Quick());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The impostor has node_ paired, so its own side has no reason to turn the call away; the
    // refusal must come from the manager. The index gives each case its own directory.
    PeerNode impostor(tmp_ / ("impostor" + std::to_string(&c - cases.data())), c.impostor, node_);
    ASSERT_GT(impostor.Start(std::string(kOther) + ":" + std::to_string(port_)), 0);
    // RemovePeer does not reset the attempt count, so the second case starts from 1 and has to be
    // measured against it.
    const int before = manager_->ReconnectAttempts(alice_.id);
    manager_->HandlePeerUpdate(Online(alice_, {kOther}));
    ASSERT_TRUE(WaitFor([&] { return manager_->ReconnectAttempts(alice_.id) == before + 1; }));
    EXPECT_EQ(manager_->Connection(alice_.id), nullptr);
    EXPECT_EQ(Connected(), 0u);
    impostor.Stop();
    // The next case's race must not find this one's address.
    manager_->RemovePeer(alice_.id);
  }
}

TEST_F(ManagerTest, OnlyAPairedDeviceWithAValidKeyIsDialled) {
  struct Case {
    std::string name;
    std::optional<std::string> key_text;  // nothing: no devices row
    bool dialled;
  };
  auto stranger = MakeIdentity("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee");
  // `AAAA` is valid Base64 but decodes to only 3 bytes, so it gets past the decoding and must fail
  // on length.
  const std::vector<Case> cases = {
      {"not paired", std::nullopt, false},
      {"paired, key not Base64", std::string("not-a-key"), false},
      {"paired, key too short", std::string("AAAA"), false},
      {"paired, valid key", stranger.keys.PublicKeyString(), true},
  };
  Timing t = Quick();
  t.race_limit = 1s;
  // One manager serves all cases while the devices row changes under it, so the pairing has to be
  // looked up at each update and not just at the start.
  StartManager(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With accept on, a single TCP connection is enough to show that the peer was dialled; no TLS
    // needs to succeed.
    SilentListener counter(kSilent, port_, /*accept=*/true);
    ASSERT_TRUE(db_->Exec("DELETE FROM devices WHERE peer_id = ?", {stranger.id.str()}));
    if (c.key_text) PairRow(*db_, stranger.id, *c.key_text);
    manager_->HandlePeerUpdate(Online(stranger, {kSilent}));
    // The cases that must not dial use up the whole 3 s, three times the race limit, before they
    // count as passed.
    const bool dialled = WaitFor([&] { return counter.accepted() > 0; }, 3 * t.race_limit);
    EXPECT_EQ(dialled, c.dialled);
    manager_->RemovePeer(stranger.id);
    // Let a running race end before its listener goes.
    WaitFor([&] { return manager_->ReconnectAttempts(stranger.id) > 0 || !c.dialled; });
  }
}

// The discovery server announces two freshly paired devices to each other
// while the one that redeemed the PIN is still storing the pairing: that
// presence is skipped as unpaired, and the pairing itself must lead to the
// dial. A peer last reported offline, or never reported, is left alone.
TEST_F(ManagerTest, APresenceHeardBeforeThePairingIsActedOnOnceItIsStored) {
  struct Case {
    const char* name;
    std::optional<std::string> last_status;  // nothing: never reported
    bool dialled;
  };
  const Case cases[] = {
      {"online before the pairing", std::string("online"), true},
      {"offline before the pairing", std::string("offline"), false},
      {"never reported", std::nullopt, false},
  };
  Timing t = Quick();
  t.race_limit = 1s;
  StartManager(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM devices WHERE peer_id = ?", {alice_.id.str()}));
    // Reported while there is no devices row: the status has to be remembered although nothing is
    // dialled.
    if (c.last_status) manager_->HandlePeerUpdate(Online(alice_, {kLive}, *c.last_status));
    PairRow(*db_, alice_.id, alice_.keys.PublicKeyString());
    EXPECT_EQ(Connected(), 0u) << "dialled before the pairing";
    // Brings no addresses of its own, so a dial can only use those from the earlier update.
    manager_->HandlePaired(alice_.id);
    EXPECT_EQ(WaitFor([&] { return Connected() == 1; }, 3 * t.race_limit), c.dialled);
    // Drops the connection and the remembered presence. Without this, the third case would still
    // find a report from the one before and would not be `never reported`.
    manager_->RemovePeer(alice_.id);
    {
      std::lock_guard lock(mu_);
      // Resets the count so that `Connected() == 1` speaks of the current case alone.
      connected_.clear();
    }
  }
}

TEST_F(ManagerTest, AHandshakeThatLiesOrNeverAnswersIsRefused) {
  struct Case {
    std::string name;
    ScriptedPeer::Mode mode;
  };
  const std::vector<Case> cases = {{"answers as another device", ScriptedPeer::Mode::kWrongId},
                                   {"never answers", ScriptedPeer::Mode::kMute}};
  Timing t = Quick();
  // Shorter than the 2 s race limit, so the mute peer is given up by the handshake's own deadline.
  t.handshake_deadline = 1s;
  StartManager(t);
  int expected_attempts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses Alice's genuine identity, so TLS succeeds and the refusal has to come from the
    // handshake answer.
    ScriptedPeer fake(alice_, std::string(kOther) + ":" + std::to_string(port_), c.mode);
    manager_->HandlePeerUpdate(Online(alice_, {kOther}));
    // The count carries on across RemovePeer: 1 after the first case, 2 after the second.
    ++expected_attempts;
    ASSERT_TRUE(
        WaitFor([&] { return manager_->ReconnectAttempts(alice_.id) == expected_attempts; }));
    // Exactly one call: a refused handshake is not repeated within the same race.
    EXPECT_EQ(fake.handshakes.load(), 1);
    EXPECT_EQ(manager_->Connection(alice_.id), nullptr);
    EXPECT_EQ(Connected(), 0u);
    manager_->RemovePeer(alice_.id);
  }
}

TEST_F(ManagerTest, OnePeerIsRacedOnceAtATime) {
  // A listener that stalls keeps the first race running, so the other updates arrive while it is
  // still open.
  SilentListener counter(kSilent, port_, /*accept=*/true);
  StartManager(Quick());
  std::vector<std::jthread> updaters;
  for (int i = 0; i < 8; ++i) {
    updaters.emplace_back([&] { manager_->HandlePeerUpdate(Online(alice_, {kSilent})); });
  }
  // Destroying the jthreads joins them, so all eight updates have been delivered before the
  // outcome is awaited.
  updaters.clear();
  ASSERT_TRUE(WaitFor([&] { return manager_->ReconnectAttempts(alice_.id) >= 1; }));
  // Eight separate races would give up to eight failures and eight connections. One of each shows
  // that the later updates joined or skipped the race already running.
  EXPECT_EQ(manager_->ReconnectAttempts(alice_.id), 1);
  EXPECT_EQ(counter.accepted(), 1u);
}

// The folders offered in the handshake answer become this node's pending
// offers from that peer, and offers it no longer makes go.
TEST_F(ManagerTest, TheHandshakeAnswerRefreshesThePeersPendingOffers) {
  const core::PeerId carol("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  // Reads the stored offers of one peer, sorted by folder ID so that they can be compared with a
  // fixed list.
  auto pending = [&](const core::PeerId& from) {
    std::vector<std::string> ids;
    EXPECT_TRUE(db_->Query("SELECT remote_folder_id FROM pending_shares WHERE peer_id = ? "
                           "ORDER BY remote_folder_id",
                           {from.str()}, [&](const state::Row& r) -> core::Result<void> {
                             ids.push_back(r.Text(0));
                             return {};
                           }));
    return ids;
  };
  // Stores an offer with old label and name, so that a later read can tell refreshed columns from
  // kept ones.
  auto offer = [&](const std::string& id, const core::PeerId& from) {
    ASSERT_TRUE(db_->Exec("INSERT INTO pending_shares (remote_folder_id, peer_id, peer_name, "
                          "folder_label, file_count, total_size, discovered_at) "
                          "VALUES (?, ?, 'old name', 'old', 0, 0, 1)",
                          {id, from.str()}));
  };
  // Alice's own database: what she shares is set up here, and the manager learns of it only
  // through the handshake.
  state::DB& adb = alice_node_->db();
  for (const char* id : {"f1", "f2"}) {
    std::filesystem::create_directories(tmp_ / "alice" / id);
    ASSERT_TRUE(adb.Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                         {std::string(id), "label-" + std::string(id), (tmp_ / "alice" / id).string()}));
    ASSERT_TRUE(adb.Exec("INSERT INTO folder_shares (folder_id, peer_id, shared_at) VALUES (?, ?, 1)",
                         {std::string(id), node_.id.str()}));
  }
  // One offer for each rule: `gone` is no longer shared and must go, `f1` is still shared and must
  // be refreshed, and `theirs` belongs to another peer and must be left alone.
  offer("gone", alice_.id);
  offer("f1", alice_.id);
  offer("theirs", carol);

  StartManager(Quick());
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  ASSERT_TRUE(WaitFor([&] { return Connected() == 1; }));
  // Read without waiting, so the offers must already be stored when the connection is announced.
  EXPECT_EQ(pending(alice_.id), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(pending(carol), std::vector<std::string>{"theirs"});
  std::string label, name;
  ASSERT_TRUE(db_->Query("SELECT folder_label, peer_name FROM pending_shares WHERE "
                         "remote_folder_id = 'f1' AND peer_id = ?",
                         {alice_.id.str()}, [&](const state::Row& r) -> core::Result<void> {
                           label = r.Text(0);
                           name = r.Text(1);
                           return {};
                         }));
  EXPECT_EQ(label, "label-f1");
  EXPECT_EQ(name, "old name");  // a refreshed offer keeps the name it was stored with

  // Alice stops sharing anything: after the next handshake no offer of hers
  // is left.
  ASSERT_TRUE(adb.Exec("DELETE FROM folder_shares"));
  // Taking the peer off ends the connection, so the next update leads to a new race and with it a
  // new handshake.
  manager_->RemovePeer(alice_.id);
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  ASSERT_TRUE(WaitFor([&] { return Connected() == 2; }));
  EXPECT_TRUE(pending(alice_.id).empty());
  EXPECT_EQ(pending(carol), std::vector<std::string>{"theirs"});

  // The peer list shows what this node shares with the peer and links to it.
  std::filesystem::create_directories(tmp_ / "mine");
  ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES ('m1', 'mine', ?)",
                        {(tmp_ / "mine").string()}));
  ASSERT_TRUE(db_->Exec("INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) "
                        "VALUES ('m1', ?, 'readonly', 1)",
                        {alice_.id.str()}));
  ASSERT_TRUE(db_->Exec("INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, "
                        "remote_folder_label) VALUES ('m1', 'f9', ?, 'hers')",
                        {alice_.id.str()}));
  auto listed = Listed(alice_.id);
  ASSERT_TRUE(listed);
  // Shares come first and links after them; the indexes below rely on that order.
  ASSERT_EQ(listed->shared_folders.size(), 2u);
  EXPECT_EQ(listed->shared_folders[0].folder_id, "m1");
  EXPECT_EQ(listed->shared_folders[0].mode, "readonly");
  EXPECT_EQ(listed->shared_folders[1].folder_id, "f9");
  EXPECT_EQ(listed->shared_folders[1].label, "hers");
  // A link has no permission of its own, so its mode is the fixed word `linked`.
  EXPECT_EQ(listed->shared_folders[1].mode, "linked");
  // Even with its own row in the devices table, the node must not show up in its own peer list.
  PairRow(*db_, node_.id, node_.keys.PublicKeyString());
  for (const auto& p : manager_->GetPeers()) EXPECT_NE(p.id, node_.id);
}

TEST_F(ManagerTest, AReplacedConnectionIsClosedAndAnnounced) {
  StartManager(Quick());
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  ASSERT_TRUE(WaitFor([&] { return Connected() == 1; }));
  // A weak pointer, because a strong one held here would itself keep the replaced connection open.
  std::weak_ptr<PeerConnection> first;
  {
    std::lock_guard lock(mu_);
    first = conns_.front();
  }
  ASSERT_FALSE(first.expired());

  // A second path (the relay) completes another connection to the peer.
  auto channel = p2p::Dial(std::string(kLive) + ":" + std::to_string(port_), node_.tls, alice_.id,
                           KeyOf(alice_));
  // Runs the handshake on a channel the test dialled itself and registers the result, displacing
  // the direct connection. The update has no addresses, so it adds no new place to dial.
  auto done = manager_->CompleteConnection(channel, "relay", "127.0.0.1:40001",
                                           Online(alice_, {}));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // Gives up the test's own hold on the channel; the connection stays alive through the manager
  // alone.
  channel.reset();

  // No wait is needed: both announcements have been made by the time CompleteConnection returns.
  EXPECT_EQ(Connected(), 2u);
  EXPECT_EQ(Disconnected(), 1u);
  EXPECT_TRUE(first.expired()) << "the replaced connection is still held open";
  auto now = manager_->Connection(alice_.id);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->connection_type, "relay");
  // The bridge's address is no place to dial the peer at.
  EXPECT_EQ(Listed(alice_.id)->addresses, std::vector<std::string>{kLive});
}

// A peer reached only through the relay moves to a direct connection once
// its presence names an address that answers; the relay was only the last
// resort of a race that did not know that address yet.
TEST_F(ManagerTest, ARelayedPeerMovesToADirectPathWhenItsPresenceBringsOne) {
  // One attempt only, so a loaded machine gets time for its TLS handshake.
  Timing t = Quick();
  t.race_limit = 15s;
  t.handshake_deadline = 15s;
  StartManager(t);
  auto channel = p2p::Dial(std::string(kLive) + ":" + std::to_string(port_), node_.tls, alice_.id,
                           KeyOf(alice_));
  // Registers a relay connection for a peer without any known address, so there is nothing to try
  // directly until the presence below.
  auto done = manager_->CompleteConnection(channel, "relay", "127.0.0.1:40001",
                                           Online(alice_, {}));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  channel.reset();
  ASSERT_EQ(manager_->Connection(alice_.id)->connection_type, "relay");

  // A peer on a direct connection is left alone when presence arrives, but a relayed one is raced
  // again when the update names an address.
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  // The 30 s cover the 15 s race limit and the 15 s handshake deadline one after the other.
  ASSERT_TRUE(WaitFor([&] {
    auto c = manager_->Connection(alice_.id);
    return c != nullptr && c->connection_type == "direct";
  }, 30s));
  // The announcements follow the registration, outside the manager's lock.
  EXPECT_TRUE(WaitFor([&] { return Connected() == 2 && Disconnected() == 1; }))
      << "connected " << Connected() << ", disconnected " << Disconnected();
}

TEST_F(ManagerTest, APeerThatReturnsIsReconnectedAndItsBackoffCleared) {
  auto bob = MakeIdentity("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  PairRow(*db_, bob.id, bob.keys.PublicKeyString());
  Timing t = Quick();
  t.race_limit = 300ms;
  t.reconnect_unit = 50ms;
  StartManager(t);
  // Nothing listens at this address yet, so each race fails fast and the retries are paced by the
  // backoff.
  manager_->HandlePeerUpdate(Online(bob, {kOther}));
  // 50, 100, 200 ms between attempts: three failed races in well under 3 s.
  ASSERT_TRUE(WaitFor([&] { return manager_->ReconnectAttempts(bob.id) >= 3; }));
  PeerNode bob_node(tmp_ / "bob", bob, node_);
  // No new presence is sent. The next scheduled retry has to find the server by the address learnt
  // earlier.
  ASSERT_GT(bob_node.Start(std::string(kOther) + ":" + std::to_string(port_)), 0);
  ASSERT_TRUE(WaitFor([&] { return manager_->Connection(bob.id) != nullptr; }));
  // A success clears the count, so a later loss starts again at the shortest delay.
  EXPECT_EQ(manager_->ReconnectAttempts(bob.id), 0);
  // Stopped before Bob's server, so the manager does not see the connection break and start
  // retrying.
  manager_->Shutdown();
  bob_node.Stop();
}

// A peer that also called this node and then died leaves an incoming entry
// that takes a while to fade: the reconnect attempts go on meanwhile instead
// of ending at the first one that finds the entry.
TEST_F(ManagerTest, ReconnectsGoOnWhileADeadPeersIncomingEntryFades) {
  Timing t = Quick();
  // The first delays are 20, 40 and 80 ms, so three attempts fit well within the roughly 20 s an
  // incoming entry lasts.
  t.reconnect_unit = 20ms;
  StartManager(t);
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  ASSERT_TRUE(WaitFor([&] { return Connected() == 1; }));
  // Adds the incoming entry next to the outgoing connection, as if Alice had called this node too.
  manager_->MarkPeerActive(alice_.id, "alice", kLive);
  // Stopped before Disconnect, so no retry can succeed and clear the count being watched.
  alice_node_->Stop();
  manager_->Disconnect(alice_.id);
  EXPECT_TRUE(WaitFor([&] { return manager_->ReconnectAttempts(alice_.id) >= 3; }))
      << "attempts: " << manager_->ReconnectAttempts(alice_.id);
}

TEST_F(ManagerTest, TheHealthCheckDropsAConnectionWhosePeerWentAway) {
  StartManager(Quick());
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  ASSERT_TRUE(WaitFor([&] { return Connected() == 1; }));
  // A check on a live peer has to be harmless; only then does the drop below mean anything.
  manager_->CheckHealth();
  EXPECT_NE(manager_->Connection(alice_.id), nullptr) << "a working connection was dropped";
  EXPECT_EQ(Disconnected(), 0u);

  alice_node_->Stop();
  // The check is repeated because the first one may run before the loss can be seen.
  ASSERT_TRUE(WaitFor([&] {
    manager_->CheckHealth();
    return Disconnected() == 1;
  }));
  EXPECT_EQ(manager_->Connection(alice_.id), nullptr);
  // Several checks may have run, but only one reconnect was scheduled; with a unit of one hour it
  // does not fire here.
  EXPECT_EQ(manager_->ReconnectAttempts(alice_.id), 1);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(conns_.front().expired());
  }
}

TEST_F(ManagerTest, AddressesExpireButThePeerKeepsItsLast) {
  // Must be set before StartManager, which installs the clock.
  fake_clock_ = true;
  StartManager(Quick());
  auto at = [&](std::chrono::seconds s) { now_ = std::chrono::hours(1) + s; };
  // "offline" updates: learnt, never raced.
  at(0s);
  // `not-an-ip` is dropped on arrival and appears in none of the lists below.
  manager_->HandlePeerUpdate(Online(alice_, {"10.0.0.1", "not-an-ip", "10.0.0.9"}, "offline"));
  at(200s);
  manager_->HandlePeerUpdate(Online(alice_, {"10.0.0.2", "10.0.0.9"}, "offline"));
  EXPECT_EQ(Listed(alice_.id)->addresses,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.2"}));
  at(299s);
  manager_->CleanupAddresses();
  EXPECT_EQ(Listed(alice_.id)->addresses.size(), 3u);
  at(301s);
  manager_->CleanupAddresses();
  EXPECT_EQ(Listed(alice_.id)->addresses, (std::vector<std::string>{"10.0.0.9", "10.0.0.2"}));
  // Both remaining addresses are now 700 s old. As none is fresh, the whole list stays, so the
  // peer can still be dialled.
  at(900s);
  manager_->CleanupAddresses();
  EXPECT_EQ(Listed(alice_.id)->addresses, (std::vector<std::string>{"10.0.0.9", "10.0.0.2"}));
  EXPECT_EQ(Listed(alice_.id)->status, "offline");
}

TEST_F(ManagerTest, IncomingPeersAreTrackedAndARelayedIdNeverBecomesAnAddress) {
  fake_clock_ = true;
  StartManager(Quick());
  now_ = std::chrono::hours(2);
  // A relayed caller is seen with its ID where a host would be.
  manager_->MarkPeerActive(alice_.id, "alice", alice_.id.str());
  auto listed = Listed(alice_.id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->addresses.empty());
  EXPECT_EQ(listed->status, "connected");
  EXPECT_EQ(listed->connection_type, "incoming");
  // Connected only incoming: there is no connection to send the notice on.
  auto unpair = manager_->UnpairPeer(alice_.id);
  ASSERT_FALSE(unpair.has_value());
  EXPECT_EQ(unpair.error().message, "peer not connected");

  // A real IP address from an incoming call is learnt as an address for the peer.
  manager_->MarkPeerActive(alice_.id, "alice", "203.0.113.9");
  EXPECT_EQ(Listed(alice_.id)->addresses, std::vector<std::string>{"203.0.113.9"});
  now_ = std::chrono::hours(2) + 15s;
  // Restarts the entry's time at 15 s. At 34 s it is 19 s old and stays; at 36 s it is 21 s old
  // and goes. Without this call it would already be gone at 34 s.
  manager_->KeepAlivePeer(alice_.id);
  now_ = std::chrono::hours(2) + 34s;
  manager_->CleanupIncoming();
  EXPECT_EQ(Listed(alice_.id)->connection_type, "incoming");
  now_ = std::chrono::hours(2) + 36s;
  manager_->CleanupIncoming();
  listed = Listed(alice_.id);
  EXPECT_EQ(listed->connection_type, "");
  EXPECT_EQ(listed->status, "connected");  // the last status known for it
}

TEST_F(ManagerTest, UnpairTellsThePeerAndRemoveForgetsIt) {
  StartManager(Quick());
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  ASSERT_TRUE(WaitFor([&] { return Connected() == 1; }));
  // Looks into Alice's database, because the effect of the notice shows on her side.
  state::Devices alice_devices(alice_node_->db());
  ASSERT_TRUE(*alice_devices.IsPaired(node_.id));

  auto unpaired = manager_->UnpairPeer(alice_.id);
  ASSERT_TRUE(unpaired.has_value()) << unpaired.error().message;
  // Checked without waiting: Alice has removed the pairing by the time UnpairPeer returns.
  EXPECT_FALSE(*alice_devices.IsPaired(node_.id));
  EXPECT_NE(manager_->Connection(alice_.id), nullptr) << "nothing local changes";

  manager_->RemovePeer(alice_.id);
  EXPECT_EQ(manager_->Connection(alice_.id), nullptr);
  EXPECT_EQ(Disconnected(), 1u);
  auto listed = Listed(alice_.id);
  // The devices row is untouched by RemovePeer, and paired devices are listed even when nothing
  // else is known about them.
  ASSERT_TRUE(listed);  // still paired here
  EXPECT_EQ(listed->status, "disconnected");
  EXPECT_TRUE(listed->addresses.empty());
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(conns_.front().expired());
  }
}

// After the direct dial come hole punching, a request that the peer call back, and the relay.
// `calls` lists the steps expected to run, `connection_type` what is registered at the end, and
// `reconnect` whether the race counts as failed.
TEST_F(ManagerTest, FallbacksRunInOrderAndStopAtTheFirstThatWorks) {
  struct Case {
    std::string name;
    bool discovery_up;
    std::string punch;        // "" no meeting, "error", or the remote ip:port
    bool peer_calls_back;     // the reverse request makes the peer connect to us
    bool relay_accepted;
    std::vector<std::string> calls;
    std::string connection_type;  // "" none registered
    bool reconnect;
  };
  // Alice does not serve on port 40000, so a connection shows that the host of the punched address
  // is dialled at the common peer port.
  const std::string punched = std::string(kLive) + ":40000";
  // With discovery down, the last two steps are left out, since both requests go through it. The
  // callback and relay rows end without a registered connection and yet without a retry: the peer
  // has called in, or the relay is still awaited.
  const std::vector<Case> cases = {
      {"all fail", true, "", false, false, {"punch", "reverse", "relay"}, "", true},
      {"punch errs, discovery down", false, "error", false, false, {"punch"}, "", true},
      {"punch meets", true, punched, false, false, {"punch"}, "holepunch", false},
      {"peer calls back", true, "", true, false, {"punch", "reverse"}, "", false},
      {"relay requested", true, "", false, true, {"punch", "reverse", "relay"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex calls_mu;
    std::vector<std::string> calls;
    std::string session;
    auto record = [&](const std::string& what) {
      std::lock_guard lock(calls_mu);
      calls.push_back(what);
    };
    // Replaced for each case because the callbacks refer to locals of this iteration. The manager
    // is destroyed at the end of the iteration, before those locals go.
    fallbacks_ = {};
    fallbacks_.hole_punch = [&](const Peer& p, std::chrono::milliseconds,
                                std::stop_token) -> core::Result<std::optional<std::string>> {
      record("punch");
      EXPECT_EQ(p.public_addr, std::string(kDead) + ":40000");
      // Three different results: an error, a punch that met nobody (an empty optional), and the
      // address where the peer was met. The first two both let the race go on.
      if (c.punch == "error") return core::Fail(core::Errc::kIo, "no reply");
      if (c.punch.empty()) return std::optional<std::string>{};
      return std::optional<std::string>{c.punch};
    };
    fallbacks_.discovery_connected = [&] { return c.discovery_up; };
    fallbacks_.request_connection = [&](const core::PeerId& p,
                                        const std::string& id) -> core::Result<void> {
      record("reverse");
      // rfind with position 0 tests for a prefix: the request ID starts with `revconn-`, the
      // peer's ID and a dash.
      EXPECT_EQ(id.rfind("revconn-" + p.str() + "-", 0), 0u) << id;
      // Plays the part of a peer that dials back: an incoming entry is what ends the wait before
      // the relay is asked.
      if (c.peer_calls_back) manager_->MarkPeerActive(p, "alice", kDead);
      return {};
    };
    fallbacks_.request_relay = [&](const Peer& p) -> core::Result<std::string> {
      record("relay");
      EXPECT_EQ(p.id, alice_.id);
      const std::string id = "relay-session-of-the-hub";
      {
        std::lock_guard lock(calls_mu);
        // Noted before the outcome is chosen, so the case where the relay refuses also has an ID
        // to look up afterwards.
        session = id;
      }
      if (!c.relay_accepted) return core::Fail(core::Errc::kIo, "not connected");
      return id;
    };
    Timing t = Quick();
    t.race_limit = 500ms;
    t.reverse_wait = 500ms;
    StartManager(t);
    // No direct addresses, so the race moves on to the fallbacks; the public address points to a
    // host where nothing listens.
    Peer alice = Online(alice_, {});
    alice.public_addr = std::string(kDead) + ":40000";
    manager_->HandlePeerUpdate(alice);

    auto finished = [&] {
      std::lock_guard lock(calls_mu);
      return calls.size() == c.calls.size();
    };
    ASSERT_TRUE(WaitFor(finished));
    if (c.reconnect) {
      ASSERT_TRUE(WaitFor([&] { return manager_->ReconnectAttempts(alice_.id) == 1; }));
    }
    if (!c.connection_type.empty()) {
      ASSERT_TRUE(WaitFor([&] { return manager_->Connection(alice_.id) != nullptr; }));
      EXPECT_EQ(manager_->Connection(alice_.id)->connection_type, c.connection_type);
    }
    manager_->Shutdown();  // joins the race: what it did is final now
    // Read without the lock, which is fine once Shutdown has joined the race.
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(manager_->ReconnectAttempts(alice_.id), c.reconnect ? 1 : 0);
    // Only an accepted relay request leaves its session waiting.
    EXPECT_EQ(manager_->TakePendingRelay(session).has_value(), c.relay_accepted);
    manager_.reset();
    std::lock_guard lock(mu_);
    connected_.clear();
    disconnected_.clear();
    conns_.clear();
  }
}

TEST_F(ManagerTest, AFailedRelaySessionSchedulesAReconnect) {
  // Guards the session ID, written on the manager's thread and read by the test.
  std::mutex session_mu;
  std::string session;
  auto requested = [&] {
    std::lock_guard lock(session_mu);
    return session;
  };
  // The punch and callback functions stay unset; the race passes over them and goes to the relay.
  fallbacks_.discovery_connected = [] { return true; };
  fallbacks_.request_relay = [&](const Peer&) -> core::Result<std::string> {
    std::lock_guard lock(session_mu);
    session = "relay-1";
    return session;
  };
  Timing t = Quick();
  t.race_limit = 300ms;
  StartManager(t);
  manager_->HandlePeerUpdate(Online(alice_, {kDead}));
  ASSERT_TRUE(WaitFor([&] { return !requested().empty(); }));
  // An unknown session yields nothing and must not disturb the one that is waiting.
  EXPECT_FALSE(manager_->TakePendingRelay("relay-someone-else-1").has_value());
  // A relay request still waiting is not a failure, so no attempt is counted yet.
  EXPECT_EQ(manager_->ReconnectAttempts(alice_.id), 0);
  manager_->FailPendingRelay(requested());
  EXPECT_EQ(manager_->ReconnectAttempts(alice_.id), 1);
  // Failing the session also removed it, so it cannot be taken up afterwards.
  EXPECT_FALSE(manager_->TakePendingRelay(requested()).has_value());
}

TEST_F(ManagerTest, ARelaySessionThatNeverConnectsIsGivenUp) {
  std::atomic<int> requests{0};
  fallbacks_.discovery_connected = [] { return true; };
  fallbacks_.request_relay = [&](const Peer&) -> core::Result<std::string> {
    ++requests;
    return std::string("relay-1");
  };
  Timing t = Quick();
  t.race_limit = 300ms;
  // Nobody takes or fails the session in this test, so only this 500 ms limit can end the wait and
  // schedule the retry.
  t.relay_connect_wait = 500ms;
  StartManager(t);
  manager_->HandlePeerUpdate(Online(alice_, {kDead}));
  ASSERT_TRUE(WaitFor([&] { return requests.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return manager_->ReconnectAttempts(alice_.id) == 1; }));
}

TEST_F(ManagerTest, AConnectionRequestNeverPointsTheNodeAtItsOwnMachine) {
  StartManager(Quick());
  // Alice is paired and really listens there, but a request naming a
  // loopback address is not followed.
  manager_->HandleConnectionRequest(Online(alice_, {kLive, "169.254.0.1", "224.0.0.251"}));
  EXPECT_FALSE(WaitFor([&] { return Connected() > 0; }, 2s));
  // The same address from presence is dialled.
  manager_->HandlePeerUpdate(Online(alice_, {kLive}));
  // Shows that the address does work, so the silence above came from the rule and not from a dead
  // server.
  EXPECT_TRUE(WaitFor([&] { return Connected() == 1; }));
}

}  // namespace
}  // namespace network

namespace network {
namespace {

TEST_F(ManagerTest, AConnectionRequestIsFollowedOnlyFromAPairedDeviceAndOnlyToItsLinkAddresses) {
  struct Case {
    std::string name;
    bool paired;
    // Who announced the requested address on this node's link before.
    enum { kNobody, kRequester, kSomeoneElse } announced;
    bool answered;
    bool dialled;
  };
  auto stranger = MakeIdentity("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee");
  auto neighbour = MakeIdentity("dddddddd-dddd-4ddd-8ddd-dddddddddddd");
  // Only the second row is dialled: being paired and having announced the address are both needed,
  // and an announcement by another device does not count. It also shows that a loopback address is
  // accepted once the requester has announced it.
  const std::vector<Case> cases = {
      {"paired, loopback address from the request alone", true, Case::kNobody, false, false},
      {"paired, address the requester announced on the link", true, Case::kRequester, true, true},
      {"paired, address another device announced", true, Case::kSomeoneElse, false, false},
      {"not paired, address it announced on the link", false, Case::kRequester, false, false},
  };
  Timing t = Quick();
  t.race_limit = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM devices WHERE peer_id = ?", {stranger.id.str()}));
    // A new manager for each case, so addresses announced in one are unknown in the next.
    StartManager(t);
    SilentListener counter(kSilent, port_, /*accept=*/true);
    // Announced while unpaired, so the announcement itself dials nobody.
    if (c.announced == Case::kRequester) {
      manager_->HandleLanPeerUpdate(Online(stranger, {kSilent}));
    } else if (c.announced == Case::kSomeoneElse) {
      manager_->HandleLanPeerUpdate(Online(neighbour, {kSilent}));
    }
    // The row is added after the announcement; in the last case it stays absent, so the request
    // comes from an unpaired device.
    if (c.paired) PairRow(*db_, stranger.id, stranger.keys.PublicKeyString());
    // The return value says whether the request is followed, and the listener below confirms it
    // from the outside.
    EXPECT_EQ(manager_->HandleConnectionRequest(Online(stranger, {kSilent})), c.answered);
    const bool dialled = WaitFor([&] { return counter.accepted() > 0; }, 2 * t.race_limit);
    EXPECT_EQ(dialled, c.dialled);
    manager_->Shutdown();  // joins the race before its listener goes
    manager_.reset();
  }
}

TEST_F(ManagerTest, APeerThatDeclinesToDialBackIsNotWaitedFor) {
  struct Case {
    std::string name;
    bool accepted;
    bool answer_someone_else;  // the answer names another request
    bool relay_soon;
  };
  const std::vector<Case> cases = {
      {"declined", false, false, true},
      {"accepted, and then it must be waited for", true, false, false},
      {"an answer to another request", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> relay_asked{false};
    std::vector<std::jthread> answers;
    fallbacks_ = {};
    fallbacks_.discovery_connected = [] { return true; };
    fallbacks_.request_connection = [&](const core::PeerId&,
                                        const std::string& id) -> core::Result<void> {
      // The suffix makes an ID that matches no open request, so its refusal must not cut this wait
      // short.
      const std::string answered = c.answer_someone_else ? id + "-other" : id;
      // Answered from another thread, as the discovery consumer does.
      answers.emplace_back([this, answered, accepted = c.accepted] {
        manager_->HandleConnectionResponse(answered, accepted);
      });
      return {};
    };
    fallbacks_.request_relay = [&](const Peer&) -> core::Result<std::string> {
      relay_asked = true;
      return std::string("relay-1");
    };
    Timing t = Quick();
    t.race_limit = 300ms;
    // Far longer than the 5 s the check allows, so a relay request within that time can only mean
    // that the answer ended the wait.
    t.reverse_wait = 20s;
    StartManager(t);
    manager_->HandlePeerUpdate(Online(alice_, {kDead}));
    // `declined` must reach the relay within 5 s. The other two must still be waiting then, with
    // about 15 s of the 20 s left.
    EXPECT_EQ(WaitFor([&] { return relay_asked.load(); }, 5s), c.relay_soon);
    manager_->Shutdown();
    // Joins the answer threads, which call into the manager, before it is destroyed. After
    // Shutdown no callback adds another one.
    answers.clear();
    manager_.reset();
  }
}

}  // namespace
}  // namespace network
