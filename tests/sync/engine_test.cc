// Plan execution against a peer that records what it is asked, in order and
// how many at a time.
#include "sync/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "fixture.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing_support::WriteFile;

// Runs plans through the engine against a real gRPC server on loopback and checks what reaches it.
// The fixture starts the server, opens a state database and fills the link the tests build their
// engines from; the tests make operations and folders with its helpers and execute them. The
// peer's handlers share one recorder, which sleeps briefly, notes the call and tracks the highest
// number of handlers inside at once. Tests compare those records, the last error in the statistics
// and the captured log with what the plan should have caused.
class RecordingService final : public p2p::Tessary::Service {
 public:
  grpc::Status PushDelete(grpc::ServerContext*, const p2p::PushDeleteRequest* req,
                          p2p::PushDeleteResponse* resp) override {
    Enter("delete " + req->relative_path());
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status PushRename(grpc::ServerContext*, const p2p::PushRenameRequest* req,
                          p2p::PushRenameResponse* resp) override {
    Enter("rename " + req->source_path() + "->" + req->destination_path());
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status PushBlocks(grpc::ServerContext*, grpc::ServerReader<p2p::PushBlockRequest>* reader,
                          p2p::PushBlockResponse* resp) override {
    p2p::PushBlockRequest msg;
    std::string path;
    // The stream is read to its end before answering, so a refusal here is an answer to a complete
    // upload, not a broken stream.
    while (reader->Read(&msg)) {
      if (path.empty()) path = msg.relative_path();
    }
    Enter("push " + path);
    const auto refusal = refusals.find(path);
    // A refusal travels as success=false inside an OK status, so the engine sees an answer from
    // the peer, not a failed call.
    resp->set_success(refusal == refusals.end());
    if (refusal != refusals.end()) resp->set_error_message(refusal->second);
    return grpc::Status::OK;
  }

  // Paths whose pushes this peer refuses, with its answer. Set before use.
  std::map<std::string, std::string> refusals;

  // Returns a copy made under the lock, since handlers append from the server's threads.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int max_parallel() const { return max_parallel_.load(); }

 private:
  // Calls are noted after the sleep, so calls() lists them in the order they finished, not the
  // order they arrived.
  void Enter(const std::string& what) {
    int now = ++inside_;
    int seen = max_parallel_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now = 3 and seen =
    // 1, another thread storing 2 makes the loop retry against 2, while one storing 4 ends it.
    while (now > seen && !max_parallel_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(30ms);  // long enough for overlaps to show
    {
      // Locked only after the sleep, so that overlapping handlers sleep side by side instead of
      // queueing for the mutex.
      std::lock_guard lock(mu_);
      calls_.push_back(what);
    }
    --inside_;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> inside_{0};
  std::atomic<int> max_parallel_{0};
};

class ExecuteTest : public testing::Test {
 protected:
  void SetUp() override {
    node_ = p2p::testing_support::Device::Make("11111111-1111-4111-8111-111111111111");
    me_ = p2p::testing_support::Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; BuildAndStart writes it to port_, so the dial below
    // has to come after it.
    builder.AddListeningPort("127.0.0.1:0", p2p::MakeServerCredentials(node_.tls), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    auto db = state::DB::Open(tmp_ / "state.db");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    stats_ = std::make_unique<tracking::StatsTracker>(db_.get());
    stub_ = p2p::Tessary::NewStub(
        p2p::Dial("127.0.0.1:" + std::to_string(port_), me_.tls, node_.id, node_.keys.public_key));
    // The link holds plain pointers into the fixture's members, which therefore have to outlive
    // every engine built from it; engines are locals of the test bodies.
    link_.client = stub_.get();
    link_.db = db_.get();
    link_.stats = stats_.get();
    link_.path_locks = &locks_;
    link_.peer_id = node_.id;
    link_.peer_name = "node";
  }
  void TearDown() override { server_->Shutdown(); }

  // Creates the folder's directory under the temporary one, with the id as its name, so a test can
  // reach its files as tmp_ / id.
  SyncFolder Folder(const std::string& id) {
    fs::create_directories(tmp_ / id);
    return SyncFolder{core::Folder{core::FolderId(id), id, (tmp_ / id).string(), {}, 0, 0}, id};
  }
  // Builds an operation with local metadata only. The version hash is the fixed text "h", not
  // computed from any content.
  static SyncOp Op(Action a, const std::string& path, const std::string& source = "") {
    SyncOp op{a, path, "test", std::nullopt, core::FileMetadata{}, source};
    op.local_meta->relative_path = path;
    op.local_meta->version_hash = "h";
    return op;
  }

  ::testing_support::TempDir tmp_;
  p2p::testing_support::Device node_, me_;
  RecordingService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<tracking::StatsTracker> stats_;
  tracking::PathLocks locks_;
  std::unique_ptr<p2p::Tessary::Stub> stub_;
  PeerLink link_;
};

TEST_F(ExecuteTest, CreationsRunBeforeDeletionsWhateverThePlanOrder) {
  // Four permits for two operations: a lack of permits cannot be what keeps the deletion behind
  // the rename.
  Semaphore sem(4);
  Engine engine(link_, sem);
  // The deletion of the rename's source comes first in the plan; it must
  // still reach the peer after the copy.
  engine.ExecutePlan({Op(Action::kPushDelete, "old.txt"),
                      Op(Action::kPushRename, "new.txt", "old.txt")},
                     Folder("f1"));
  EXPECT_EQ(service_.calls(), (std::vector<std::string>{"rename old.txt->new.txt",
                                                        "delete old.txt"}));
}

TEST_F(ExecuteTest, TheLimitHoldsAcrossEnginesAndFolders) {
  struct Case {
    int permits;
    bool serial;
  };
  // The peer's maximum is never reset between cases, so the serial case has to come first; after
  // the case with 3 permits it could no longer read 1.
  for (const Case c : {Case{1, true}, Case{3, false}}) {
    SCOPED_TRACE(c.permits);
    RecordingService fresh;
    // One semaphore serves both engines. With a limit of 1 for each engine instead, two deletions
    // could overlap and the maximum could reach 2.
    Semaphore sem(c.permits);
    Engine first(link_, sem), second(link_, sem);
    const int before = service_.max_parallel();
    (void)before;
    std::vector<SyncOp> plan_a, plan_b;
    for (int i = 0; i < 4; ++i) {
      plan_a.push_back(Op(Action::kPushDelete, "a" + std::to_string(i)));
      plan_b.push_back(Op(Action::kPushDelete, "b" + std::to_string(i)));
    }
    const SyncFolder fa = Folder("fa" + std::to_string(c.permits));
    const SyncFolder fb = Folder("fb" + std::to_string(c.permits));
    {
      // Both threads join at the end of this block, so the maximum is final when it is checked.
      std::jthread ta([&] { first.ExecutePlan(plan_a, fa); });
      std::jthread tb([&] { second.ExecutePlan(plan_b, fb); });
    }
    if (c.serial) {
      EXPECT_EQ(service_.max_parallel(), 1);
    } else {
      // More than 1 shows that the permits are used in parallel; at most 3 shows that they are
      // shared, as separate limits would allow up to 6.
      EXPECT_GT(service_.max_parallel(), 1);
      EXPECT_LE(service_.max_parallel(), 3);
    }
  }
}

TEST_F(ExecuteTest, FailuresAreCountedAndDoNotStopTheRest) {
  Semaphore sem(1);
  Engine engine(link_, sem);
  // An upload of a file that is not there fails; the deletion still runs.
  engine.ExecutePlan({Op(Action::kUpload, "missing.txt"), Op(Action::kPushDelete, "x")},
                     Folder("f2"));
  // The failed upload leaves no "push missing.txt" here: it ended at opening the local file.
  EXPECT_EQ(service_.calls(), std::vector<std::string>{"delete x"});
  auto snap = stats_->GetStats();
  ASSERT_TRUE(snap.last_error.has_value());
  EXPECT_NE(snap.last_error->error.find("missing.txt: failed to open local file"),
            std::string::npos);
}

// What a peer refuses as routine (the file changed there since the plan,
// content that changed at its source while it moved, a push the peer has a
// later version for) is logged for what it is: superseded, or a warning;
// never an error of this node.
TEST_F(ExecuteTest, RoutineRefusalsAreNotLoggedAsErrors) {
  service_.refusals = {
      {"edited.txt", "target changed since the plan: edited.txt changed"},
      {"moving.txt", "hash mismatch: expected 00, got 11"},
      {"overtaken.txt", "this node holds a newer version (modified at 20, pushed 10)"},
      {"broken.txt", "disk on fire"},
  };
  Semaphore sem(1);
  Engine engine(link_, sem);
  const SyncFolder folder = Folder("f5");
  // The files have to exist, or the uploads would fail locally and never get the peer's refusal.
  for (const char* rel : {"edited.txt", "moving.txt", "overtaken.txt", "broken.txt"}) {
    WriteFile(tmp_ / "f5" / rel, "content");
  }
  testing::internal::CaptureStdout();
  engine.ExecutePlan({Op(Action::kUpload, "edited.txt"), Op(Action::kUpload, "overtaken.txt")},
                     folder);
  // Checked between the two plans, because broken.txt in the second one is a real error.
  EXPECT_FALSE(stats_->GetStats().last_error.has_value());
  engine.ExecutePlan({Op(Action::kUpload, "moving.txt"), Op(Action::kUpload, "broken.txt")},
                     folder);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_THAT(log, testing::HasSubstr("[INFO] SYNC: Kept the local change of edited.txt"));
  EXPECT_THAT(log, testing::HasSubstr("[WARN] SYNC: Op failed for moving.txt"));
  EXPECT_THAT(log, testing::HasSubstr("[ERROR] SYNC: Op failed for broken.txt"));
  // The expected lines above do not rule out an extra error line for the same file, so its absence
  // is checked separately.
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("[ERROR] SYNC: Op failed for edited.txt")));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("[ERROR] SYNC: Op failed for moving.txt")));
  // "node" is the peer name SetUp puts in the link.
  EXPECT_THAT(log, testing::HasSubstr("[INFO] SYNC: node holds a later version of overtaken.txt"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("Op failed for overtaken.txt")));
}

TEST_F(ExecuteTest, AFileThePeerFetchedSinceThePlanIsNotPushedAgain) {
  tracking::ServedFiles served;
  link_.served = &served;
  Semaphore sem(1);
  Engine engine(link_, sem);
  const SyncFolder folder = Folder("f3");
  // Stamps the file as it is on disk at the moment of the call, so when it is called decides which
  // version is recorded as served.
  const auto stamp_of = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((tmp_ / "f3" / rel).c_str(), &st), 0);
    return tracking::FileStamp::Of(st);
  };
  WriteFile(tmp_ / "f3" / "fetched.txt", "same");
  WriteFile(tmp_ / "f3" / "changed.txt", "old");
  WriteFile(tmp_ / "f3" / "other-peer.txt", "x");
  served.Record(node_.id, folder.local.id, "fetched.txt", stamp_of("fetched.txt"));
  served.Record(node_.id, folder.local.id, "changed.txt", stamp_of("changed.txt"));
  // Recorded for another device's id: what that one fetched must not hold back the push to this
  // peer.
  served.Record(me_.id, folder.local.id, "other-peer.txt", stamp_of("other-peer.txt"));
  // Rewritten after its stamp was recorded. The size goes from 3 to 13 bytes, so the two versions
  // differ in more than their time.
  WriteFile(tmp_ / "f3" / "changed.txt", "newer content");

  engine.ExecutePlan({Op(Action::kUpload, "fetched.txt"), Op(Action::kUpload, "changed.txt"),
                      Op(Action::kUpload, "other-peer.txt")},
                     folder);
  auto calls = service_.calls();
  // Sorted because the test is about which files are pushed, not in what order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"push changed.txt", "push other-peer.txt"}));
}

// At shutdown a sync waiting for a permit (every one held by other
// engines of the peer) must return, not hold up the join of its thread.
TEST_F(ExecuteTest, StopEndsAWaitForAPermit) {
  // With no permits and nobody releasing one, ExecutePlan can return only because of Stop.
  Semaphore sem(0);
  Engine engine(link_, sem);
  std::atomic<bool> done{false};
  std::jthread sync([&] {
    engine.ExecutePlan({Op(Action::kPushDelete, "a"), Op(Action::kPushDelete, "b")},
                       Folder("f4"));
    done = true;
  });
  // Stop may come before the thread reaches its wait or during it; the plan has to end either way.
  engine.Stop();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done.load());
  EXPECT_TRUE(service_.calls().empty());
  // A stopped engine starts no new sync either.
  engine.StartSync(Folder("f4"));
  EXPECT_TRUE(service_.calls().empty());
}

}  // namespace
}  // namespace sync_engine
