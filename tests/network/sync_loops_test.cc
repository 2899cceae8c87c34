// The per-peer sync loops against peers over real gRPC/TLS on loopback and
// real state databases: a scripted peer that counts what it is asked, and
// two real nodes syncing through each other's servers.
#include "network/sync_loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "fixture.h"
#include "p2p/credentials.h"
#include "p2p/server.h"
#include "scripted_peer.h"
#include "state/devices.h"
#include "testing/temp_dir.h"
#include "tracking/scanner.h"
#include "tracking/stats.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sync_engine::ScriptedPeer;
namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

p2p::SharedFolderInfo Offer(const std::string& id, const std::string& label, int64_t count = 0) {
  p2p::SharedFolderInfo f;
  f.set_folder_id(id);
  f.set_label(label);
  f.set_file_count(count);
  return f;
}

// A peer that answers polls as scripted, answers every index exchange with
// an empty index, refuses every download, and records what it was asked.
class Peer final : public p2p::Tessary::Service {
 public:
  struct Exchange {
    std::string folder;
    Clock::time_point at;
    std::vector<std::string> paths;
  };

  grpc::Status GetSharedFolders(grpc::ServerContext* ctx, const p2p::GetSharedFoldersRequest*,
                                p2p::GetSharedFoldersResponse* resp) override {
    std::unique_lock lock(mu_);
    ++polls_;
    while (hold_ && !ctx->IsCancelled()) cv_.wait_for(lock, 5ms);
    if (hold_) return {grpc::StatusCode::CANCELLED, "cancelled"};
    bool ok = true;
    if (!script_.empty()) {
      ok = script_.front();
      script_.pop_front();
    }
    if (!ok) return {grpc::StatusCode::UNAVAILABLE, "scripted failure"};
    for (const auto& f : offers_) *resp->add_shared_folders() = f;
    return grpc::Status::OK;
  }
  grpc::Status ExchangeIndex(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest req;
    if (!stream->Read(&req)) return {grpc::StatusCode::INVALID_ARGUMENT, "no index"};
    {
      std::lock_guard lock(mu_);
      Exchange e{req.folder_id(), Clock::now(), {}};
      for (const auto& f : req.files()) e.paths.push_back(f.relative_path());
      exchanges_.push_back(std::move(e));
    }
    p2p::IndexUpdateRequest answer;
    answer.set_folder_id(req.folder_id());
    stream->Write(answer);
    return grpc::Status::OK;
  }
  grpc::Status GetBlockList(grpc::ServerContext*, const p2p::BlockListRequest*,
                            p2p::BlockListResponse*) override {
    return Download();
  }
  grpc::Status RequestBlocks(grpc::ServerContext*, const p2p::BlockRequest*,
                             grpc::ServerWriter<p2p::BlockResponse>*) override {
    return Download();
  }
  grpc::Status RequestFiles(grpc::ServerContext*, const p2p::FilesRequest*,
                            grpc::ServerWriter<p2p::FileChunk>*) override {
    return Download();
  }
  grpc::Status NotifyPendingShare(grpc::ServerContext*, const p2p::NotifyPendingShareRequest* req,
                                  p2p::NotifyPendingShareResponse* resp) override {
    std::lock_guard lock(mu_);
    notices_.push_back(*req);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  void Script(std::deque<bool> outcomes) {
    std::lock_guard lock(mu_);
    script_ = std::move(outcomes);
  }
  void SetOffers(std::vector<p2p::SharedFolderInfo> offers) {
    std::lock_guard lock(mu_);
    offers_ = std::move(offers);
  }
  // Held polls answer only once cancelled by the caller.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  int polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  int downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  std::vector<p2p::NotifyPendingShareRequest> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  grpc::Status Download() {
    std::lock_guard lock(mu_);
    ++downloads_;
    return {grpc::StatusCode::NOT_FOUND, "no such file"};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> script_;
  std::vector<p2p::SharedFolderInfo> offers_;
  bool hold_ = false;
  int polls_ = 0;
  int downloads_ = 0;
  std::vector<Exchange> exchanges_;
  std::vector<p2p::NotifyPendingShareRequest> notices_;
};

std::shared_ptr<PeerConnection> ConnectionTo(const ScriptedPeer& p) {
  auto c = std::make_shared<PeerConnection>();
  c->channel = p.channel;
  c->stub = p2p::Tessary::NewStub(p.channel);
  c->info.id = p.node.id;
  c->info.name = "peer";
  c->connection_type = "direct";
  return c;
}

// This node (the scripted peer's database) with its loops, and the peer.
class SyncLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = ScriptedPeer::Start(service_, tmp_.path());
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(db().Exec("INSERT INTO devices (peer_id, name, public_key, paired_at) VALUES "
                          "(?, 'peer-dev', ?, 1)",
                          {id().str(), peer_->node.PublicKeyText()}));
  }
  void TearDown() override {
    service_.Hold(false);
    if (loops_) loops_->Shutdown();
  }

  SyncLoops& Start(SyncTiming timing, tracking::Scanner* scanner = nullptr) {
    SyncLoops::Options o;
    o.self_id = peer_->me.id;
    o.self_name = "me";
    o.db = &db();
    o.link = peer_->link;
    o.scanner = scanner;
    o.max_concurrent_downloads = [] { return int64_t{2}; };
    o.disconnect = [this](const core::PeerId& p) {
      {
        std::lock_guard lock(mu_);
        disconnects_.push_back(p);
      }
      // As the manager does: the loop's connection is dropped at once.
      loops_->OnDisconnected(p);
    };
    o.timing = timing;
    loops_ = std::make_unique<SyncLoops>(std::move(o));
    return *loops_;
  }
  core::Folder AddFolder(const std::string& folder, bool shared) {
    core::Folder f{core::FolderId(folder), "label-" + folder, (tmp_ / folder).string(), {}, 0, 0};
    fs::create_directories(f.local_path);
    EXPECT_TRUE(db().Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                          {folder, f.label, f.local_path}));
    if (shared) {
      EXPECT_TRUE(db().Exec(
          "INSERT INTO folder_shares (folder_id, peer_id, shared_at) VALUES (?, ?, 1)",
          {folder, id().str()}));
    }
    return f;
  }
  int64_t Count(const std::string& sql, std::vector<state::Value> params = {}) {
    int64_t n = -1;
    EXPECT_TRUE(db().Query(sql, std::move(params), [&](const state::Row& r) -> core::Result<void> {
      n = r.Int(0);
      return {};
    }));
    return n;
  }
  size_t Disconnects() {
    std::lock_guard lock(mu_);
    return disconnects_.size();
  }
  state::DB& db() { return *peer_->db; }
  core::PeerId id() const { return peer_->node.id; }

  ::testing_support::TempDir tmp_;
  Peer service_;  // outlives the server that serves it
  std::unique_ptr<ScriptedPeer> peer_;
  std::mutex mu_;
  std::vector<core::PeerId> disconnects_;  // guarded by mu_
  std::unique_ptr<SyncLoops> loops_;  // first to go
};

SyncTiming Quiet() {
  SyncTiming t;
  t.round = 1h;
  t.periodic_cooldown = 1h;
  t.list_deadline = 5s;
  return t;
}

// Three changes in a burst: one sync at once, one more a spacing after the
// first start, and nothing for the third.
TEST_F(SyncLoopsTest, ABurstOfChangesGivesOneSyncNowAndOneDelayed) {
  SyncTiming t = Quiet();
  t.on_demand_spacing = 400ms;
  auto& loops = Start(t);
  AddFolder("f", true);
  loops.OnConnected(id(), ConnectionTo(*peer_));
  const auto first = Clock::now();
  for (int i = 0; i < 3; ++i) loops.TriggerSyncForFolder(core::FolderId("f"));
  ASSERT_TRUE(WaitFor([&] { return service_.exchanges().size() >= 2; }));
  EXPECT_FALSE(WaitFor([&] { return service_.exchanges().size() >= 3; }, 1200ms));
  const auto ex = service_.exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].folder, "f");
  // The delayed one starts a spacing after the first start, not at once.
  EXPECT_GE(ex[1].at - first, 400ms);
}

// A folder synced on demand is skipped by the periodic passes for the
// cooldown, counted from the on-demand start; a folder both shared with and
// linked to the peer is synced under one of its IDs per pass only.
TEST_F(SyncLoopsTest, PeriodicPassesRespectTheCooldownOfAnOnDemandSync) {
  SyncTiming t = Quiet();
  t.round = 50ms;
  t.periodic_cooldown = 1500ms;
  t.on_demand_spacing = 10ms;
  auto& loops = Start(t);
  AddFolder("f", true);
  ASSERT_TRUE(db().Exec("INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, "
                        "peer_name, remote_folder_label, created_at) VALUES ('f', 'theirs', ?, "
                        "'peer', 'Theirs', 1)",
                        {id().str()}));
  loops.OnConnected(id(), ConnectionTo(*peer_));
  ASSERT_TRUE(WaitFor([&] { return service_.exchanges().size() == 1; }));
  // Ten rounds later the first pass's sync is still the only one.
  ASSERT_TRUE(WaitFor([&] { return service_.polls() >= 10; }));
  ASSERT_EQ(service_.exchanges().size(), 1u);

  loops.TriggerSyncForFolder(core::FolderId("f"));
  ASSERT_TRUE(WaitFor([&] { return service_.exchanges().size() >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return service_.exchanges().size() >= 3; }));
  const auto ex = service_.exchanges();
  EXPECT_GE(ex[2].at - ex[1].at, 1200ms);
  for (const auto& e : ex) EXPECT_EQ(e.folder, ex[0].folder);
}

// Our own folder offered back becomes a link and its pending offer goes; an
// offer the peer stops listing stays until it is older than the cut-off.
TEST_F(SyncLoopsTest, OfferBackLinksAndUnlistedOffersGoOnlyWhenStale) {
  SyncTiming t = Quiet();
  t.round = 100ms;
  t.stale_offer_age = 2s;
  auto& loops = Start(t);
  AddFolder("mine", true);
  ASSERT_TRUE(state::Devices(db()).RecordPendingShare({"mine", id(), "peer", "Mine", 0, 0, 1}));
  service_.SetOffers({Offer("mine", "Mine"), Offer("theirs", "Theirs", 3)});
  loops.OnConnected(id(), ConnectionTo(*peer_));
  const std::string theirs =
      "SELECT COUNT(*) FROM pending_shares WHERE remote_folder_id = 'theirs' AND peer_id = ?";
  ASSERT_TRUE(WaitFor([&] {
    return Count("SELECT COUNT(*) FROM folder_links WHERE local_folder_id = 'mine' AND "
                 "remote_folder_id = 'mine' AND peer_id = ?",
                 {id().str()}) == 1 &&
           Count(theirs, {id().str()}) == 1;
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares WHERE remote_folder_id = 'mine'"), 0);
  EXPECT_EQ(Count("SELECT file_count FROM pending_shares WHERE remote_folder_id = 'theirs'"), 3);

  service_.SetOffers({Offer("mine", "Mine")});
  const auto unlisted = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Count(theirs, {id().str()}) == 0; }));
  EXPECT_GE(Clock::now() - unlisted, 1500ms);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_links"), 1);
}

// Two failures, a success, two failures, a success: nothing. The third
// failure in a row disconnects the peer once and ends the loop; the
// disconnection comes back through OnDisconnected on the loop's own task.
TEST_F(SyncLoopsTest, ThreeFailedPollsInARowDisconnectAndASuccessResetsTheCount) {
  SyncTiming t = Quiet();
  t.round = 30ms;
  auto& loops = Start(t);
  service_.Script({false, false, true, false, false, true, false, false, false});
  loops.OnConnected(id(), ConnectionTo(*peer_));
  ASSERT_TRUE(WaitFor([&] { return Disconnects() == 1; }));
  EXPECT_EQ(service_.polls(), 9);
  EXPECT_FALSE(WaitFor([&] { return service_.polls() > 9; }, 300ms));
  EXPECT_EQ(Disconnects(), 1u);
}

// The peer lists more files than this node indexes: the folder is rescanned
// and synced at once, with what the scan found.
TEST_F(SyncLoopsTest, DriftRescansTheFolderAndSyncsIt) {
  tracking::Scanner scanner(db());
  SyncTiming t = Quiet();
  t.round = 50ms;
  t.on_demand_spacing = 10ms;
  auto& loops = Start(t, &scanner);
  const core::Folder f = AddFolder("mine", true);
  ::testing_support::WriteFile(fs::path(f.local_path) / "a.txt", "drifted");
  service_.SetOffers({Offer("mine", "Mine", 1)});
  loops.OnConnected(id(), ConnectionTo(*peer_));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : service_.exchanges()) {
      if (std::ranges::find(e.paths, "a.txt") != e.paths.end()) return true;
    }
    return false;
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_index WHERE folder_id = 'mine' AND is_deleted = 0"),
            1);
}

// An index the peer pushed is worked on by the peer's scheduler only while
// this node has a connection to it, and only for a folder that exists.
TEST_F(SyncLoopsTest, ReceivedIndexesNeedAConnectionAndAFolder) {
  auto& loops = Start(Quiet());
  AddFolder("mine", true);
  core::FileMetadata m;
  m.relative_path = "x.txt";
  m.modified = 1'700'000'000;
  m.size = 5;
  m.version_hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  const std::vector<core::FileMetadata> files{m};

  loops.HandleReceivedIndex(id(), core::FolderId("mine"), files);
  EXPECT_EQ(service_.downloads(), 0) << "not connected";

  loops.OnConnected(id(), ConnectionTo(*peer_));
  loops.HandleReceivedIndex(id(), core::FolderId("missing"), files);
  EXPECT_EQ(service_.downloads(), 0) << "no such folder";
  // The first pass's sync may be running: then the index waits for it and
  // the call comes back without downloading; the next one gets through.
  ASSERT_TRUE(WaitFor([&] {
    loops.HandleReceivedIndex(id(), core::FolderId("mine"), files);
    return service_.downloads() > 0;
  }));

  loops.OnDisconnected(id());
  const int before = service_.downloads();
  loops.HandleReceivedIndex(id(), core::FolderId("mine"), files);
  loops.HandleStoredIndex(id(), core::FolderId("mine"));
  EXPECT_EQ(service_.downloads(), before) << "disconnected";
}

TEST_F(SyncLoopsTest, SemaphoresFollowTheLimitPerPeer) {
  auto& loops = Start(Quiet());
  const core::PeerId other("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  auto two = loops.GetPeerSemaphore(id(), 2);
  EXPECT_EQ(loops.GetPeerSemaphore(id(), 2), two);
  auto three = loops.GetPeerSemaphore(id(), 3);
  EXPECT_NE(three, two);
  EXPECT_EQ(three->available(), 3);
  EXPECT_EQ(two->available(), 2);  // still usable by whoever holds it
  EXPECT_EQ(loops.GetPeerSemaphore(id(), 3), three);
  EXPECT_EQ(loops.GetPeerSemaphore(other, 3)->available(), 3);
  EXPECT_NE(loops.GetPeerSemaphore(other, 3), three);
  EXPECT_EQ(loops.GetPeerSemaphore(id(), 0)->available(), 1);
}

// A replacement connection ends the older loop first, even while its poll
// hangs, and the older connection is never polled again.
TEST_F(SyncLoopsTest, AReplacedConnectionsLoopEndsBeforeTheNewOneStarts) {
  Peer second;
  ::testing_support::TempDir dir2;
  auto peer2 = ScriptedPeer::Start(second, dir2.path());
  ASSERT_TRUE(peer2);
  SyncTiming t = Quiet();
  t.round = 30ms;
  t.list_deadline = 60s;
  auto& loops = Start(t);
  service_.Hold(true);
  loops.OnConnected(id(), ConnectionTo(*peer_));
  ASSERT_TRUE(WaitFor([&] { return service_.polls() >= 1; }));

  const auto start = Clock::now();
  loops.OnConnected(id(), ConnectionTo(*peer2));
  EXPECT_LT(Clock::now() - start, 10s);
  service_.Hold(false);  // an older loop still running would poll again now
  ASSERT_TRUE(WaitFor([&] { return second.polls() >= 3; }));
  const int old_polls = service_.polls();
  ASSERT_TRUE(WaitFor([&] { return second.polls() >= 8; }));
  EXPECT_EQ(service_.polls(), old_polls);
  loops.Shutdown();
}

// Shutdown neither waits out a poll the peer never answers nor a delayed
// sync far in the future.
TEST_F(SyncLoopsTest, ShutdownEndsHungPollsAndDelayedSyncsAtOnce) {
  SyncTiming t = Quiet();
  t.round = 10ms;
  t.list_deadline = 60s;
  t.on_demand_spacing = 60s;
  auto& loops = Start(t);
  AddFolder("f", true);
  service_.Hold(true);
  loops.OnConnected(id(), ConnectionTo(*peer_));
  loops.TriggerSyncForFolder(core::FolderId("f"));
  loops.TriggerSyncForFolder(core::FolderId("f"));  // delayed by a minute
  ASSERT_TRUE(WaitFor([&] { return service_.polls() >= 1; }));
  const auto start = Clock::now();
  loops.Shutdown();
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(SyncLoopsTest, ShareNoticesGoToConnectedPeersWithTheFolderSummary) {
  auto& loops = Start(Quiet());
  AddFolder("mine", false);
  ASSERT_TRUE(db().Exec("INSERT INTO file_index (folder_id, relative_path, modified_unix, size, "
                        "version_hash) VALUES ('mine', 'a', 1, 7, 'h'), ('mine', 'b', 1, 5, 'h')"));
  loops.NotifyPeerOfPendingShare(id(), core::FolderId("mine"));  // not connected yet
  loops.OnConnected(id(), ConnectionTo(*peer_));
  loops.NotifyPeerOfPendingShare(id(), core::FolderId("nope"));
  loops.NotifyPeerOfPendingShare(id(), core::FolderId("mine"));
  ASSERT_TRUE(WaitFor([&] { return !service_.notices().empty(); }));
  EXPECT_FALSE(WaitFor([&] { return service_.notices().size() > 1; }, 300ms));
  const auto n = service_.notices().front();
  EXPECT_EQ(n.peer_id(), peer_->me.id.str());
  EXPECT_EQ(n.peer_name(), "me");
  EXPECT_EQ(n.folder().folder_id(), "mine");
  EXPECT_EQ(n.folder().label(), "label-mine");
  EXPECT_EQ(n.folder().file_count(), 2);
  EXPECT_EQ(n.folder().total_size(), 12);
}

// --- two real nodes -------------------------------------------------------------

using Device = p2p::testing_support::Device;

// A node with its own database, peer server, scanner and loops; the server
// hands pushed indexes to the loops as the node does.
struct Node {
  Node(const fs::path& where, const std::string& cn) : dir(where), self(Device::Make(cn)) {
    fs::create_directories(dir);
    auto opened = state::DB::Open(dir / "state.db");
    EXPECT_TRUE(opened.has_value());
    db = std::move(*opened);
    stats = std::make_unique<tracking::StatsTracker>(db.get());
    scanner = std::make_unique<tracking::Scanner>(*db);
    ::testing_support::WriteFile(dir / "cert.pem", self.tls.certificate_pem);
    ::testing_support::WriteFile(dir / "key.pem", self.tls.private_key_pem);
    SyncLoops::Options lo;
    lo.self_id = self.id;
    lo.self_name = cn.substr(0, 4);
    lo.db = db.get();
    lo.link.db = db.get();
    lo.link.stats = stats.get();
    lo.link.path_locks = &locks;
    lo.link.served = &served;
    lo.scanner = scanner.get();
    lo.max_concurrent_downloads = [] { return int64_t{4}; };
    lo.timing.round = 100ms;
    loops = std::make_unique<SyncLoops>(std::move(lo));
  }
  ~Node() {
    loops->Shutdown();
    if (server) server->Shutdown();
  }
  void Serve() {
    p2p::Server::Options o;
    o.node_id = self.id;
    o.node_name = "node";
    o.db = db.get();
    o.stats = stats.get();
    o.path_locks = &locks;
    o.served_files = &served;
    o.cert_path = (dir / "cert.pem").string();
    o.key_path = (dir / "key.pem").string();
    o.on_index_received = [this](const core::PeerId& p, const core::FolderId& f,
                                 std::vector<core::FileMetadata> files) {
      loops->HandleReceivedIndex(p, f, std::move(files));
    };
    o.on_index_stored = [this](const core::PeerId& p, const core::FolderId& f) {
      loops->HandleStoredIndex(p, f);
    };
    server = std::make_unique<p2p::Server>(o);
    auto started = server->Start("127.0.0.1:0");
    ASSERT_TRUE(started.has_value()) << started.error().message;
  }
  // Pairs with `other` and shares the folder `id` with it.
  core::Folder ShareWith(const Node& other, const std::string& id) {
    EXPECT_TRUE(db->Exec("INSERT INTO devices (peer_id, name, public_key, paired_at) VALUES (?, "
                         "'other', ?, 1)",
                         {other.self.id.str(), other.self.PublicKeyText()}));
    core::Folder f{core::FolderId(id), "shared", (dir / "folder").string(), {}, 0, 0};
    fs::create_directories(f.local_path);
    EXPECT_TRUE(db->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                         {id, f.label, f.local_path}));
    EXPECT_TRUE(db->Exec("INSERT INTO folder_shares (folder_id, peer_id, shared_at) VALUES (?, ?, 1)",
                         {id, other.self.id.str()}));
    return f;
  }
  void ConnectTo(const Node& other) {
    auto c = std::make_shared<PeerConnection>();
    c->channel = p2p::Dial("127.0.0.1:" + std::to_string(other.server->port()), self.tls,
                           other.self.id, other.self.keys.public_key);
    c->stub = p2p::Tessary::NewStub(c->channel);
    c->info.id = other.self.id;
    c->info.name = "other";
    loops->OnConnected(other.self.id, c);
  }

  fs::path dir;
  Device self;
  std::unique_ptr<state::DB> db;
  std::unique_ptr<tracking::StatsTracker> stats;
  tracking::PathLocks locks;
  tracking::ServedFiles served;
  std::unique_ptr<tracking::Scanner> scanner;
  std::unique_ptr<SyncLoops> loops;
  std::unique_ptr<p2p::Server> server;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SyncLoopsEndToEnd, TwoNodesSyncAFileEachWay) {
  ::testing_support::TempDir tmp;
  Node a(tmp / "a", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  Node b(tmp / "b", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  const std::string id = "f0000000-0000-4000-8000-000000000000";
  const core::Folder fa = a.ShareWith(b, id);
  const core::Folder fb = b.ShareWith(a, id);
  a.Serve();
  b.Serve();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  a.ConnectTo(b);
  b.ConnectTo(a);

  ::testing_support::WriteFile(fs::path(fa.local_path) / "from-a.txt", "written on a");
  ASSERT_TRUE(a.scanner->ScanFolder(fa));
  a.loops->TriggerSyncForFolder(fa.id);
  EXPECT_TRUE(WaitFor([&] { return ReadAll(fs::path(fb.local_path) / "from-a.txt") == "written on a"; },
                      20s));

  ::testing_support::WriteFile(fs::path(fb.local_path) / "from-b.txt", "written on b");
  ASSERT_TRUE(b.scanner->ScanFolder(fb));
  b.loops->TriggerSyncForFolder(fb.id);
  EXPECT_TRUE(WaitFor([&] { return ReadAll(fs::path(fa.local_path) / "from-b.txt") == "written on b"; },
                      20s));
  // Each side sees the other's offer of the folder it shares back: a link.
  EXPECT_TRUE(WaitFor([&] {
    int64_t n = 0;
    auto q = a.db->Query("SELECT COUNT(*) FROM folder_links", {},
                         [&](const state::Row& r) -> core::Result<void> {
                           n = r.Int(0);
                           return {};
                         });
    return q.has_value() && n == 1;
  }));
}

}  // namespace
}  // namespace network
