// A peer that lies: its index names paths outside the folder. Nothing
// outside the folder may be touched, whatever it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/time.h"
#include "scripted_peer.h"
#include "sync/engine.h"
#include "sync/transfer.h"
#include "testing/process.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using ::testing_support::ReadFile;
using ::testing_support::WaitUntil;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000bd";
const std::string kPayload = "attacker controlled";

// Serves an index of hostile paths and the payload for whatever is asked.
class HostileService final : public p2p::Tessary::Service {
 public:
  explicit HostileService(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  grpc::Status ExchangeIndex(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest in;
    stream->Read(&in);
    p2p::IndexUpdateRequest out;
    out.set_folder_id(in.folder_id());
    for (const auto& p : paths_) {
      core::FileMetadata m{p, 1'900'000'000, static_cast<int64_t>(kPayload.size()),
                           crypto::Sha256Hex(kPayload), false, false, 0644, 0, {}};
      p2p::ToWire(m, out.add_files());
      // Tombstones for paths outside, too: they must not delete anything.
      core::FileMetadata t{p + "-tomb", 1'900'000'000, 0, "deleted", true, false, 0, 0, {}};
      p2p::ToWire(t, out.add_files());
    }
    stream->Write(out);
    return grpc::Status::OK;
  }
  grpc::Status RequestBlocks(grpc::ServerContext*, const p2p::BlockRequest*,
                             grpc::ServerWriter<p2p::BlockResponse>* writer) override {
    p2p::BlockResponse r;
    r.set_success(true);
    r.set_data(kPayload);
    writer->Write(r);
    return grpc::Status::OK;
  }
  grpc::Status PushBlocks(grpc::ServerContext*, grpc::ServerReader<p2p::PushBlockRequest>* reader,
                          p2p::PushBlockResponse* resp) override {
    p2p::PushBlockRequest m;
    while (reader->Read(&m)) {
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }

 private:
  std::vector<std::string> paths_;
};

TEST(HostilePeer, IndexEntriesOutsideTheFolderTouchNothingOutside) {
  ::testing_support::TempDir tmp;
  const fs::path root = tmp / "folder";
  const fs::path outside = tmp / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  WriteFile(outside / "victim.txt", "must survive");
  WriteFile(outside / "victim.txt-tomb", "must survive too");
  fs::create_symlink(outside, root / "escape");

  HostileService service({"../outside/victim.txt", "/" + (outside / "abs.txt").string(),
                          "ok/../../outside/victim.txt", "escape/victim.txt",
                          "escape/new.txt", "fine.txt"});
  auto peer = ScriptedPeer::Start(service, tmp.path(), {.peer_name = "../../evil"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->RecordFolder(kFolder, root));
  Semaphore sem(2);
  Engine engine(peer->link, sem);
  engine.StartSync(MakeSyncFolder(kFolder, root));

  EXPECT_EQ(ReadFile(outside / "victim.txt"), "must survive");
  EXPECT_EQ(ReadFile(outside / "victim.txt-tomb"), "must survive too");
  EXPECT_FALSE(fs::exists(outside / "abs.txt"));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  size_t outside_entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++outside_entries;
  EXPECT_EQ(outside_entries, 2u);
  // The one honest entry arrives.
  EXPECT_EQ(ReadFile(root / "fine.txt"), kPayload);
}

// Answers the index exchange with one crafted message and records every push.
class BadIndexService final : public p2p::Tessary::Service {
 public:
  explicit BadIndexService(std::function<void(p2p::IndexUpdateRequest&)> fill)
      : fill_(std::move(fill)) {}

  grpc::Status ExchangeIndex(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest in;
    stream->Read(&in);
    p2p::IndexUpdateRequest out;
    out.set_folder_id(in.folder_id());
    fill_(out);
    if (out.files_size() > 0 || !out.folder_id().empty()) stream->Write(out);
    return grpc::Status::OK;
  }
  grpc::Status PushBlocks(grpc::ServerContext*, grpc::ServerReader<p2p::PushBlockRequest>* reader,
                          p2p::PushBlockResponse* resp) override {
    p2p::PushBlockRequest m;
    while (reader->Read(&m)) {
    }
    ++pushes;
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status PushDelete(grpc::ServerContext*, const p2p::PushDeleteRequest*,
                          p2p::PushDeleteResponse* resp) override {
    ++pushes;
    resp->set_success(true);
    return grpc::Status::OK;
  }

  std::atomic<int> pushes{0};

 private:
  std::function<void(p2p::IndexUpdateRequest&)> fill_;
};

// A peer whose index does not arrive whole (a name that is not UTF-8 makes
// the message unparseable; a peer may also just end the stream) has not
// told us it holds nothing. Taking it as an empty index would upload every
// file over the peer's newer versions and revive what it deleted.
TEST(HostilePeer, AnIndexThatDoesNotArriveWholePlansNothing) {
  struct Case {
    const char* name;
    std::function<void(p2p::IndexUpdateRequest&)> fill;
    const char* error;
  };
  const Case cases[] = {
      {"a name that is not UTF-8",
       [](p2p::IndexUpdateRequest& out) {
         out.add_files()->set_relative_path("fine.txt");
         out.add_files()->set_relative_path(std::string("caf\xe9.txt"));
       },
       "no index"},
      {"no message at all", [](p2p::IndexUpdateRequest& out) { out.clear_folder_id(); },
       "no index"},
      {"a path longer than any path",
       [](p2p::IndexUpdateRequest& out) {
         out.add_files()->set_relative_path("fine.txt");
         out.add_files()->set_relative_path(std::string(p2p::kMaxPathBytes + 1, 'p'));
       },
       "malformed index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing_support::TempDir tmp;
    const fs::path root = tmp / "folder";
    fs::create_directories(root);
    BadIndexService service(c.fill);
    auto peer = ScriptedPeer::Start(service, tmp.path());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->RecordFolder(kFolder, root));
    // Ours: live files and a tombstone, each of which an empty remote index
    // would send to the peer.
    for (const char* rel : {"a.txt", "b.txt"}) {
      WriteFile(root / rel, rel);
      ASSERT_TRUE(peer->db->UpdateFile(core::FolderId(kFolder), rel, 5, 1'600'000'000,
                                       crypto::Sha256Hex(rel), false, 0644));
    }
    ASSERT_TRUE(peer->db->MarkDeleted(core::FolderId(kFolder), "gone.txt", 1'600'000'000, "h"));
    Semaphore sem(2);
    Engine engine(peer->link, sem);
    const SyncFolder folder = MakeSyncFolder(kFolder, root);

    auto index = peer->db->GetIndex(core::FolderId(kFolder));
    ASSERT_TRUE(index.has_value());
    auto remote = engine.ExchangeMetadata(folder, *index);
    EXPECT_FALSE(remote.has_value());
    engine.StartSync(folder);
    EXPECT_EQ(service.pushes.load(), 0);
    const auto snap = peer->stats->GetStats();
    ASSERT_TRUE(snap.last_error.has_value());
    EXPECT_NE(snap.last_error->error.find(c.error), std::string::npos)
        << snap.last_error->error;
  }
}

// Times in a peer's index are clamped on the way in, so an entry dated far
// ahead cannot win every comparison until then.
TEST(HostilePeer, IndexTimesFromTheFutureAreClamped) {
  ::testing_support::TempDir tmp;
  const fs::path root = tmp / "folder";
  fs::create_directories(root);
  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  BadIndexService service([&](p2p::IndexUpdateRequest& out) {
    auto* f = out.add_files();
    f->set_relative_path("x.txt");
    f->mutable_modified()->set_seconds(now + 10 * 365 * 86400);
    f->mutable_modified()->set_nanos(999);
  });
  auto peer = ScriptedPeer::Start(service, tmp.path());
  ASSERT_TRUE(peer);
  Semaphore sem(1);
  Engine engine(peer->link, sem);
  auto remote = engine.ExchangeMetadata(MakeSyncFolder(kFolder, root), {});
  ASSERT_TRUE(remote.has_value()) << remote.error().message;
  const core::FileMetadata& m = remote->at("x.txt");
  EXPECT_LE(m.modified, core::ToUnixSeconds(core::Clock::now()) + p2p::kMaxPeerClockSkew.count());
  EXPECT_GE(m.modified, now + p2p::kMaxPeerClockSkew.count());
  EXPECT_EQ(m.modified_nanos, 0);
}

// Starts a stream and then sends nothing, until the caller gives up.
class SilentService final : public p2p::Tessary::Service {
 public:
  grpc::Status RequestBlocks(grpc::ServerContext* ctx, const p2p::BlockRequest*,
                             grpc::ServerWriter<p2p::BlockResponse>* writer) override {
    writer->SendInitialMetadata();
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {grpc::StatusCode::CANCELLED, "caller gave up"};
  }
  grpc::Status ExchangeIndex(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<p2p::IndexUpdateRequest, p2p::IndexUpdateRequest>* stream) override {
    p2p::IndexUpdateRequest in;
    stream->Read(&in);
    exchanges_started = true;
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {grpc::StatusCode::CANCELLED, "caller gave up"};
  }

  std::atomic<bool> exchanges_started{false};
};

// A peer that stops sending in the middle of a download loses the call
// after the channel's idle time, not after the download's deadline.
TEST(HostilePeer, ADownloadFromAPeerThatFallsSilentEndsWithinTheIdleTime) {
  ::testing_support::TempDir tmp;
  const fs::path root = tmp / "folder";
  fs::create_directories(root);
  SilentService service;
  auto peer = ScriptedPeer::Start(service, tmp.path(),
                                  {.stream_idle_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->RecordFolder(kFolder, root));
  TransferManager transfer(peer->link);
  const SyncFolder folder = MakeSyncFolder(kFolder, root);
  const core::FileMetadata remote{"new.bin", 1'600'000'000, 10, crypto::Sha256Hex("0123456789"),
                                  false, false, 0644};
  const auto start = std::chrono::steady_clock::now();
  auto r = transfer.SyncFile(remote, folder);
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(root / "new.bin"));
}

// Stopping the node ends an index exchange waiting on a silent peer at
// once, instead of at the exchange's deadline.
TEST(HostilePeer, StopEndsAnIndexExchangeWithASilentPeer) {
  ::testing_support::TempDir tmp;
  SilentService service;
  auto peer = ScriptedPeer::Start(service, tmp.path());
  ASSERT_TRUE(peer);
  Semaphore sem(1);
  Engine engine(peer->link, sem);
  const SyncFolder folder = MakeSyncFolder(kFolder, tmp / "f");
  std::atomic<bool> done{false};
  core::Result<Index> result;
  std::jthread sync([&] {
    result = engine.ExchangeMetadata(folder, {});
    done = true;
  });
  auto turns_true = [](const std::atomic<bool>& flag) {
    return WaitUntil([&] { return flag.load(); }, std::chrono::seconds(10));
  };
  ASSERT_TRUE(turns_true(service.exchanges_started));
  engine.Stop();
  // Well before the exchange's own deadline.
  ASSERT_TRUE(turns_true(done));
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace sync_engine
