// Batched transfers of small files against a real peer server over TLS on
// loopback (and scripted peers where the peer misbehaves or is old): every
// file moved byte-exact and recorded, one bad file failing alone, and the
// fall-back to one call per file.
#include "sync/batch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "fixture.h"
#include "p2p/credentials.h"
#include "scripted_peer.h"
#include "state/file_index.h"
#include "state/history.h"
#include "sync/engine.h"
#include "tracking/staged.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing_support::Pattern;
using ::testing_support::ReadFile;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-00000000000b";

// Every temporary file beneath `root`.
std::vector<std::string> Temps(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (tracking::IsTempName(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

core::FileMetadata Meta(const std::string& rel, const std::string& content) {
  core::FileMetadata m;
  m.relative_path = rel;
  m.size = static_cast<int64_t>(content.size());
  m.modified = 1'700'000'000;
  m.version_hash = crypto::Sha256Hex(content);
  m.file_mode = 0640;
  return m;
}

SyncOp Download(const core::FileMetadata& remote) {
  return SyncOp{Action::kDownload, remote.relative_path, "test", remote, std::nullopt, ""};
}
SyncOp Upload(const core::FileMetadata& local) {
  return SyncOp{Action::kUpload, local.relative_path, "test", std::nullopt, local, ""};
}

// Counts the calls made through a channel, by method, and runs a test's
// hook whenever a message of a RequestFiles answer arrives.
struct CallLog {
  std::mutex mu;
  std::map<std::string, int> calls;
  std::function<void()> on_files_message;  // set before a call, read during it
  int count(const std::string& method) {
    std::lock_guard lock(mu);
    return calls[std::string("/p2p.Tessary/") + method];
  }
};

class Hook : public grpc::experimental::Interceptor {
 public:
  Hook(CallLog* log, bool files) : log_(log), files_(files) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (files_ && log_->on_files_message &&
        methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_MESSAGE)) {
      log_->on_files_message();
    }
    methods->Proceed();
  }

 private:
  CallLog* log_;
  bool files_;
};

class HookFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit HookFactory(CallLog* log) : log_(log) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    const std::string method = info->method();
    {
      std::lock_guard lock(log_->mu);
      ++log_->calls[method];
    }
    return new Hook(log_, method == "/p2p.Tessary/RequestFiles");
  }

 private:
  CallLog* log_;
};

// The fixture's server plays the peer; this side has a folder and index of
// its own in a second database, and talks through a counting channel.
class BatchTest : public p2p::testing_support::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    remote_ = AddFolder(kFolder, "Remote", {alice_.id});
    WriteFile(fs::path(remote_.local_path) / ".tessaryignore", "*.secret\n");
    auto db = state::DB::Open(tmp_ / "local.db");
    ASSERT_TRUE(db.has_value());
    local_db_ = std::move(*db);
    local_stats_ = std::make_unique<tracking::StatsTracker>(local_db_.get());
    folder_.local.id = core::FolderId(kFolder);
    folder_.local.label = "Local";
    folder_.local.local_path = (tmp_ / "Local").string();
    folder_.remote_id = kFolder;
    fs::create_directories(folder_.local.local_path);
    ASSERT_TRUE(local_db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                                {kFolder, "Local", folder_.local.local_path}));
    grpc::ChannelArguments args = p2p::ChannelArgs();
    args.SetSslTargetNameOverride(node_.id.str());
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> hooks;
    hooks.push_back(std::make_unique<HookFactory>(&log_));
    stub_ = p2p::Tessary::NewStub(grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(server_->port()),
        p2p::MakeChannelCredentials(alice_.tls, node_.id, node_.keys.public_key), args,
        std::move(hooks)));
    link_.client = stub_.get();
    link_.db = local_db_.get();
    link_.stats = local_stats_.get();
    link_.path_locks = &local_locks_;
    link_.peer_id = node_.id;
    link_.peer_name = "node";
    link_.features = &features_;
  }

  void Configure(p2p::Server::Options& options) override {
    options.transfer_claims = &peer_claims_;
  }

  // Puts `content` on the peer's side and returns its index entry.
  core::FileMetadata Remote(const std::string& rel, const std::string& content) {
    const fs::path p = RemotePath(rel);
    fs::create_directories(p.parent_path());
    WriteFile(p, content);
    return Meta(rel, content);
  }
  // Writes a local file, indexes it as the scanner would, returns its entry.
  core::FileMetadata Indexed(const std::string& rel, const std::string& content) {
    fs::create_directories(Local(rel).parent_path());
    WriteFile(Local(rel), content);
    struct stat st {};
    EXPECT_EQ(::stat(Local(rel).c_str(), &st), 0);
    core::FileMetadata m = Meta(rel, content);
    m.modified = st.st_mtim.tv_sec;
    EXPECT_TRUE(local_db_->UpdateFile(folder_.local.id, rel, m.size, m.modified, m.version_hash,
                                      false, 0640));
    return m;
  }
  fs::path Local(const std::string& rel) { return fs::path(folder_.local.local_path) / rel; }
  fs::path RemotePath(const std::string& rel) { return fs::path(remote_.local_path) / rel; }
  std::map<std::string, core::FileMetadata> IndexOf(state::DB& db) {
    auto index = db.GetIndex(folder_.local.id);
    EXPECT_TRUE(index.has_value());
    return index ? *index : std::map<std::string, core::FileMetadata>{};
  }

  tracking::PathLocks peer_claims_;  // the peer's transfers under way
  core::Folder remote_;
  std::unique_ptr<state::DB> local_db_;
  std::unique_ptr<tracking::StatsTracker> local_stats_;
  tracking::PathLocks local_locks_;
  PeerFeatures features_;
  SyncFolder folder_;
  CallLog log_;
  std::unique_ptr<p2p::Tessary::Stub> stub_;
  PeerLink link_;
};

// Both ways at once under one permit: new small files arrive in batches of
// at most the batch bound, small uploads leave in one, a large file goes
// alone; every file byte-exact, indexed with its stamp, and with a
// transfer record of its own.
TEST_F(BatchTest, BatchesMoveEveryFileByteExactAndRecordEach) {
  std::vector<SyncOp> plan;
  std::map<std::string, std::string> down, up;
  for (int i = 0; i < 300; ++i) {
    const std::string rel = fmt::format("in/d{}/f{:03}.bin", i % 7, i);
    down[rel] = Pattern(static_cast<size_t>(i * 37 % 5000), static_cast<uint32_t>(i));
    plan.push_back(Download(Remote(rel, down[rel])));
  }
  const std::string large = Pattern(size_t{2} << 20, 999);
  plan.push_back(Download(Remote("in/large.bin", large)));
  down["in/large.bin"] = large;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = fmt::format("out/g{:02}.txt", i);
    up[rel] = Pattern(static_cast<size_t>(i * 101 + 1), static_cast<uint32_t>(1000 + i));
    plan.push_back(Upload(Indexed(rel, up[rel])));
  }

  Semaphore sem(1);
  Engine engine(link_, sem);
  engine.ExecutePlan(plan, folder_);

  const auto local = IndexOf(*local_db_);
  for (const auto& [rel, content] : down) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(fs::exists(Local(rel)));
    EXPECT_EQ(ReadFile(Local(rel)), content);
    ASSERT_TRUE(local.contains(rel));
    EXPECT_EQ(local.at(rel).version_hash, crypto::Sha256Hex(content));
    struct stat st {};
    ASSERT_EQ(::stat(Local(rel).c_str(), &st), 0);
    EXPECT_EQ(local.at(rel).stamp, core::StampOf(st));
    EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  auto remote_index = db_->GetIndex(remote_.id);
  ASSERT_TRUE(remote_index.has_value());
  for (const auto& [rel, content] : up) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(RemotePath(rel)), content);
    ASSERT_TRUE(remote_index->contains(rel));
    EXPECT_EQ(remote_index->at(rel).version_hash, crypto::Sha256Hex(content));
  }
  EXPECT_EQ(Temps(folder_.local.local_path), std::vector<std::string>{});
  EXPECT_EQ(Temps(remote_.local_path), std::vector<std::string>{});

  EXPECT_EQ(log_.count("RequestFiles"), 2);   // 300 files, at most 256 a batch
  EXPECT_EQ(log_.count("RequestBlocks"), 1);  // the large file alone
  EXPECT_EQ(log_.count("PushFiles"), 1);
  EXPECT_EQ(log_.count("PushBlocks"), 0);
  EXPECT_FALSE(features_.no_batches);

  // One transfer record each, so each path cools down on its own.
  auto history = state::History(local_db_.get()).Recent(1000);
  ASSERT_TRUE(history.has_value());
  std::map<std::string, int> recorded;
  for (const auto& e : *history) recorded[e.relative_path] += e.success ? 1 : 100;
  for (const auto& [rel, content] : down) EXPECT_EQ(recorded[rel], 1) << rel;
  for (const auto& [rel, content] : up) EXPECT_EQ(recorded[rel], 1) << rel;
  EXPECT_TRUE(local_stats_->IsPathInCooldown("in/d0/f000.bin"));
}

// One bad file among good ones, each way: it fails with its own error and
// leaves nothing behind; the others land.
TEST_F(BatchTest, OneBadFileFailsAloneInADownloadBatch) {
  struct Case {
    const char* name;
    const char* rel;
    std::function<void(core::FileMetadata&)> spoil;  // the entry as planned
    bool edit_during;  // the user saves the target while the batch is under way
    const char* error;
  };
  const Case kCases[] = {
      {"hash mismatch", "bad-hash.txt", [](core::FileMetadata& m) { m.version_hash[0] ^= 1; },
       false, "hash mismatch"},
      {"unsafe path", "../escape.txt", nullptr, false, ""},
      {"ignored by the peer", "key.secret", nullptr, false, "invalid path"},
      {"size not the peer's", "resized.txt", [](core::FileMetadata& m) { m.size += 1; }, false,
       "not"},
      {"local edit under the lock", "edited.txt", nullptr, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bad_content = std::string("theirs: ") + c.name;
    core::FileMetadata bad = Meta(c.rel, bad_content);
    if (std::string(c.rel) != "../escape.txt") bad = Remote(c.rel, bad_content);
    if (c.spoil) c.spoil(bad);
    const std::string tag = std::to_string(&c - kCases);
    const auto good1 = Remote("good1-" + tag + ".txt", "one");
    const auto good2 = Remote("good2-" + tag + ".txt", "two");
    std::vector<SyncOp> ops = {Download(good1), Download(bad), Download(good2)};
    std::vector<const SyncOp*> unit = {&ops[0], &ops[1], &ops[2]};
    bool edited = false;
    if (c.edit_during) {
      log_.on_files_message = [&] {
        if (std::exchange(edited, true)) return;
        WriteFile(Local(c.rel), "saved by the user");
      };
    }
    auto outcomes = BatchTransfer(link_, features_).Download(unit, folder_);
    log_.on_files_message = nullptr;
    ASSERT_EQ(outcomes.size(), 3u);
    for (size_t i : {0u, 2u}) {
      EXPECT_FALSE(outcomes[i].run_alone);
      EXPECT_TRUE(outcomes[i].result.has_value()) << outcomes[i].result.error().message;
      EXPECT_EQ(ReadFile(Local(ops[i].relative_path)), i == 0 ? "one" : "two");
    }
    EXPECT_FALSE(outcomes[1].run_alone);
    ASSERT_FALSE(outcomes[1].result.has_value());
    EXPECT_THAT(outcomes[1].result.error().message, HasSubstr(c.error));
    if (c.edit_during) {
      EXPECT_TRUE(edited);
      EXPECT_TRUE(tracking::IsTargetChanged(outcomes[1].result.error()));
      EXPECT_EQ(ReadFile(Local(c.rel)), "saved by the user");
    } else {
      EXPECT_FALSE(fs::exists(Local(c.rel)));
    }
    EXPECT_FALSE(fs::exists(tmp_ / "escape.txt"));
    const auto index = IndexOf(*local_db_);
    EXPECT_TRUE(index.contains(good1.relative_path));
    EXPECT_FALSE(index.contains(c.rel));
    EXPECT_EQ(Temps(folder_.local.local_path), std::vector<std::string>{});
  }
}

TEST_F(BatchTest, OneBadFileFailsAloneInAPushBatch) {
  struct Case {
    const char* name;
    const char* rel;
    std::function<void(core::FileMetadata&)> spoil;  // the entry as planned
    std::function<void()> peer;                      // what the peer holds first
    const char* error;
  };
  const Case kCases[] = {
      {"content not the announced version", "bad-hash.txt",
       [](core::FileMetadata& m) { m.version_hash[0] ^= 1; }, nullptr, "hash mismatch"},
      {"ignored by the peer", "key.secret", nullptr, nullptr, "invalid path"},
      {"newer on the peer", "newer.txt", nullptr,
       [this] {
         Remote("newer.txt", "the peer's own");
         ASSERT_TRUE(db_->UpdateFile(remote_.id, "newer.txt", 14, 1'900'000'000,
                                     crypto::Sha256Hex("the peer's own"), false, 0644));
       },
       "newer version"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.peer) c.peer();
    core::FileMetadata bad = Indexed(c.rel, std::string("ours: ") + c.name);
    if (c.spoil) c.spoil(bad);
    const std::string tag = std::to_string(&c - kCases);
    const auto good1 = Indexed("up1-" + tag + ".txt", "one");
    const auto good2 = Indexed("up2-" + tag + ".txt", "two");
    std::vector<SyncOp> ops = {Upload(good1), Upload(bad), Upload(good2)};
    std::vector<const SyncOp*> unit = {&ops[0], &ops[1], &ops[2]};
    auto outcomes = BatchTransfer(link_, features_).Push(unit, folder_);
    ASSERT_EQ(outcomes.size(), 3u);
    for (size_t i : {0u, 2u}) {
      EXPECT_TRUE(outcomes[i].result.has_value()) << outcomes[i].result.error().message;
      EXPECT_EQ(ReadFile(RemotePath(ops[i].relative_path)), i == 0 ? "one" : "two");
    }
    ASSERT_FALSE(outcomes[1].result.has_value());
    EXPECT_THAT(outcomes[1].result.error().message, HasSubstr(c.error));
    if (c.peer) {
      EXPECT_EQ(ReadFile(RemotePath(c.rel)), "the peer's own");
    } else {
      EXPECT_FALSE(fs::exists(RemotePath(c.rel)));
    }
    EXPECT_EQ(Temps(remote_.local_path), std::vector<std::string>{});
  }
}

// Batches stay within what the peer accepts, and only what qualifies goes
// in one: a new small file to fetch, a small file to push.
TEST(BatchGrouping, BatchesHoldOnlyWhatQualifiesWithinTheBounds) {
  ::testing_support::TempDir tmp;
  WriteFile(tmp.path() / "exists.txt", "here");
  auto sized = [](const std::string& rel, int64_t size) {
    core::FileMetadata m = Meta(rel, "");
    m.size = size;
    return m;
  };
  std::vector<SyncOp> ops;
  for (int i = 0; i < p2p::kMaxBatchFiles + 10; ++i) {
    ops.push_back(Download(sized(fmt::format("n{}", i), 10)));
  }
  for (int i = 0; i < 20; ++i) {
    ops.push_back(Download(sized(fmt::format("big{}", i), p2p::kMaxBatchFileBytes)));
  }
  ops.push_back(Download(sized("exists.txt", 10)));                     // a target is there
  ops.push_back(Download(sized("huge", p2p::kMaxBatchFileBytes + 1)));  // too large
  SyncOp indexed = Download(sized("indexed", 10));
  indexed.local_meta = sized("indexed", 5);  // replaces a version
  ops.push_back(indexed);
  core::FileMetadata dir = sized("dir", 0);
  dir.is_directory = true;
  ops.push_back(Download(dir));
  for (int i = 0; i < 3; ++i) ops.push_back(Upload(sized(fmt::format("u{}", i), 100)));

  auto units = GroupIntoBatches(ops, tmp.path(), /*batches=*/true);
  std::vector<std::string> shape;
  size_t covered = 0;
  for (const OpUnit& u : units) {
    int64_t bytes = 0;
    for (const SyncOp* op : u) {
      const auto& m = op->action == Action::kUpload ? op->local_meta : op->remote_meta;
      bytes += m->size;
      EXPECT_EQ(op->action, u.front()->action);
    }
    EXPECT_LE(u.size(), static_cast<size_t>(p2p::kMaxBatchFiles));
    EXPECT_LE(bytes, p2p::kMaxBatchBytes);
    covered += u.size();
    if (u.size() == 1) shape.push_back(u.front()->relative_path);
  }
  EXPECT_EQ(covered, ops.size());
  // Batched: 256 small files (the count bound), then the other 10 with 15
  // files of 1 MiB (the byte bound), then the last 5; 3 uploads in one;
  // alone: the four that do not qualify.
  ASSERT_EQ(units.size(), 3u + 1u + 4u);
  EXPECT_EQ(units[0].size(), 256u);
  EXPECT_EQ(units[1].size(), 25u);
  EXPECT_EQ(shape, (std::vector<std::string>{"exists.txt", "huge", "indexed", "dir"}));

  for (const OpUnit& u : GroupIntoBatches(ops, tmp.path(), /*batches=*/false)) {
    EXPECT_EQ(u.size(), 1u);
  }
}

// A file the peer is taking in by another transfer is handed back to be
// pushed on its own (which waits for that transfer), not failed.
TEST_F(BatchTest, AFileThePeerIsReceivingAlreadyGoesOnItsOwn) {
  std::vector<SyncOp> ops = {Upload(Indexed("a.txt", "a")), Upload(Indexed("busy.txt", "b")),
                             Upload(Indexed("c.txt", "c"))};
  std::vector<const SyncOp*> unit = {&ops[0], &ops[1], &ops[2]};
  std::vector<BatchOutcome> outcomes;
  {
    const auto claim = peer_claims_.Lock(RemotePath("busy.txt"));
    outcomes = BatchTransfer(link_, features_).Push(unit, folder_);
  }
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[1].run_alone);
  for (size_t i : {0u, 2u}) {
    EXPECT_FALSE(outcomes[i].run_alone);
    EXPECT_TRUE(outcomes[i].result.has_value());
  }
  EXPECT_EQ(ReadFile(RemotePath("a.txt")), "a");
  EXPECT_FALSE(fs::exists(RemotePath("busy.txt")));
  EXPECT_EQ(Temps(remote_.local_path), std::vector<std::string>{});
  // Nothing is left registered for it: it is pushed alone next.
  EXPECT_FALSE(local_stats_->IsPathInCooldown("busy.txt"));
  EXPECT_TRUE(local_stats_->IsPathInCooldown("a.txt"));

  // The same for a download while a push of the file into this node runs.
  tracking::PathLocks claims;
  link_.transfer_claims = &claims;
  std::vector<SyncOp> downs = {Download(Remote("d1.txt", "1")), Download(Remote("d2.txt", "2"))};
  std::vector<const SyncOp*> down_unit = {&downs[0], &downs[1]};
  {
    const auto claim = claims.Lock(Local("d2.txt"));
    outcomes = BatchTransfer(link_, features_).Download(down_unit, folder_);
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].result.has_value());
  EXPECT_EQ(ReadFile(Local("d1.txt")), "1");
  EXPECT_TRUE(outcomes[1].run_alone);
  EXPECT_FALSE(fs::exists(Local("d2.txt")));
  EXPECT_EQ(Temps(folder_.local.local_path), std::vector<std::string>{});
}

// A peer of the base protocol only: it serves whole files and takes pushes
// one call each, and answers the batched calls as unimplemented.
class BaseOnlyPeer final : public p2p::Tessary::Service {
 public:
  std::map<std::string, std::string> files;  // what it serves, by path
  grpc::Status RequestBlocks(grpc::ServerContext*, const p2p::BlockRequest* req,
                             grpc::ServerWriter<p2p::BlockResponse>* writer) override {
    auto it = files.find(req->relative_path());
    if (it == files.end()) return {grpc::StatusCode::NOT_FOUND, "no such file"};
    p2p::BlockResponse msg;
    msg.set_success(true);
    msg.set_data(it->second);
    if (!it->second.empty()) writer->Write(msg);
    return grpc::Status::OK;
  }
  grpc::Status PushBlocks(grpc::ServerContext*, grpc::ServerReader<p2p::PushBlockRequest>* reader,
                          p2p::PushBlockResponse* resp) override {
    p2p::PushBlockRequest msg;
    std::string path, data;
    while (reader->Read(&msg)) {
      if (path.empty()) path = msg.relative_path();
      data += msg.data();
    }
    std::lock_guard lock(mu);
    pushed[path] = data;
    resp->set_success(true);
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::map<std::string, std::string> pushed;  // guarded by mu
};

// Whichever batched call meets the old peer first, every file of that
// batch and of the rest of the plan still moves, one call each.
TEST(BatchFallback, APeerWithoutBatchesGetsEveryFileOneCallEach) {
  for (const int downloads : {20, 0}) {
    SCOPED_TRACE(downloads == 0 ? "uploads only" : "downloads, then uploads");
    ::testing_support::TempDir tmp;
    BaseOnlyPeer service;
    std::vector<SyncOp> plan;
    std::map<std::string, std::string> up;
    for (int i = 0; i < downloads; ++i) {
      const std::string rel = fmt::format("down{:02}.txt", i);
      service.files[rel] = Pattern(static_cast<size_t>(i * 50), static_cast<uint32_t>(i));
      plan.push_back(Download(Meta(rel, service.files[rel])));
    }
    fs::create_directories(tmp.path() / "f");
    for (int i = 0; i < 10; ++i) {
      const std::string rel = fmt::format("up{:02}.txt", i);
      up[rel] = Pattern(static_cast<size_t>(i * 70 + 3), static_cast<uint32_t>(100 + i));
      WriteFile(tmp.path() / "f" / rel, up[rel]);
      plan.push_back(Upload(Meta(rel, up[rel])));
    }
    auto peer = ScriptedPeer::Start(service, tmp.path());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->RecordFolder("fb", tmp.path() / "f"));
    PeerFeatures features;
    peer->link.features = &features;
    Semaphore sem(1);
    Engine engine(peer->link, sem);
    engine.ExecutePlan(plan, MakeSyncFolder("fb", tmp.path() / "f"));

    EXPECT_TRUE(features.no_batches);
    for (const auto& [rel, content] : service.files) {
      EXPECT_EQ(ReadFile(tmp.path() / "f" / rel), content) << rel;
    }
    auto index = peer->db->GetIndex(core::FolderId("fb"));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->size(), service.files.size());
    std::lock_guard lock(service.mu);
    EXPECT_EQ(service.pushed, up);
    EXPECT_EQ(Temps(tmp.path() / "f"), std::vector<std::string>{});
  }
}

// A peer whose batch answer goes wrong: files complete and verified before
// the fault land, nothing else is put in place, no temporary file stays.
class HostileFilesPeer final : public p2p::Tessary::Service {
 public:
  enum class Fault { kOversized, kWrongFile, kCutMidway, kExtraFile };
  explicit HostileFilesPeer(Fault fault) : fault_(fault) {}
  std::map<std::string, std::string> files;
  grpc::Status RequestFiles(grpc::ServerContext*, const p2p::FilesRequest* req,
                            grpc::ServerWriter<p2p::FileChunk>* writer) override {
    p2p::FileChunk msg;
    for (int i = 0; i < req->files_size(); ++i) {
      const std::string& rel = req->files(i).relative_path();
      std::string data = files[rel];
      msg.Clear();
      msg.set_relative_path(rel);
      if (i == 1 && fault_ == Fault::kWrongFile) msg.set_relative_path("not-asked.txt");
      if (i == 1 && fault_ == Fault::kOversized) data += "and then some";
      if (i == 1 && fault_ == Fault::kCutMidway) {
        msg.set_data(data.substr(0, data.size() / 2));
        writer->Write(msg);
        return {grpc::StatusCode::UNAVAILABLE, "connection lost"};
      }
      msg.set_data(data);
      msg.set_is_final(true);
      writer->Write(msg);
    }
    if (fault_ == Fault::kExtraFile) {
      msg.Clear();
      msg.set_relative_path("extra.txt");
      msg.set_data("unasked");
      msg.set_is_final(true);
      writer->Write(msg);
    }
    return grpc::Status::OK;
  }

 private:
  Fault fault_;
};

TEST(BatchHostile, AFaultyBatchAnswerPlacesOnlyWhatArrivedWholeAndVerified) {
  using Fault = HostileFilesPeer::Fault;
  struct Case {
    const char* name;
    Fault fault;
    bool first_lands;   // the file before the fault
    bool third_lands;   // the file after it
    const char* error;  // of the second file
  };
  constexpr Case kCases[] = {
      {"more bytes than announced", Fault::kOversized, true, true, "outside the announced size"},
      {"a file that was not due", Fault::kWrongFile, true, false, "was due"},
      {"stream cut midway", Fault::kCutMidway, true, false, "connection lost"},
      {"more files than asked", Fault::kExtraFile, true, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::testing_support::TempDir tmp;
    HostileFilesPeer service(c.fault);
    std::vector<SyncOp> ops;
    for (const char* rel : {"a.txt", "b.txt", "c.txt"}) {
      service.files[rel] = Pattern(3000, static_cast<uint32_t>(rel[0]));
      ops.push_back(Download(Meta(rel, service.files[rel])));
    }
    auto peer = ScriptedPeer::Start(service, tmp.path());
    ASSERT_TRUE(peer);
    const fs::path root = tmp.path() / "f";
    fs::create_directories(root);
    ASSERT_TRUE(peer->RecordFolder("fh", root));
    PeerFeatures features;
    std::vector<const SyncOp*> unit = {&ops[0], &ops[1], &ops[2]};
    auto outcomes = BatchTransfer(peer->link, features).Download(unit, MakeSyncFolder("fh", root));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].result.has_value(), c.first_lands);
    EXPECT_EQ(outcomes[2].result.has_value(), c.third_lands);
    const bool second_ok = c.fault == Fault::kExtraFile;
    ASSERT_EQ(outcomes[1].result.has_value(), second_ok);
    if (!second_ok) {
      EXPECT_THAT(outcomes[1].result.error().message, HasSubstr(c.error));
    }
    for (size_t i = 0; i < 3; ++i) {
      const fs::path target = root / ops[i].relative_path;
      if (outcomes[i].result) {
        EXPECT_EQ(ReadFile(target), service.files[ops[i].relative_path]);
      } else {
        EXPECT_FALSE(fs::exists(target)) << target;
      }
    }
    EXPECT_FALSE(fs::exists(root / "extra.txt"));
    EXPECT_FALSE(fs::exists(root / "not-asked.txt"));
    EXPECT_EQ(Temps(root), std::vector<std::string>{});
    EXPECT_FALSE(features.no_batches);
  }
}

}  // namespace
}  // namespace sync_engine
