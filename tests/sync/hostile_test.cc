// A peer that lies: its index names paths outside the folder. Nothing
// outside the folder may be touched, whatever it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/time.h"
#include "fixture.h"
#include "sync/engine.h"
#include "sync/transfer.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using ::testing_support::ReadFile;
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

  const auto node = p2p::testing_support::Device::Make("11111111-1111-4111-8111-111111111111");
  const auto me = p2p::testing_support::Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  HostileService service({"../outside/victim.txt", "/" + (outside / "abs.txt").string(),
                          "ok/../../outside/victim.txt", "escape/victim.txt",
                          "escape/new.txt", "fine.txt"});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", p2p::MakeServerCredentials(node.tls), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  auto db = state::DB::Open(tmp / "state.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, 'f', ?)",
                          {kFolder, root.string()}));
  tracking::StatsTracker stats(db->get());
  tracking::PathLocks locks;
  auto stub = p2p::Tessary::NewStub(
      p2p::Dial("127.0.0.1:" + std::to_string(port), me.tls, node.id, node.keys.public_key));
  PeerLink link;
  link.client = stub.get();
  link.db = db->get();
  link.stats = &stats;
  link.path_locks = &locks;
  link.peer_id = node.id;
  link.peer_name = "../../evil";
  Semaphore sem(2);
  Engine engine(link, sem);
  SyncFolder folder{core::Folder{core::FolderId(kFolder), "f", root.string(), {}, 0, 0}, kFolder};
  engine.StartSync(folder);

  EXPECT_EQ(ReadFile(outside / "victim.txt"), "must survive");
  EXPECT_EQ(ReadFile(outside / "victim.txt-tomb"), "must survive too");
  EXPECT_FALSE(fs::exists(outside / "abs.txt"));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  size_t outside_entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++outside_entries;
  EXPECT_EQ(outside_entries, 2u);
  // The one honest entry arrives.
  EXPECT_EQ(ReadFile(root / "fine.txt"), kPayload);
  server->Shutdown();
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
    const auto node = p2p::testing_support::Device::Make("11111111-1111-4111-8111-111111111111");
    const auto me = p2p::testing_support::Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    BadIndexService service(c.fill);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", p2p::MakeServerCredentials(node.tls), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);

    auto db = state::DB::Open(tmp / "state.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, 'f', ?)",
                            {kFolder, root.string()}));
    // Ours: live files and a tombstone, each of which an empty remote index
    // would send to the peer.
    for (const char* rel : {"a.txt", "b.txt"}) {
      WriteFile(root / rel, rel);
      ASSERT_TRUE((*db)->UpdateFile(core::FolderId(kFolder), rel, 5, 1'600'000'000,
                                    crypto::Sha256Hex(rel), false, 0644));
    }
    ASSERT_TRUE((*db)->MarkDeleted(core::FolderId(kFolder), "gone.txt", 1'600'000'000, "h"));
    tracking::StatsTracker stats(db->get());
    tracking::PathLocks locks;
    auto stub = p2p::Tessary::NewStub(
        p2p::Dial("127.0.0.1:" + std::to_string(port), me.tls, node.id, node.keys.public_key));
    PeerLink link;
    link.client = stub.get();
    link.db = db->get();
    link.stats = &stats;
    link.path_locks = &locks;
    link.peer_id = node.id;
    link.peer_name = "peer";
    Semaphore sem(2);
    Engine engine(link, sem);
    SyncFolder folder{core::Folder{core::FolderId(kFolder), "f", root.string(), {}, 0, 0}, kFolder};

    auto index = (*db)->GetIndex(core::FolderId(kFolder));
    ASSERT_TRUE(index.has_value());
    auto remote = engine.ExchangeMetadata(folder, *index);
    EXPECT_FALSE(remote.has_value());
    engine.StartSync(folder);
    EXPECT_EQ(service.pushes.load(), 0);
    const auto snap = stats.GetStats();
    ASSERT_TRUE(snap.last_error.has_value());
    EXPECT_NE(snap.last_error->error.find(c.error), std::string::npos)
        << snap.last_error->error;
    server->Shutdown();
  }
}

// Times in a peer's index are clamped on the way in, so an entry dated far
// ahead cannot win every comparison until then.
TEST(HostilePeer, IndexTimesFromTheFutureAreClamped) {
  ::testing_support::TempDir tmp;
  const fs::path root = tmp / "folder";
  fs::create_directories(root);
  const auto node = p2p::testing_support::Device::Make("11111111-1111-4111-8111-111111111111");
  const auto me = p2p::testing_support::Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  BadIndexService service([&](p2p::IndexUpdateRequest& out) {
    auto* f = out.add_files();
    f->set_relative_path("x.txt");
    f->mutable_modified()->set_seconds(now + 10 * 365 * 86400);
    f->mutable_modified()->set_nanos(999);
  });
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", p2p::MakeServerCredentials(node.tls), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto db = state::DB::Open(tmp / "state.db");
  ASSERT_TRUE(db.has_value());
  tracking::StatsTracker stats(db->get());
  tracking::PathLocks locks;
  auto stub = p2p::Tessary::NewStub(
      p2p::Dial("127.0.0.1:" + std::to_string(port), me.tls, node.id, node.keys.public_key));
  PeerLink link{stub.get(), db->get(), &stats, &locks, nullptr, nullptr, node.id, "peer"};
  Semaphore sem(1);
  Engine engine(link, sem);
  SyncFolder folder{core::Folder{core::FolderId(kFolder), "f", root.string(), {}, 0, 0}, kFolder};
  auto remote = engine.ExchangeMetadata(folder, {});
  ASSERT_TRUE(remote.has_value()) << remote.error().message;
  const core::FileMetadata& m = remote->at("x.txt");
  EXPECT_LE(m.modified, core::ToUnixSeconds(core::Clock::now()) + p2p::kMaxPeerClockSkew.count());
  EXPECT_GE(m.modified, now + p2p::kMaxPeerClockSkew.count());
  EXPECT_EQ(m.modified_nanos, 0);
  server->Shutdown();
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
  const auto node = p2p::testing_support::Device::Make("11111111-1111-4111-8111-111111111111");
  const auto me = p2p::testing_support::Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  SilentService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", p2p::MakeServerCredentials(node.tls), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto db = state::DB::Open(tmp / "state.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, 'f', ?)",
                          {kFolder, root.string()}));
  tracking::StatsTracker stats(db->get());
  tracking::PathLocks locks;
  auto stub = p2p::Tessary::NewStub(p2p::Dial("127.0.0.1:" + std::to_string(port), me.tls,
                                              node.id, node.keys.public_key,
                                              std::chrono::milliseconds(300)));
  PeerLink link{stub.get(), db->get(), &stats, &locks, nullptr, nullptr, node.id, "peer"};
  TransferManager transfer(link);
  SyncFolder folder{core::Folder{core::FolderId(kFolder), "f", root.string(), {}, 0, 0}, kFolder};
  const core::FileMetadata remote{"new.bin", 1'600'000'000, 10, crypto::Sha256Hex("0123456789"),
                                  false, false, 0644};
  const auto start = std::chrono::steady_clock::now();
  auto r = transfer.SyncFile(remote, folder);
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(root / "new.bin"));
  server->Shutdown();
}

// Stopping the node ends an index exchange waiting on a silent peer at
// once, instead of at the exchange's deadline.
TEST(HostilePeer, StopEndsAnIndexExchangeWithASilentPeer) {
  ::testing_support::TempDir tmp;
  const auto node = p2p::testing_support::Device::Make("11111111-1111-4111-8111-111111111111");
  const auto me = p2p::testing_support::Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  SilentService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", p2p::MakeServerCredentials(node.tls), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto db = state::DB::Open(tmp / "state.db");
  ASSERT_TRUE(db.has_value());
  tracking::StatsTracker stats(db->get());
  tracking::PathLocks locks;
  auto stub = p2p::Tessary::NewStub(
      p2p::Dial("127.0.0.1:" + std::to_string(port), me.tls, node.id, node.keys.public_key));
  PeerLink link{stub.get(), db->get(), &stats, &locks, nullptr, nullptr, node.id, "peer"};
  Semaphore sem(1);
  Engine engine(link, sem);
  SyncFolder folder{core::Folder{core::FolderId(kFolder), "f", (tmp / "f").string(), {}, 0, 0},
                    kFolder};
  std::atomic<bool> done{false};
  core::Result<Index> result;
  std::jthread sync([&] {
    result = engine.ExchangeMetadata(folder, {});
    done = true;
  });
  auto wait = [](const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load();
  };
  ASSERT_TRUE(wait(service.exchanges_started));
  engine.Stop();
  // Well before the exchange's own deadline.
  ASSERT_TRUE(wait(done));
  EXPECT_FALSE(result.has_value());
  server->Shutdown();
}

}  // namespace
}  // namespace sync_engine
