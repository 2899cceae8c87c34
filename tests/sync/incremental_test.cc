// Two sides, each with its own state database, a real peer server and an
// engine dialling the other over real TLS on loopback, keeping one folder
// identical while only what changed travels and is planned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "crypto/crypto.h"
#include "fixture.h"
#include "p2p/server.h"
#include "scripted_peer.h"
#include "state/file_index.h"
#include "state/peer_index.h"
#include "sync/engine.h"
#include "state/devices.h"
#include "sync/scheduler.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tracking/scanner.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using p2p::testing_support::Device;
using ::testing_support::ReadFile;
using ::testing_support::WaitUntil;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000c1";

// Writes `content` at `rel` dated `t` (whole seconds).
void Put(const fs::path& root, const std::string& rel, const std::string& content, int64_t t) {
  fs::create_directories((root / rel).parent_path());
  WriteFile(root / rel, content);
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), times, 0), 0);
}

// Path -> content of every file below `root`.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code gone;
    if (it->is_regular_file(gone)) {
      out[it->path().lexically_relative(root).string()] = ReadFile(it->path());
    }
  }
  return out;
}

// One node: database, server and (once connected) an engine towards the
// other side. Destroyed and built again on the same directory, it is a
// restarted node.
class Side {
 public:
  Side(const fs::path& dir, const Device& me, const Device& other, int port)
      : dir_(dir), me_(me), other_(other), port_(port) {
    fs::create_directories(dir_ / "folder");
    auto db = state::DB::Open(dir_ / "state.db");
    EXPECT_TRUE(db.has_value()) << db.error().message;
    if (!db) return;
    db_ = std::move(*db);
    stats_ = std::make_unique<tracking::StatsTracker>(db_.get());
    (void)db_->Exec("INSERT OR IGNORE INTO folders (id, label, local_path) VALUES (?, 'f', ?)",
                    {kFolder, root().string()});
    (void)db_->Exec("INSERT OR IGNORE INTO devices (peer_id, name, public_key, paired_at) VALUES "
                    "(?, 'other', ?, 1)",
                    {other_.id.str(), other_.PublicKeyText()});
    (void)db_->Exec("INSERT OR IGNORE INTO folder_shares (folder_id, peer_id, shared_at) VALUES "
                    "(?, ?, 1)",
                    {kFolder, other_.id.str()});
    ::testing_support::WriteFile(dir_ / "cert.pem", me_.tls.certificate_pem);
    ::testing_support::WriteFile(dir_ / "key.pem", me_.tls.private_key_pem);
    scanner_ = std::make_unique<tracking::Scanner>(*db_);

    link_.db = db_.get();
    link_.stats = stats_.get();
    link_.path_locks = &locks_;
    link_.peer_id = other_.id;
    link_.peer_name = "other";
    link_.features = &features_;
  }
  ~Side() {
    if (server_) server_->Shutdown();
    engine_.reset();
  }

  // Serves, and dials the other side at `other_port`. With `passive`, an
  // index the other side stores here is planned here as the node would.
  void Start(int other_port, bool passive = true) {
    p2p::Server::Options o;
    o.node_id = me_.id;
    o.node_name = "side";
    o.db = db_.get();
    o.stats = stats_.get();
    o.path_locks = &locks_;
    o.cert_path = (dir_ / "cert.pem").string();
    o.key_path = (dir_ / "key.pem").string();
    if (passive) {
      o.on_index_stored = [this](const core::PeerId&, const core::FolderId&) {
        if (auto r = engine_->ProcessStoredIndex(folder()); !r) ADD_FAILURE() << r.error().message;
        ++passive_;
      };
    }
    stub_ = p2p::Tessary::NewStub(p2p::Dial("127.0.0.1:" + std::to_string(other_port), me_.tls,
                                            other_.id, other_.keys.public_key));
    link_.client = stub_.get();
    engine_ = std::make_unique<Engine>(link_, semaphore_);
    server_ = std::make_unique<p2p::Server>(std::move(o));
    auto started = server_->Start("127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(started) << started.error().message;
  }

  // What the scanner would record after a change on disk.
  void Scan() {
    auto r = scanner_->ScanFolder(folder().local);
    ASSERT_TRUE(r) << r.error().message;
  }
  bool Sync() { return engine_->StartSync(folder()); }
  uint64_t plans() const { return engine_->plans_made(); }
  int passive() const { return passive_; }
  Engine& engine() { return *engine_; }
  state::DB& db() { return *db_; }
  bool extensions() const { return features_.extensions; }

  fs::path root() const { return dir_ / "folder"; }
  SyncFolder folder() const { return MakeSyncFolder(kFolder, root()); }

 private:
  fs::path dir_;
  Device me_, other_;
  int port_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<tracking::StatsTracker> stats_;
  std::unique_ptr<tracking::Scanner> scanner_;
  tracking::PathLocks locks_;
  PeerFeatures features_;
  Semaphore semaphore_{4};
  std::unique_ptr<p2p::Tessary::Stub> stub_;
  PeerLink link_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<p2p::Server> server_;
  std::atomic<int> passive_{0};
};

class IncrementalSyncTest : public testing::Test {
 protected:
  void SetUp() override {
    a_id_ = Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    b_id_ = Device::Make("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
    a_port_ = ::testing_support::FreeLoopbackPort();
    b_port_ = ::testing_support::FreeLoopbackPort();
    a_ = MakeA();
    b_ = MakeB();
  }
  std::unique_ptr<Side> MakeA(bool passive = true) {
    auto s = std::make_unique<Side>(tmp_ / "a", a_id_, b_id_, a_port_);
    s->Start(b_port_, passive);
    return s;
  }
  std::unique_ptr<Side> MakeB(bool passive = true) {
    auto s = std::make_unique<Side>(tmp_ / "b", b_id_, a_id_, b_port_);
    s->Start(a_port_, passive);
    return s;
  }

  // Rounds of a's active sync until both folders hold the same files.
  bool Converge() {
    return WaitUntil(
        [&] {
          a_->Sync();
          return Files(a_->root()) == Files(b_->root());
        },
        30s);
  }
  // Rounds until a round changes nothing on either side: a plan made
  // against a downloaded file's own new row moves nothing, but it is made.
  bool Settle() {
    return WaitUntil(
        [&] {
          const uint64_t before = a_->plans() + b_->plans();
          a_->Sync();
          if (auto r = b_->engine().ProcessStoredIndex(b_->folder()); !r) return false;
          return a_->plans() + b_->plans() == before;
        },
        30s);
  }

  ::testing_support::TempDir tmp_;
  Device a_id_, b_id_;
  int a_port_ = 0, b_port_ = 0;
  std::unique_ptr<Side> a_, b_;
};

// Every kind of change crosses in either direction; once nothing changes,
// a round exchanges positions only and plans nothing on either side.
TEST_F(IncrementalSyncTest, EveryKindOfChangeCrossesAndAnIdleRoundPlansNothing) {
  Put(a_->root(), "docs/readme.txt", "hello", 1'700'000'000);
  Put(a_->root(), "old-name.bin", std::string(5000, 'x'), 1'700'000'000);
  Put(b_->root(), "from-b.txt", "b was here", 1'700'000'000);
  a_->Scan();
  b_->Scan();
  ASSERT_TRUE(Converge());
  EXPECT_TRUE(a_->extensions());
  ASSERT_TRUE(Settle());

  struct Case {
    const char* name;
    bool on_a;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"new on b", false, [](const fs::path& r) { Put(r, "docs/new.txt", "new", 1'700'000'100); }},
      {"edit on a", true,
       [](const fs::path& r) { Put(r, "docs/readme.txt", "hello, edited", 1'700'000'200); }},
      {"delete on b", false, [](const fs::path& r) { fs::remove(r / "from-b.txt"); }},
      {"rename on a", true,
       [](const fs::path& r) { fs::rename(r / "old-name.bin", r / "docs/new-name.bin"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side& side = c.on_a ? *a_ : *b_;
    c.change(side.root());
    side.Scan();
    ASSERT_TRUE(Converge()) << Files(a_->root()).size() << " vs " << Files(b_->root()).size();
    ASSERT_TRUE(Settle());

    const uint64_t a_plans = a_->plans(), b_plans = b_->plans();
    const int b_passive = b_->passive();
    a_->Sync();
    ASSERT_TRUE(b_->engine().ProcessStoredIndex(b_->folder()));
    EXPECT_EQ(a_->plans(), a_plans);
    EXPECT_EQ(b_->plans(), b_plans);
    EXPECT_EQ(b_->passive(), b_passive);
  }
  EXPECT_EQ(Files(b_->root()), (std::map<std::string, std::string>{
                                   {"docs/readme.txt", "hello, edited"},
                                   {"docs/new.txt", "new"},
                                   {"docs/new-name.bin", std::string(5000, 'x')}}));
}

// Each side keeps what it holds of the other across a restart; changes
// made while one side was down cross both ways once it is back, and a
// restarted side's first plan covers every path.
TEST_F(IncrementalSyncTest, NothingIsMissedAcrossARestartOfEitherSide) {
  Put(a_->root(), "one.txt", "1", 1'700'000'000);
  a_->Scan();
  ASSERT_TRUE(Converge());
  ASSERT_TRUE(Settle());

  // b goes down; a's change waits for it.
  b_.reset();
  Put(a_->root(), "two.txt", "2", 1'700'000'100);
  a_->Scan();
  a_->Sync();
  b_ = MakeB();
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(b_->root() / "two.txt"), "2");

  // a goes down; both sides change meanwhile.
  a_.reset();
  Put(b_->root(), "three.txt", "3", 1'700'000'200);
  b_->Scan();
  Put(tmp_ / "a" / "folder", "four.txt", "4", 1'700'000'300);
  a_ = MakeA();
  a_->Scan();
  ASSERT_TRUE(Converge());
  EXPECT_EQ(Files(b_->root()).size(), 4u);
  // What b holds of a's index survived a's restart: a's index is the same.
  auto progress = state::PeerIndex(b_->db(), a_id_.id, core::FolderId(kFolder)).Progress();
  auto position = state::FileIndex(a_->db()).Position(core::FolderId(kFolder));
  ASSERT_TRUE(progress && position);
  EXPECT_EQ(progress->held.index_id, position->index_id);
}

// A change the server stored but never planned (its node went down first)
// is planned by the first plan after the restart, which covers every path.
TEST_F(IncrementalSyncTest, AStoredChangeThatWasNeverPlannedIsPlannedAfterARestart) {
  ASSERT_TRUE(Converge());
  ASSERT_TRUE(Settle());
  b_.reset();
  b_ = MakeB(/*passive=*/false);
  // Stored as a's next exchange would, by hand: a file b lacks.
  state::PeerIndex copy(b_->db(), a_id_.id, core::FolderId(kFolder));
  auto progress = copy.Progress();
  ASSERT_TRUE(progress);
  core::FileMetadata m;
  m.relative_path = "only-on-a.txt";
  m.modified = 1'700'000'100;
  m.size = 1;
  m.version_hash = crypto::Sha256Hex("a");
  Put(a_->root(), "only-on-a.txt", "a", 1'700'000'100);
  ASSERT_TRUE(copy.Store({progress->held.index_id, progress->held.sequence + 1},
                         progress->held.sequence, std::vector<core::FileMetadata>{m}, 1000));
  b_.reset();
  b_ = MakeB();
  ASSERT_TRUE(b_->engine().ProcessStoredIndex(b_->folder()));
  EXPECT_EQ(ReadFile(b_->root() / "only-on-a.txt"), "a");
}

// An operation that failed is planned again by the next round even when
// nothing changed on either side since.
TEST_F(IncrementalSyncTest, AFailedOperationIsPlannedAgainWithoutAnyChange) {
  b_.reset();
  b_ = MakeB(/*passive=*/false);  // only a plans
  ASSERT_TRUE(Converge());
  ASSERT_TRUE(Settle());
  Put(a_->root(), "x.txt", "good", 1'700'000'000);
  a_->Scan();
  // The disk no longer holds the indexed content: the push is refused.
  Put(a_->root(), "x.txt", "evil", 1'700'000'000);
  a_->Sync();
  ASSERT_FALSE(fs::exists(b_->root() / "x.txt"));
  Put(a_->root(), "x.txt", "good", 1'700'000'000);
  a_->Sync();
  EXPECT_EQ(ReadFile(b_->root() / "x.txt"), "good");
}

// A side whose database is replaced has a new index: the other side takes
// it whole (it no longer holds what it had), and the side itself, holding
// nothing of the other's, gets the other's whole index.
// An entry this side's rules kept out was planned once and is in no later
// change set; rules that let it in must bring it, with nothing else changed.
TEST_F(IncrementalSyncTest, AnEntryTheRulesNoLongerKeepOutArrives) {
  // b only answers: its own plan would push the file at a, whose refusals
  // would hold the path in cooldown there.
  b_.reset();
  b_ = MakeB(/*passive=*/false);
  ::testing_support::WriteFile(a_->root() / ".tessaryignore", "later.txt\n");
  ::testing_support::WriteFile(b_->root() / "later.txt", "held back until now");
  ::testing_support::WriteFile(b_->root() / "now.txt", "at once");
  b_->Scan();
  a_->Scan();
  ASSERT_TRUE(WaitUntil(
      [&] {
        a_->Sync();
        return fs::exists(a_->root() / "now.txt");
      },
      30s));
  // Settled: a round plans nothing (the plan over a's own new row of
  // now.txt comes first).
  ASSERT_TRUE(WaitUntil(
      [&] {
        const uint64_t plans = a_->plans();
        a_->Sync();
        return a_->plans() == plans;
      },
      30s));
  EXPECT_FALSE(fs::exists(a_->root() / "later.txt"));

  ::testing_support::WriteFile(a_->root() / ".tessaryignore", "# nothing kept out\n");
  EXPECT_TRUE(WaitUntil(
      [&] {
        a_->Sync();
        return fs::exists(a_->root() / "later.txt");
      },
      30s));
}

TEST_F(IncrementalSyncTest, AReplacedDatabaseIsExchangedWhole) {
  Put(a_->root(), "one.txt", "1", 1'700'000'000);
  Put(b_->root(), "two.txt", "2", 1'700'000'000);
  a_->Scan();
  b_->Scan();
  ASSERT_TRUE(Converge());
  ASSERT_TRUE(Settle());

  a_.reset();
  fs::remove(tmp_ / "a" / "state.db");
  fs::remove(tmp_ / "a" / "state.db-wal");
  fs::remove(tmp_ / "a" / "state.db-shm");
  Put(tmp_ / "a" / "folder", "new-after-loss.txt", "n", 1'700'000'100);
  a_ = MakeA();
  a_->Scan();
  Put(b_->root(), "new-on-b.txt", "b", 1'700'000'200);
  b_->Scan();
  ASSERT_TRUE(Converge());
  EXPECT_EQ(Files(a_->root()).size(), 4u);
  state::PeerIndex copy(b_->db(), a_id_.id, core::FolderId(kFolder));
  auto progress = copy.Progress();
  ASSERT_TRUE(progress);
  auto a_position = state::FileIndex(a_->db()).Position(core::FolderId(kFolder));
  ASSERT_TRUE(a_position);
  EXPECT_EQ(progress->held.index_id, a_position->index_id);
}

}  // namespace
}  // namespace sync_engine

namespace sync_engine {
namespace {

// A peer that speaks only the base protocol: it answers every index with
// its whole index and none of the new fields, serves one file and takes
// pushes.
class BaseOnlyPeer final : public p2p::Tessary::Service {
 public:
  grpc::Status ExchangeIndex(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest req;
    if (!stream->Read(&req)) return {grpc::StatusCode::INVALID_ARGUMENT, "no index"};
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(req));
    }
    // An answer an old peer builds: the base fields alone.
    p2p::IndexUpdateRequest answer;
    answer.set_folder_id(received().back().folder_id());
    p2p::ToWire(Theirs(), answer.add_files());
    stream->Write(answer);
    return grpc::Status::OK;
  }
  grpc::Status RequestBlocks(grpc::ServerContext*, const p2p::BlockRequest*,
                             grpc::ServerWriter<p2p::BlockResponse>* writer) override {
    p2p::BlockResponse r;
    r.set_success(true);
    r.set_data(kContent);
    writer->Write(r);
    return grpc::Status::OK;
  }
  grpc::Status PushBlocks(grpc::ServerContext*, grpc::ServerReader<p2p::PushBlockRequest>* reader,
                          p2p::PushBlockResponse* resp) override {
    p2p::PushBlockRequest m;
    std::string path;
    while (reader->Read(&m)) {
      if (path.empty()) path = m.relative_path();
    }
    {
      std::lock_guard lock(mu_);
      pushed_.push_back(path);
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }

  static core::FileMetadata Theirs() {
    core::FileMetadata m;
    m.relative_path = "theirs.txt";
    m.modified = 1'700'000'000;
    m.size = static_cast<int64_t>(std::string_view(kContent).size());
    m.version_hash = crypto::Sha256Hex(kContent);
    m.file_mode = 0644;
    return m;
  }
  std::vector<p2p::IndexUpdateRequest> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<std::string> pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }

  static constexpr char kContent[] = "content of the base-only peer";

 private:
  std::mutex mu_;
  std::vector<p2p::IndexUpdateRequest> received_;
  std::vector<std::string> pushed_;
};

// Towards a peer that never answered with the new fields every index is
// sent whole, every round, and files still cross both ways.
TEST(BaseOnlyPeer, GetsOurWholeIndexEveryRoundAndSyncsBothWays) {
  ::testing_support::TempDir tmp;
  BaseOnlyPeer service;
  auto peer = ScriptedPeer::Start(service, tmp.path());
  ASSERT_TRUE(peer);
  const fs::path root = tmp / "folder";
  fs::create_directories(root);
  ASSERT_TRUE(peer->RecordFolder(kFolder, root));
  PeerFeatures features;
  peer->link.features = &features;
  Put(root, "mine.txt", "mine", 1'700'000'000);
  tracking::Scanner scanner(*peer->db);
  const SyncFolder folder = MakeSyncFolder(kFolder, root);
  ASSERT_TRUE(scanner.ScanFolder(folder.local));

  Semaphore semaphore(2);
  Engine engine(peer->link, semaphore);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto local = peer->db->GetIndex(folder.local.id);
    ASSERT_TRUE(local);
    EXPECT_FALSE(engine.StartSync(folder));
    const auto sent = service.received();
    ASSERT_EQ(sent.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(sent.back().base_sequence(), 0);
    // Whole: every entry of ours, the file fetched in an earlier round too.
    std::set<std::string> paths;
    for (const auto& f : sent.back().files()) paths.insert(f.relative_path());
    std::set<std::string> want;
    for (const auto& [path, m] : *local) want.insert(path);
    if (round > 0) {
      EXPECT_TRUE(want.contains("theirs.txt"));
    }
    EXPECT_EQ(paths, want);
  }
  EXPECT_FALSE(features.extensions);
  EXPECT_EQ(ReadFile(root / "theirs.txt"), BaseOnlyPeer::kContent);
  EXPECT_FALSE(service.pushed().empty());
  EXPECT_EQ(service.pushed().front(), "mine.txt");
}

}  // namespace
}  // namespace sync_engine

namespace sync_engine {
namespace {

// A peer whose first index exchange waits until the test lets it answer;
// it answers every exchange with an empty whole index.
class HeldExchangePeer final : public p2p::Tessary::Service {
 public:
  grpc::Status ExchangeIndex(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest req;
    if (!stream->Read(&req)) return {grpc::StatusCode::INVALID_ARGUMENT, "no index"};
    {
      std::unique_lock lock(mu_);
      ++calls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    p2p::IndexUpdateRequest answer;
    answer.set_folder_id(req.folder_id());
    stream->Write(answer);
    return grpc::Status::OK;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// The peer's stored index arrives while our own round runs: it is not
// planned meanwhile, and not dropped either — the next round starts at
// once instead of an interval later.
TEST(SchedulerPassive, AStoredIndexArrivingDuringASyncStartsTheNextRoundAtOnce) {
  ::testing_support::TempDir tmp;
  HeldExchangePeer service;
  auto peer = ScriptedPeer::Start(service, tmp.path());
  ASSERT_TRUE(peer);
  const fs::path root = tmp / "folder";
  fs::create_directories(root);
  ASSERT_TRUE(peer->RecordFolder(kFolder, root));
  ASSERT_TRUE(peer->db->Exec("INSERT INTO devices (peer_id, name, public_key, paired_at) VALUES "
                             "(?, 'peer', ?, 1)",
                             {peer->node.id.str(), peer->node.PublicKeyText()}));
  ASSERT_TRUE(peer->db->Exec(
      "INSERT INTO folder_shares (folder_id, peer_id, shared_at) VALUES (?, ?, 1)",
      {kFolder, peer->node.id.str()}));
  state::Devices devices(*peer->db);
  Semaphore semaphore(2);
  Scheduler scheduler(devices, peer->link, semaphore, std::chrono::hours(1));
  scheduler.Start();
  ASSERT_TRUE(WaitUntil([&] { return service.calls() == 1; }, 10s));
  scheduler.PassiveStored(core::FolderId(kFolder));
  service.Release();
  EXPECT_TRUE(WaitUntil([&] { return service.calls() >= 2; }, 10s));
  scheduler.Stop();
}

// A peer that answers every exchange with an empty index and records which
// folder each was for.
class FolderRecordingPeer final : public p2p::Tessary::Service {
 public:
  grpc::Status ExchangeIndex(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest req;
    if (!stream->Read(&req)) return {grpc::StatusCode::INVALID_ARGUMENT, "no index"};
    {
      std::lock_guard lock(mu_);
      folders_.push_back(req.folder_id());
    }
    p2p::IndexUpdateRequest answer;
    answer.set_folder_id(req.folder_id());
    stream->Write(answer);
    return grpc::Status::OK;
  }
  std::vector<std::string> folders() {
    std::lock_guard lock(mu_);
    return folders_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> folders_;
};

// A scheduler driven from outside makes no round of its own: only the
// folder asked for is synced, and only when asked.
TEST(SchedulerOnRequest, SyncsOnlyTheFoldersAskedFor) {
  ::testing_support::TempDir tmp;
  FolderRecordingPeer service;
  auto peer = ScriptedPeer::Start(service, tmp.path());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->db->Exec("INSERT INTO devices (peer_id, name, public_key, paired_at) VALUES "
                             "(?, 'peer', ?, 1)",
                             {peer->node.id.str(), peer->node.PublicKeyText()}));
  for (const std::string id : {"a", "b"}) {
    fs::create_directories(tmp / id);
    ASSERT_TRUE(peer->db->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                               {id, id, (tmp / id).string()}));
    ASSERT_TRUE(peer->db->Exec(
        "INSERT INTO folder_shares (folder_id, peer_id, shared_at) VALUES (?, ?, 1)",
        {id, peer->node.id.str()}));
  }
  state::Devices devices(*peer->db);
  Semaphore semaphore(2);
  Scheduler scheduler(devices, peer->link, semaphore, Scheduler::kOnRequest);
  scheduler.Start();
  scheduler.Sync(core::FolderId("b"));
  ASSERT_TRUE(WaitUntil([&] { return !service.folders().empty(); }, 10s));
  scheduler.Sync(core::FolderId("a"));
  ASSERT_TRUE(WaitUntil([&] { return service.folders().size() >= 2; }, 10s));
  scheduler.Stop();
  EXPECT_EQ(service.folders(), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace sync_engine

namespace sync_engine {
namespace {

// A peer whose answer claims sequence numbers no index has.
class BadSequencePeer final : public p2p::Tessary::Service {
 public:
  grpc::Status ExchangeIndex(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest req;
    if (!stream->Read(&req)) return {grpc::StatusCode::INVALID_ARGUMENT, "no index"};
    p2p::IndexUpdateRequest answer = answer_;
    answer.set_folder_id(req.folder_id());
    stream->Write(answer);
    return grpc::Status::OK;
  }
  p2p::IndexUpdateRequest answer_;
};

TEST(HostileIndexAnswer, BadSequenceNumbersAreRefusedAndNothingIsStored) {
  core::FileMetadata f;
  f.relative_path = "x";
  f.modified = 1'700'000'000;
  f.size = 1;
  f.version_hash = "h";
  struct Case {
    const char* name;
    int64_t sequence, base, peer_sequence;
  };
  const Case cases[] = {
      {"negative sequence", -1, 0, 0},
      {"base after the sequence", 3, 5, 0},
      {"negative claim", 3, 0, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing_support::TempDir tmp;
    BadSequencePeer service;
    service.answer_.set_index_id("theirs");
    service.answer_.set_sequence(c.sequence);
    service.answer_.set_base_sequence(c.base);
    service.answer_.set_peer_index_id("ours");
    service.answer_.set_peer_sequence(c.peer_sequence);
    p2p::ToWire(f, service.answer_.add_files());
    auto peer = ScriptedPeer::Start(service, tmp.path());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->RecordFolder(kFolder, tmp / "folder"));
    fs::create_directories(tmp / "folder");
    Semaphore semaphore(1);
    Engine engine(peer->link, semaphore);
    EXPECT_FALSE(engine.StartSync(MakeSyncFolder(kFolder, tmp / "folder")));
    EXPECT_EQ(engine.plans_made(), 0u);
    auto copy = state::PeerIndex(*peer->db, peer->node.id, core::FolderId(kFolder)).All();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->empty());
  }
}

}  // namespace
}  // namespace sync_engine
