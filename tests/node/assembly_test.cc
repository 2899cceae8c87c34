// The node as the programs build it: real database, scanner, watcher and
// peer server on loopback, with maintenance on a short interval.
#include "node/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "config/config.h"
#include "core/time.h"
#include "state/state.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::WaitUntil;

const core::FolderId kFolder("f0000000-0000-4000-8000-000000000001");

class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load(tmp_ / "data" / config::kConfigFileName);
    ASSERT_TRUE(cfg) << cfg.error().message;
    options_.data_dir = tmp_ / "data";
    options_.config = *cfg;
    options_.listen_address = "127.0.0.1:0";
    options_.on_maintenance = [this] { ++maintenance_runs_; };
    fs::create_directories(root());
  }

  fs::path root() const { return tmp_ / "folder"; }

  // Builds the node with this node's folder in it.
  std::unique_ptr<Node> Build() {
    auto built = Node::Build(options_);
    EXPECT_TRUE(built) << built.error().message;
    if (!built) return nullptr;
    core::Folder f;
    f.id = kFolder;
    f.label = "folder";
    f.local_path = root().string();
    EXPECT_TRUE((*built)->folders().Put(f));
    return std::move(*built);
  }

  // A temporary file last written `age` ago.
  fs::path TempFile(const std::string& name, std::chrono::seconds age) {
    const fs::path p = root() / (name + ".tmp-tessary");
    testing_support::WriteFile(p, "partial");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }

  // A second handle on the node's database, as another process would have.
  std::unique_ptr<state::DB> SideDb() {
    testing::internal::CaptureStderr();
    auto db = state::DB::Open(tmp_ / "data" / "state.db");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : nullptr;
  }

  void Tombstone(state::DB& db, const std::string& path, std::chrono::hours age) {
    const int64_t at = core::ToUnixSeconds(core::Clock::now() - age);
    ASSERT_TRUE(db.UpdateFile(kFolder, path, 1, at, "h", false, 0644));
    ASSERT_TRUE(db.MarkDeleted(kFolder, path, at, ""));
  }

  bool Indexed(state::DB& db, const std::string& path) {
    auto index = db.GetIndex(kFolder);
    EXPECT_TRUE(index) << index.error().message;
    return index && index->contains(path);
  }

  TempDir tmp_;
  Options options_;
  std::atomic<int> maintenance_runs_{0};
};

constexpr auto kStale = std::chrono::hours(2);  // past the one-hour grace of a temp file
constexpr auto kExpired = std::chrono::hours(24 * 40);
constexpr auto kRecent = std::chrono::hours(24);

// Maintenance runs at start and then again every interval: what appears
// after the first round is cleaned up by a later one, and only what is due.
TEST_F(AssemblyTest, MaintenanceCleansUpAtStartAndThenEveryInterval) {
  options_.maintenance_interval = 200ms;
  options_.scanner.first_temp_cleanup = 1h;  // only maintenance cleans here
  auto node = Build();
  ASSERT_TRUE(node);
  auto db = SideDb();
  ASSERT_TRUE(db);
  const fs::path first = TempFile("first.bin", kStale);
  Tombstone(*db, "first-gone.txt", kExpired);
  ASSERT_TRUE(node->Start());
  ASSERT_TRUE(WaitUntil([&] { return maintenance_runs_ >= 1; }, 10s));
  EXPECT_TRUE(
      WaitUntil([&] { return !fs::exists(first) && !Indexed(*db, "first-gone.txt"); }, 10s));

  const int before = maintenance_runs_;
  const fs::path later = TempFile("later.bin", kStale);
  const fs::path young = TempFile("young.bin", std::chrono::seconds(0));
  Tombstone(*db, "later-gone.txt", kExpired);
  Tombstone(*db, "recent-gone.txt", kRecent);
  // A round counts once it has finished: its clean-up is seen a moment
  // before its count.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !fs::exists(later) && !Indexed(*db, "later-gone.txt") && maintenance_runs_ > before;
      },
      10s));
  EXPECT_GT(maintenance_runs_, before);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(Indexed(*db, "recent-gone.txt"));
  node->Stop();
}

// Besides the hourly rounds, stale temporary files go once shortly after
// start, and stopping does not wait for the next round.
TEST_F(AssemblyTest, OneEarlyTempCleanupAndAStopThatDoesNotWaitForTheNextRound) {
  options_.maintenance_interval = 1h;
  options_.scanner.first_temp_cleanup = 2s;
  auto node = Build();
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->Start());
  ASSERT_TRUE(WaitUntil([&] { return maintenance_runs_ >= 1; }, 10s));
  const fs::path stale = TempFile("stale.bin", kStale);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(stale); }, 10s));
  EXPECT_EQ(maintenance_runs_, 1);

  const auto t0 = std::chrono::steady_clock::now();
  node->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(maintenance_runs_, 1);
}

// The test peer's mode: when Start returns, the folder is scanned and the
// first maintenance round has run, so none of it competes with the syncs
// that follow.
TEST_F(AssemblyTest, StartUpWorkBeforeServingIsDoneWhenStartReturns) {
  options_.startup_work = StartupWork::kBeforeServing;
  options_.scanner.first_temp_cleanup = 1h;
  auto node = Build();
  ASSERT_TRUE(node);
  auto db = SideDb();
  ASSERT_TRUE(db);
  testing_support::WriteFile(root() / "live.txt", "here");
  const fs::path stale = TempFile("stale.bin", kStale);
  Tombstone(*db, "gone.txt", kExpired);
  ASSERT_TRUE(node->Start());
  EXPECT_EQ(maintenance_runs_, 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(Indexed(*db, "gone.txt"));
  EXPECT_TRUE(Indexed(*db, "live.txt"));
  EXPECT_NE(node->port(), 0);
  node->Stop();
  EXPECT_EQ(maintenance_runs_, 1);  // the next round was an hour away
}

TEST_F(AssemblyTest, StartupFailures) {
  {
    // A port already taken on loopback.
    const testing_support::TakenLoopbackPort taken;
    ASSERT_GT(taken.port(), 0);
    options_.listen_address = "127.0.0.1:" + std::to_string(taken.port());
    auto node = Build();
    ASSERT_TRUE(node);
    auto started = node->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message.rfind("listen: ", 0), 0u) << started.error().message;
    EXPECT_EQ(maintenance_runs_, 0);  // nothing runs on a node that does not serve
  }

  {
    options_.listen_address = "127.0.0.1:0";
    options_.sync_peer =
        SyncPeer{core::PeerId("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"), "127.0.0.1:1", "peer", 1s};
    auto node = Build();
    ASSERT_TRUE(node);
    auto started = node->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, core::Errc::kInvalidArgument);
  }

  fs::remove(tmp_ / "data" / "state.db");
  fs::create_directories(tmp_ / "data" / "state.db");
  auto built = Node::Build(options_);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message.rfind("init db: ", 0), 0u) << built.error().message;
}

}  // namespace
}  // namespace node
