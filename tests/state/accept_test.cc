// Taking up a peer's offer and linking instead of sharing: several rows
// change together or not at all.
#include <gtest/gtest.h>

#include <string>

#include "state/devices.h"
#include "state/folders.h"
#include "testing/temp_dir.h"

namespace state {
namespace {

// Checks that taking up an offered folder, or linking the offer to a folder already held, changes
// all the rows involved or none of them. The fixture opens a fresh database, pairs one peer and
// records one pending offer. Failures are forced inside SQLite: a trigger named refuse aborts one
// chosen statement, and row counts then show whether the other writes were undone. Dropping the
// trigger makes the same database usable again.
const core::PeerId kAlice("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const std::string kOffer = "11111111-2222-4333-8444-555555555555";

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture ends before the assertion below, so a failed open still reports its message.
    testing::internal::CaptureStderr();
    auto db = DB::Open(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    ASSERT_TRUE(Devices(*db_).Pair({kAlice, "Alice", "key", 1}));
    // The offer row has to exist for the DELETE trigger case: SQLite fires a trigger per row, and
    // a DELETE matching nothing would not be refused.
    ASSERT_TRUE(Devices(*db_).RecordPendingShare({kOffer, kAlice, "Alice", "Photos", 1, 2, 3}));
  }
  int64_t Count(const std::string& table) {
    // Starting at -1 keeps a query that yields no row from passing for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(db_->Query("SELECT COUNT(*) FROM " + table, {}, [&](const Row& r) -> core::Result<void> {
      n = r.Int(0);
      return {};
    }));
    return n;
  }
  AcceptedShare Accept() {
    AcceptedShare a;
    // The folder is filed under the offered id itself, so folder.id and offered_id hold the same
    // string.
    a.folder.id = core::FolderId(kOffer);
    a.folder.label = "Photos";
    a.folder.local_path = "/data/photos";
    a.peer = kAlice;
    a.offered_id = kOffer;
    a.now = 100;
    return a;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(AcceptTest, AcceptWritesEverythingOnce) {
  auto shared = Devices(*db_).AcceptShare(Accept());
  ASSERT_TRUE(shared) << shared.error().error.message;
  EXPECT_TRUE(*shared);
  EXPECT_EQ(Count("folders"), 1);
  EXPECT_EQ(Count("folder_shares"), 1);
  EXPECT_EQ(Count("pending_shares"), 0);
  auto links = Devices(*db_).Links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].peer_name, "Alice");
  EXPECT_EQ((*links)[0].created_at, 100);
}

// Whichever write fails, the accept names it and leaves no row of the
// others: no folder without its link, no share of a folder never filed.
TEST_F(AcceptTest, AFailedStepLeavesNothingBehind) {
  struct Case {
    const char* trigger;
    AcceptStep step;
  };
  const Case cases[] = {
      {"BEFORE INSERT ON folders", AcceptStep::kFolder},
      {"BEFORE INSERT ON folder_shares", AcceptStep::kShare},
      {"BEFORE INSERT ON folder_links", AcceptStep::kLink},
      {"BEFORE DELETE ON pending_shares", AcceptStep::kOffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    // RAISE(ABORT) undoes only the statement that fired it, so the zero counts below depend on
    // AcceptShare rolling back its other writes.
    ASSERT_TRUE(db_->Exec(std::string("CREATE TRIGGER refuse ") + c.trigger +
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto r = Devices(*db_).AcceptShare(Accept());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_NE(r.error().error.message.find("refused"), std::string::npos) << r.error().error.message;
    EXPECT_EQ(Count("folders"), 0);
    EXPECT_EQ(Count("folder_shares"), 0);
    EXPECT_EQ(Count("folder_links"), 0);
    // The offer is still pending, which lets the next case accept it again with the same ids.
    EXPECT_EQ(Count("pending_shares"), 1);
    ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));
  }
}

TEST_F(AcceptTest, LinkInsteadOfShareIsAllOrNothing) {
  core::Folder mine{core::FolderId("mine"), "Mine", "/data/mine", {}, 0, 0};
  ASSERT_TRUE(Folders(*db_).Put(mine));
  // Without this share the DELETE trigger below would have no row to fire on.
  ASSERT_TRUE(Devices(*db_).ShareAt(mine.id, kAlice, 1));
  FolderLink link{mine.id, kOffer, kAlice, "Alice", "Photos", 5};

  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE DELETE ON folder_shares BEGIN SELECT "
                        "RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(Devices(*db_).LinkInsteadOfShare(link));
  EXPECT_EQ(Count("folder_links"), 0);
  EXPECT_EQ(Count("folder_shares"), 1);
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));

  auto unshared = Devices(*db_).LinkInsteadOfShare(link);
  ASSERT_TRUE(unshared);
  EXPECT_TRUE(*unshared);
  EXPECT_EQ(Count("folder_shares"), 0);
  // The open offers leave out the linked one while the folder lives.
  auto open = Devices(*db_).OpenPendingShares();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  auto forgot = Folders(*db_).Forget(mine.id);
  ASSERT_TRUE(forgot);
  EXPECT_TRUE(*forgot);
  // Forgetting the folder opens the offer again with its label, so linking must not lose what the
  // peer offered.
  open = Devices(*db_).OpenPendingShares();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].label, "Photos");
}

}  // namespace
}  // namespace state
