// The transfer manager against a real peer server over TLS on loopback:
// what crosses the wire, what ends up on disk and in the index.
#include "sync/transfer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/support/client_interceptor.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "core/fd.h"
#include "fixture.h"
#include "p2p/credentials.h"
#include "sync/engine.h"
#include "testing/process.h"
#include "tracking/scanner.h"
#include "tracking/staged.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using ::testing_support::Pattern;
using ::testing::HasSubstr;
using ::testing_support::ReadFile;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-000000000001";

// The fixture's server plays the peer; this side is alice, with a folder and
// index of its own in a second database.
class TransferTest : public p2p::testing_support::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    remote_ = AddFolder(kFolder, "Remote", {alice_.id});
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
    stub_ = Client(alice_);
    link_.client = stub_.get();
    link_.db = local_db_.get();
    link_.stats = local_stats_.get();
    link_.path_locks = &local_locks_;
    link_.peer_id = node_.id;
    link_.peer_name = "node";
    transfer_ = std::make_unique<TransferManager>(link_);
  }

  // Puts `content` on the peer's side and returns its index entry.
  core::FileMetadata Remote(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(remote_.local_path) / rel;
    fs::create_directories(p.parent_path());
    WriteFile(p, content);
    core::FileMetadata m;
    m.relative_path = rel;
    m.size = static_cast<int64_t>(content.size());
    m.modified = 1'700'000'000;
    m.version_hash = crypto::Sha256Hex(content);
    m.file_mode = 0640;
    return m;
  }
  fs::path Local(const std::string& rel) { return fs::path(folder_.local.local_path) / rel; }
  // Writes a local file and indexes it as the scanner would: only an indexed
  // version is one a download may replace.
  void PutIndexed(const std::string& rel, const std::string& content) {
    WriteFile(Local(rel), content);
    struct stat st {};
    ASSERT_EQ(::stat(Local(rel).c_str(), &st), 0);
    ASSERT_TRUE(local_db_->UpdateFile(folder_.local.id, rel, st.st_size, st.st_mtim.tv_sec,
                                      crypto::Sha256Hex(content), false, 0644));
  }
  int64_t Served() { return stats_->GetStats().total_upload; }

  core::Folder remote_;
  std::unique_ptr<state::DB> local_db_;
  std::unique_ptr<tracking::StatsTracker> local_stats_;
  tracking::PathLocks local_locks_;
  SyncFolder folder_;
  std::unique_ptr<p2p::Tessary::Stub> stub_;
  PeerLink link_;
  std::unique_ptr<TransferManager> transfer_;
};

TEST_F(TransferTest, NewFileIsStreamedVerifiedAndIndexed) {
  const std::string content = Pattern(300000, 1);
  auto m = Remote("dir/new.bin", content);
  ASSERT_TRUE(transfer_->SyncFile(m, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("dir/new.bin")), content);
  struct stat st {};
  ASSERT_EQ(::stat(Local("dir/new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, m.modified);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(Local("dir/new.bin.tmp-tessary")));
  auto idx = local_db_->GetIndex(folder_.local.id);
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(idx->at("dir/new.bin").version_hash, m.version_hash);
  EXPECT_EQ(Served(), static_cast<int64_t>(content.size()));

  // Empty files take the same road.
  auto empty = Remote("empty", "");
  ASSERT_TRUE(transfer_->SyncFile(empty, folder_).has_value());
  EXPECT_TRUE(fs::exists(Local("empty")));
  EXPECT_EQ(fs::file_size(Local("empty")), 0u);
}

TEST_F(TransferTest, ChangedFileFetchesOnlyChangedBlocks) {
  std::string old_content = Pattern(5 * 65536 + 100, 2);
  PutIndexed("f.bin", old_content);
  std::string new_content = old_content;
  new_content[65536 * 2 + 7] ^= 0x5a;  // block 2 only
  auto m = Remote("f.bin", new_content);
  ASSERT_TRUE(transfer_->SyncFile(m, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("f.bin")), new_content);
  EXPECT_EQ(Served(), 65536);

  // Bytes inserted at the front shift every block: all are fetched again.
  const std::string shifted = "xyz" + new_content;
  auto m2 = Remote("f.bin", shifted);
  ASSERT_TRUE(transfer_->SyncFile(m2, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("f.bin")), shifted);
  EXPECT_EQ(Served(), 65536 + static_cast<int64_t>(shifted.size()));
}

TEST_F(TransferTest, LeftoverTempFileIsResumedNotRefetched) {
  const std::string content = Pattern(8 * 65536, 3);
  auto m = Remote("resume.bin", content);
  // An interrupted download left the first five blocks.
  WriteFile(Local("resume.bin.tmp-tessary"), content.substr(0, 5 * 65536));
  ASSERT_TRUE(transfer_->SyncFile(m, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("resume.bin")), content);
  EXPECT_EQ(Served(), 3 * 65536);
  EXPECT_FALSE(fs::exists(Local("resume.bin.tmp-tessary")));
}

// What an interrupted download left is worth keeping only while the file
// can still come: kept when the peer could not be reached, gone when the peer
// answers that it no longer has the file (the path is most often deleted
// everywhere next, and nothing would ever use or remove the leftover).
TEST_F(TransferTest, ALeftoverStaysOnlyWhileThePeerStillHasTheFile) {
  const std::string content = Pattern(4 * 65536, 4);
  auto m = Remote("vanished.bin", content);
  const std::string part = content.substr(0, 2 * 65536);
  WriteFile(Local("vanished.bin.tmp-tessary"), part);

  // Peer unreachable: a cut-off, the leftover stays as it was.
  {
    PeerLink away = link_;
    auto dead = p2p::Tessary::NewStub(
        p2p::Dial("127.0.0.1:1", alice_.tls, node_.id, node_.keys.public_key));
    away.client = dead.get();
    TransferManager transfer(away);
    auto r = transfer.SyncFile(m, folder_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, core::Errc::kUnreachable) << r.error().message;
    ASSERT_TRUE(fs::exists(Local("vanished.bin.tmp-tessary")));
    EXPECT_TRUE(ReadFile(Local("vanished.bin.tmp-tessary")).starts_with(part));
  }

  fs::remove(fs::path(remote_.local_path) / "vanished.bin");
  auto r = transfer_->SyncFile(m, folder_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, core::Errc::kNotFound) << r.error().message;
  EXPECT_FALSE(fs::exists(Local("vanished.bin.tmp-tessary")));
  EXPECT_FALSE(fs::exists(Local("vanished.bin")));
}

TEST_F(TransferTest, WrongContentNeverReplacesTheTarget) {
  PutIndexed("keep.txt", "precious");
  auto m = Remote("keep.txt", "what the peer has");
  m.version_hash = crypto::Sha256Hex(std::string_view("what the index promised"));
  auto r = transfer_->SyncFile(m, folder_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("integrity check failed"));
  EXPECT_EQ(ReadFile(Local("keep.txt")), "precious");
  EXPECT_FALSE(fs::exists(Local("keep.txt.tmp-tessary")));
  // The failure is on record as a failure.
  int64_t failed = 0;
  ASSERT_TRUE(local_db_->Query("SELECT COUNT(*) FROM sync_history WHERE success = 0", {},
                               [&](const state::Row& row) -> core::Result<void> {
                                 failed = row.Int(0);
                                 return {};
                               }));
  EXPECT_EQ(failed, 1);

  // The same on the stream road (no local file at all).
  auto m2 = Remote("fresh.txt", "abc");
  m2.version_hash = crypto::Sha256Hex(std::string_view("xyz"));
  EXPECT_FALSE(transfer_->SyncFile(m2, folder_).has_value());
  EXPECT_FALSE(fs::exists(Local("fresh.txt")));
  EXPECT_FALSE(fs::exists(Local("fresh.txt.tmp-tessary")));
}

TEST_F(TransferTest, PushesFilesDirectoriesDeletionsAndRenames) {
  const std::string content = Pattern(400000, 4);
  WriteFile(Local("up/a.bin"), "");
  fs::create_directories(Local("up"));
  WriteFile(Local("up/a.bin"), content);
  core::FileMetadata m{"up/a.bin", 1'700'000'100, static_cast<int64_t>(content.size()),
                       crypto::Sha256Hex(content), false, false, 0600, 0, {}};
  ASSERT_TRUE(transfer_->PushFile(m, folder_).has_value());
  EXPECT_EQ(ReadFile(fs::path(remote_.local_path) / "up/a.bin"), content);

  WriteFile(Local("empty"), "");
  core::FileMetadata e{"empty", 1'700'000'100, 0, crypto::Sha256Hex(std::string_view("")), false,
                       false, 0, 0, {}};
  ASSERT_TRUE(transfer_->PushFile(e, folder_).has_value());
  EXPECT_TRUE(fs::exists(fs::path(remote_.local_path) / "empty"));

  fs::create_directories(Local("tree/sub"));
  core::FileMetadata d{"tree/sub", 1, 4096, "directory", false, true, 0, 0, {}};
  ASSERT_TRUE(transfer_->PushFile(d, folder_).has_value());
  EXPECT_TRUE(fs::is_directory(fs::path(remote_.local_path) / "tree/sub"));

  // The file changed after it was indexed: the peer refuses it.
  WriteFile(Local("up/a.bin"), "changed since");
  auto stale = transfer_->PushFile(m, folder_);
  ASSERT_FALSE(stale.has_value());
  EXPECT_THAT(stale.error().message, HasSubstr("push rejected: hash mismatch"));
  EXPECT_EQ(ReadFile(fs::path(remote_.local_path) / "up/a.bin"), content);

  // The peer copies its own indexed file for a rename.
  ASSERT_TRUE(db_->UpdateFile(remote_.id, "up/a.bin", m.size, m.modified, m.version_hash, false, 0));
  core::FileMetadata moved = m;
  moved.relative_path = "moved/a.bin";
  ASSERT_TRUE(transfer_->PushRename(moved, "up/a.bin", folder_).has_value());
  EXPECT_EQ(ReadFile(fs::path(remote_.local_path) / "moved/a.bin"), content);

  core::FileMetadata tomb{"up/a.bin", 1'900'000'000, 0, m.version_hash, true, false, 0, 0, {}};
  ASSERT_TRUE(transfer_->PushDelete(tomb, folder_).has_value());
  EXPECT_FALSE(fs::exists(fs::path(remote_.local_path) / "up/a.bin"));
}

TEST(ConflictName, Table) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const core::TimePoint t = core::FromUnixSeconds(1700000000);  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* path;
    std::string peer;
    const char* want;
  };
  const Case cases[] = {
      {"docs/report.final.txt", "Laptop", "docs/report.final.conflict-Laptop-20231114-221320.txt"},
      {"Makefile", "Laptop", "Makefile.conflict-Laptop-20231114-221320"},
      {"home/.bashrc", "Laptop", "home/.conflict-Laptop-20231114-221320.bashrc"},
      {"a.d/file", "Laptop", "a.d/file.conflict-Laptop-20231114-221320"},
      {"x.txt", "../../evil", "x.conflict-evil-20231114-221320.txt"},
      {"x.txt", std::string("a/b\0c", 5), "x.conflict-abc-20231114-221320.txt"},
      {"x.txt", "...", "x.conflict-peer-20231114-221320.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ConflictName(c.path, c.peer, t), c.want);
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace sync_engine

namespace sync_engine {
namespace {

TEST_F(TransferTest, AVersionAlreadyHereIsNotMovedAgain) {
  // Pushed once, the second identical push is answered before its data.
  const std::string content = Pattern(3 * 131072 + 5, 9);
  WriteFile(Local("same.bin"), content);
  core::FileMetadata m{"same.bin", 1'700'000'200, static_cast<int64_t>(content.size()),
                       crypto::Sha256Hex(content), false, false, 0, 0, {}};
  ASSERT_TRUE(transfer_->PushFile(m, folder_).has_value());
  const int64_t received = stats_->GetStats().total_download;
  EXPECT_EQ(received, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(transfer_->PushFile(m, folder_).has_value());
  EXPECT_LT(stats_->GetStats().total_download, 2 * received);

  // A download of a version this side already holds moves nothing.
  auto r = Remote("held.bin", content);
  WriteFile(Local("held.bin"), content);
  const timespec ts[2] = {{r.modified, 0}, {r.modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Local("held.bin").c_str(), ts, 0), 0);
  ASSERT_TRUE(local_db_->UpdateFile(folder_.local.id, "held.bin", r.size, r.modified,
                                    r.version_hash, false, 0));
  const int64_t served = Served();
  ASSERT_TRUE(transfer_->SyncFile(r, folder_).has_value());
  EXPECT_EQ(Served(), served);
}


// Runs a test's hook each time a block message of a download arrives at
// this side: the moment a user's action races the transfer in flight.
class BlockHook : public grpc::experimental::Interceptor {
 public:
  explicit BlockHook(std::function<void()>* hook) : hook_(hook) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_MESSAGE) &&
        *hook_) {
      (*hook_)();
    }
    methods->Proceed();
  }

 private:
  std::function<void()>* hook_;
};

class BlockHookFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit BlockHookFactory(std::function<void()>* hook) : hook_(hook) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    if (std::string_view(info->method()) != "/p2p.Tessary/RequestBlocks") return nullptr;
    return new BlockHook(hook_);
  }

 private:
  std::function<void()>* hook_;
};

// Counts the calls made through a channel.
class CallCounter : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit CallCounter(std::atomic<int>* calls) : calls_(calls) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    ++*calls_;
    return nullptr;
  }

 private:
  std::atomic<int>* calls_;
};

// A peer that goes away in the middle of a plan: the first operation that
// cannot reach it ends the plan, instead of every remaining operation
// failing (and logging) on its own.
TEST_F(TransferTest, APeerThatGoesAwayEndsThePlanAtTheFirstFailure) {
  std::vector<SyncOp> plan;
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "gone/f" + std::to_string(i) + ".txt";
    plan.push_back(SyncOp{.action = Action::kDownload, .relative_path = rel, .reason = "test",
                          .remote_meta = Remote(rel, "content " + std::to_string(i)),
                          .local_meta = std::nullopt, .local_source = ""});
  }
  std::atomic<int> calls{0};
  grpc::ChannelArguments args = p2p::ChannelArgs();
  args.SetSslTargetNameOverride(node_.id.str());
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> hooks;
  hooks.push_back(std::make_unique<CallCounter>(&calls));
  auto stub = p2p::Tessary::NewStub(grpc::experimental::CreateCustomChannelWithInterceptors(
      "127.0.0.1:" + std::to_string(server_->port()),
      p2p::MakeChannelCredentials(alice_.tls, node_.id, node_.keys.public_key), args,
      std::move(hooks)));
  PeerFeatures one_call_per_file;
  one_call_per_file.no_batches = true;
  PeerLink link = link_;
  link.client = stub.get();
  link.features = &one_call_per_file;
  server_->Shutdown();
  Semaphore sem(2);
  Engine engine(link, sem);
  engine.ExecutePlan(plan, folder_);
  // The operations under way when the first failure came back still fail;
  // the rest are never tried.
  EXPECT_LE(calls.load(), 4);
  EXPECT_GE(calls.load(), 1);
  for (const SyncOp& op : plan) EXPECT_FALSE(fs::exists(Local(op.relative_path)));
}

class RacedTransferTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    if (HasFatalFailure()) return;
    grpc::ChannelArguments args = p2p::ChannelArgs();
    args.SetSslTargetNameOverride(node_.id.str());
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> hooks;
    hooks.push_back(std::make_unique<BlockHookFactory>(&hook_));
    hooked_stub_ = p2p::Tessary::NewStub(grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(server_->port()),
        p2p::MakeChannelCredentials(alice_.tls, node_.id, node_.keys.public_key), args,
        std::move(hooks)));
    link_.client = hooked_stub_.get();
    transfer_ = std::make_unique<TransferManager>(link_);
  }
  // Set before a call, cleared after; read on gRPC's thread during the call.
  std::function<void()> hook_;
  std::unique_ptr<p2p::Tessary::Stub> hooked_stub_;
};

// The user saves the file while the peer's version is downloading: the
// download must keep the edit, and report a change to plan again.
TEST_F(RacedTransferTest, ALocalEditDuringTheDownloadIsKept) {
  struct Case {
    const char* name;
    bool indexed_before;  // an older version was here and indexed
  };
  constexpr Case kCases[] = {{"edit of an indexed file", true},
                             {"new file created at the path", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string(c.indexed_before ? "edited" : "created") + ".bin";
    const std::string theirs = Pattern(4 * 65536, 6);
    if (c.indexed_before) PutIndexed(rel, Pattern(4 * 65536, 7));
    auto m = Remote(rel, theirs);
    bool edited = false;
    hook_ = [&] {
      if (edited) return;
      edited = true;
      WriteFile(Local(rel), "saved by the user mid-download");
    };
    auto r = transfer_->SyncFile(m, folder_);
    hook_ = nullptr;
    ASSERT_TRUE(edited);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(tracking::IsTargetChanged(r.error())) << r.error().message;
    EXPECT_EQ(ReadFile(Local(rel)), "saved by the user mid-download");
    // Nor is the fetched copy left behind: the next plan may well find
    // nothing more to fetch, and a stray temporary file would stay.
    EXPECT_FALSE(fs::exists(Local(rel + ".tmp-tessary")));
    auto idx = local_db_->GetIndex(folder_.local.id);
    ASSERT_TRUE(idx.has_value());
    EXPECT_NE(idx->contains(rel) ? idx->at(rel).version_hash : "", m.version_hash);
  }
}

// A peer that streams more than the size it announced never gets more
// than that onto this node's disk.
// The file changes at its source while it is being sent: rewritten in
// place or cut short, the bytes that arrive are no version at all and are
// refused whole, leaving the version here as it was. Grown or removed at
// the source, what was announced still arrives intact or not at all. No
// temporary file outlives the next attempt. Large enough that the sender is still reading when the
// first block arrives here.
TEST_F(RacedTransferTest, ASourceChangingWhileItIsSentIsNeverPlaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool torn;  // what is sent after the change is no version of the file
  };
  const std::string theirs = Pattern(48u << 20, 9);
  const Case kCases[] = {
      {"rewritten in place",
       [&](const fs::path& p) {
         core::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         const std::string other = Pattern(theirs.size(), 10);
         ASSERT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0),
                   static_cast<ssize_t>(other.size()));
       },
       true},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 1 << 20); }, true},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, false},
      {"removed", [](const fs::path& p) { fs::remove(p); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("changing-") + c.name + ".bin";
    PutIndexed(rel, "the version here");
    auto m = Remote(rel, theirs);
    const fs::path source = fs::path(remote_.local_path) / rel;
    bool changed = false;
    hook_ = [&] {
      if (changed) return;
      changed = true;
      c.change(source);
    };
    auto r = transfer_->SyncFile(m, folder_);
    hook_ = nullptr;
    ASSERT_TRUE(changed);
    if (c.torn) {
      EXPECT_FALSE(r.has_value());
    }
    const std::string now = ReadFile(Local(rel));
    if (r) {
      EXPECT_TRUE(now == theirs) << "a placed file is exactly the announced version";
    } else {
      EXPECT_TRUE(now == "the version here") << "the version here was replaced";
    }
    // What a failed attempt kept is the next attempt's to use or remove,
    // whatever the source holds by then.
    if (fs::exists(source)) {
      auto again = transfer_->SyncFile(Remote(rel, ReadFile(source)), folder_);
      ASSERT_TRUE(again.has_value()) << again.error().message;
      EXPECT_TRUE(ReadFile(Local(rel)) == ReadFile(source));
    } else if (!r) {
      EXPECT_FALSE(transfer_->SyncFile(m, folder_).has_value());
    }
    EXPECT_FALSE(fs::exists(Local(rel + ".tmp-tessary")));
  }
}

TEST_F(RacedTransferTest, AStreamIsNeverWrittenPastTheAnnouncedSize) {
  const std::string theirs = Pattern(4 * 131072, 8);
  auto m = Remote("long.bin", theirs);
  m.size = 100;
  std::uintmax_t largest = 0;
  hook_ = [&] {
    std::error_code ec;
    const auto n = fs::file_size(Local("long.bin.tmp-tessary"), ec);
    if (!ec) largest = std::max(largest, n);
  };
  auto r = transfer_->SyncFile(m, folder_);
  hook_ = nullptr;
  EXPECT_FALSE(r.has_value());
  EXPECT_LE(largest, 100u);
  EXPECT_FALSE(fs::exists(Local("long.bin")));
}

TEST_F(TransferTest, DownloadsApplyOnlyPermissionBits) {
  constexpr uint32_t kModes[] = {0640, 04755, 02750, 01644};
  for (const uint32_t mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string rel = "mode" + std::to_string(mode);
    auto m = Remote(rel, "x" + rel);
    m.file_mode = mode;
    ASSERT_TRUE(transfer_->SyncFile(m, folder_).has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(Local(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777);
  }
}

// A conflict keeps the local version under a new name, and never over a
// file that already bears that name.
TEST_F(TransferTest, AConflictCopyNeverReplacesAnExistingFile) {
  PutIndexed("c.txt", "local version");
  auto m = Remote("c.txt", "remote version");
  const auto now = core::Clock::now();
  std::vector<fs::path> bystanders;
  for (int s = 0; s < 3; ++s) {
    bystanders.push_back(ConflictName(Local("c.txt").string(), link_.peer_name,
                                      now + std::chrono::seconds(s)));
    WriteFile(bystanders.back(), "bystander " + std::to_string(s));
  }
  Semaphore sem(1);
  Engine engine(link_, sem);
  SyncOp op{.action = Action::kConflict, .relative_path = "c.txt", .reason = "test",
            .remote_meta = m, .local_meta = std::nullopt, .local_source = ""};
  engine.ExecutePlan({op}, folder_);
  EXPECT_EQ(ReadFile(Local("c.txt")), "remote version");
  for (size_t i = 0; i < bystanders.size(); ++i) {
    EXPECT_EQ(ReadFile(bystanders[i]), "bystander " + std::to_string(i));
  }
  int kept = 0;
  for (const auto& e : fs::directory_iterator(folder_.local.local_path)) {
    kept += ReadFile(e.path()) == "local version";
  }
  EXPECT_EQ(kept, 1);
}

// Of two sides that find the same simultaneous edit, the one with the
// larger ID leaves it to the other for the grace period, then resolves it
// itself; the smaller ID resolves at once.
// Two versions of the same time: the one with the greater hash keeps the
// path whichever side plans it, so any number of nodes settle on it; the
// other is kept as a conflict copy by the node that holds it.
TEST_F(TransferTest, ASimultaneousEditKeepsTheGreaterVersionOnEveryNode) {
  const std::string one = "version one", two = "version two";
  const bool one_wins = crypto::Sha256Hex(one) > crypto::Sha256Hex(two);
  const std::string& winner = one_wins ? one : two;
  const std::string& loser = one_wins ? two : one;
  struct Case {
    const char* name;
    bool local_wins;
  };
  const Case cases[] = {{"the version here wins", true}, {"the peer's version wins", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("c-") + (c.local_wins ? "here" : "there") + ".txt";
    const std::string& mine = c.local_wins ? winner : loser;
    const std::string& theirs = c.local_wins ? loser : winner;
    PutIndexed(rel, mine);
    auto local = local_db_->GetIndex(folder_.local.id);
    ASSERT_TRUE(local.has_value());
    // The peer's version, indexed there at the same time as this one.
    auto m = Remote(rel, theirs);
    m.modified = local->at(rel).modified;
    const fs::path there = fs::path(remote_.local_path) / rel;
    const timespec same[2] = {{m.modified, 0}, {m.modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, there.c_str(), same, 0), 0);
    ASSERT_TRUE(db_->UpdateFile(core::FolderId(kFolder), rel, m.size, m.modified, m.version_hash,
                                false, 0640));
    Semaphore sem(1);
    Engine engine(link_, sem);
    SyncOp op{.action = Action::kConflict,
              .relative_path = rel,
              .reason = "test",
              .remote_meta = m,
              .local_meta = local->at(rel),
              .local_source = ""};
    engine.ExecutePlan({op}, folder_);
    EXPECT_EQ(ReadFile(Local(rel)), winner);
    EXPECT_EQ(ReadFile(fs::path(remote_.local_path) / rel), winner);
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(folder_.local.local_path)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(rel.substr(0, rel.size() - 4) + ".conflict-") &&
          ReadFile(e.path()) == loser) {
        copies.push_back(name);
      }
    }
    // The loser is kept by the node that held it.
    EXPECT_EQ(copies.size(), c.local_wins ? 0u : 1u);
    size_t copies_there = 0;
    for (const auto& e : fs::directory_iterator(remote_.local_path)) {
      const std::string name = e.path().filename().string();
      copies_there += name.starts_with(rel.substr(0, rel.size() - 4) + ".conflict-") &&
                      ReadFile(e.path()) == loser;
    }
    EXPECT_EQ(copies_there, c.local_wins ? 1u : 0u);
    fs::remove_all(fs::path(folder_.local.local_path));
    fs::create_directories(folder_.local.local_path);
  }
}

TEST(ConflictName, StaysWithinTheFileNameLimit) {
  const core::TimePoint t = core::FromUnixSeconds(1700000000);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";  // "é", two bytes each
  struct Case {
    const char* name;
    std::string path;
    std::string peer;
  };
  const Case cases[] = {
      {"long peer name", "dir/report.txt", wide},
      {"long file name", "dir/" + std::string(250, 'a') + ".txt", "Laptop"},
      {"both long", "dir/" + std::string(200, 'b') + "." + std::string(200, 'e'), wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ConflictName(c.path, c.peer, t);
    const std::string base = fs::path(got).filename().string();
    EXPECT_LE(base.size(), 255u);
    EXPECT_TRUE(got.starts_with("dir/"));
    EXPECT_NE(base.find(".conflict-"), std::string::npos);
    // Cut on a character: the peer part holds only whole two-byte "é"s.
    const size_t from = base.find(".conflict-") + 10;
    const size_t to = base.find('-', from);
    if (c.peer == wide) {
      EXPECT_EQ((to - from) % 2, 0u) << base;
    }
  }
}
}  // namespace
}  // namespace sync_engine
