// Folders, devices, shares, links, offers and history as the rest of the
// node asks for them, over a real database.
#include "state/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "state/folders.h"
#include "state/history.h"
#include "testing/temp_dir.h"

namespace state {
namespace {

using core::FolderId;
using core::PeerId;
using testing_support::TempDir;

// Exercises folders, devices and transfer history against a database file that each test opens
// afresh, checking the values handed back and, by raw SQL, the rows left behind. The stores share
// one database handle, so what one writes another can read in the same test. A test starts with
// both peers below paired and no folders, then adds the shares, links or offers it needs. Many
// answers have two layers: the outer result says whether the database could be asked, the inner
// optional or bool what it said.
const PeerId kAlice("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const PeerId kBob("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");

// The stores are optionals because they can be built only after SetUp has opened the database.
// Members go away in reverse order of declaration: the stores first, then the database they refer
// to, and the directory holding its file last.
class SharesTest : public ::testing::Test {
 protected:
  // Whatever opening the database prints to stderr is captured and thrown away. When an ASSERT
  // fails in here, gtest skips the test body, so no test runs with an empty db_.
  void SetUp() override {
    testing::internal::CaptureStderr();
    auto db = DB::Open(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    folders_.emplace(*db_);
    devices_.emplace(*db_);
    for (const PeerId& p : {kAlice, kBob}) {
      ASSERT_TRUE(devices_->Pair({p, "peer", "key-" + p.str(), 1}));
    }
  }

  // ASSERT_TRUE would not compile here, since it returns void from a function that has a value to
  // return; hence EXPECT_TRUE.
  core::Folder AddFolder(const std::string& id) {
    core::Folder f;
    f.id = FolderId(id);
    f.label = "label-" + id;
    f.local_path = "/data/" + id;
    EXPECT_TRUE(folders_->Put(f));
    return f;
  }
  // Writes the link row straight to the table, so no share or offer has to come first. A failing
  // ASSERT leaves only this helper; the calling test goes on, already marked as failed.
  void Link(const std::string& local, const std::string& remote, const PeerId& peer) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, "
                  "remote_folder_label) VALUES (?, ?, ?, ?)",
                  {local, remote, peer.str(), "remote-" + remote}));
  }
  // Takes the first column of the last row, so it serves for a single stored value as well as for
  // a COUNT. With no row at all it gives -1, which a check for 0 does not accept.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(db_->Query(sql, {}, [&](const Row& r) -> core::Result<void> {
      n = r.Int(0);
      return {};
    }));
    return n;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::optional<Folders> folders_;
  std::optional<Devices> devices_;
};

// Putting an ID that is already there updates its row instead of adding one: the path follows the
// new value, the label keeps its first.
TEST_F(SharesTest, FoldersArePutListedAndFound) {
  AddFolder("a");
  core::Folder moved = AddFolder("b");
  moved.label = "ignored on update";
  moved.local_path = "/elsewhere/b";
  ASSERT_TRUE(folders_->Put(moved));
  auto all = folders_->List();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  auto b = folders_->Get(FolderId("b"));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->local_path, "/elsewhere/b");
  EXPECT_EQ((*b)->label, "label-b");
  auto none = folders_->Get(FolderId("c"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SharesTest, PairingKeysAndUnpairing) {
  auto key = devices_->PublicKey(kAlice);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "key-" + kAlice.str());
  ASSERT_TRUE(devices_->Pair({kAlice, "renamed", "new-key", 2}));  // a new key replaces the old
  EXPECT_EQ(**devices_->PublicKey(kAlice), "new-key");

  // Alice has both a share and a link and Bob a share of the same folder, so the counts show that
  // unpairing goes by peer and not by folder.
  AddFolder("a");
  ASSERT_TRUE(devices_->Share(FolderId("a"), kAlice, 5));
  ASSERT_TRUE(devices_->Share(FolderId("a"), kBob, 5));
  Link("a", "r", kAlice);
  auto gone = devices_->Unpair(kAlice);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(*devices_->IsPaired(kAlice));
  EXPECT_TRUE(*devices_->IsPaired(kBob));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_shares"), 1);  // Bob's
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_links"), 0);
  EXPECT_FALSE(*devices_->Unpair(kAlice));  // not paired any more
}

TEST_F(SharesTest, PairingAgainReplacesTheWholeRecordInOneRow) {
  // A device that paired before under another name and key, and was since
  // seen, pairs again: everything but the ID is the new pairing's.
  ASSERT_TRUE(db_->Exec("UPDATE devices SET status = 'pending', last_seen_at = 50 WHERE peer_id = ?",
                        {kAlice.str()}));
  ASSERT_TRUE(devices_->Pair({kAlice, "laptop", "key-2", 100}));
  // A row some older version left half written is not listed.
  ASSERT_TRUE(db_->Exec("INSERT INTO devices (peer_id, name, public_key, status) VALUES "
                        "('half', 'n', 'k', NULL)"));
  auto list = devices_->List();
  ASSERT_TRUE(list) << list.error().message;
  // Pairing's one time fills both time fields: 100 for Alice, whose last_seen_at stood at 50, and
  // 1 for Bob from SetUp. Comparing the whole list also shows that 'half' is left out.
  EXPECT_EQ(*list, (std::vector<DeviceRecord>{
                       {kAlice, "laptop", "key-2", 100, "paired", 100},
                       {kBob, "peer", "key-" + kBob.str(), 1, "paired", 1},
                   }));
}

TEST_F(SharesTest, ForgettingADeviceDropsItsOffersOnlyWhenAsked) {
  for (const PeerId& p : {kAlice, kBob}) {
    ASSERT_TRUE(devices_->RecordPendingShare({"offered", p, "peer", "label", 1, 2, 3}));
  }
  ASSERT_TRUE(devices_->Unpair(kBob, PendingOffers::kKeep));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares WHERE peer_id = '" + kBob.str() + "'"), 1);
  AddFolder("a");
  ASSERT_TRUE(devices_->Share(FolderId("a"), kAlice, 5));
  Link("a", "r", kAlice);
  auto gone = devices_->Unpair(kAlice, PendingOffers::kForget);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares WHERE peer_id = '" + kAlice.str() + "'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_shares"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_links"), 0);
}

TEST_F(SharesTest, ForgettingADeviceIsAllOrNothing) {
  AddFolder("a");
  ASSERT_TRUE(devices_->Share(FolderId("a"), kAlice, 5));
  // The trigger below fires per deleted row, so without this offer nothing would be refused and
  // Unpair would succeed.
  ASSERT_TRUE(devices_->RecordPendingShare({"offered", kAlice, "peer", "label", 1, 2, 3}));
  // The last clean-up step fails: nothing of the earlier ones may stay done.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE DELETE ON pending_shares "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // RAISE(ABORT) by itself undoes only the statement that hit it. That the share is still there
  // and Alice still paired therefore depends on Unpair rolling back its earlier steps as well.
  EXPECT_FALSE(devices_->Unpair(kAlice, PendingOffers::kForget));
  EXPECT_TRUE(*devices_->IsPaired(kAlice));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_shares"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares"), 1);
}

TEST_F(SharesTest, AccessResolutionAndListings) {
  AddFolder("own");
  AddFolder("linked");
  AddFolder("other");
  ASSERT_TRUE(devices_->Share(FolderId("own"), kAlice, 1));
  Link("linked", "theirs", kAlice);
  Link("other", "theirs", kBob);
  ASSERT_TRUE(db_->UpdateFile(FolderId("own"), "x", 10, 1, "h", false, 0644));
  ASSERT_TRUE(db_->UpdateFile(FolderId("own"), "y", 5, 1, "h", false, 0644));
  // Leaves "own" with one live file of 10 and a tombstone of 5, so a listing that counted both
  // would show 2 and 15.
  ASSERT_TRUE(db_->MarkDeleted(FolderId("own"), "y", 2, ""));

  struct Case {
    const char* folder;
    PeerId peer;
    bool may;
  };
  // A share or a link with that very peer gives access; Bob's link to "other" gives Alice none. A
  // folder that does not exist is a plain no, not an error.
  const Case cases[] = {{"own", kAlice, true},    {"linked", kAlice, true},
                        {"other", kAlice, false}, {"own", kBob, false},
                        {"other", kBob, true},    {"missing", kAlice, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.peer.str());
    auto may = devices_->MayAccess(FolderId(c.folder), c.peer);
    ASSERT_TRUE(may) << may.error().message;
    EXPECT_EQ(*may, c.may);
  }

  // Each caller is resolved to its own link first; another's is the fallback.
  EXPECT_EQ((*devices_->LinkedFolder("theirs", kAlice))->id, FolderId("linked"));
  EXPECT_EQ((*devices_->LinkedFolder("theirs", kBob))->id, FolderId("other"));
  // A peer with no link of its own still gets a folder; which of the two is left open here.
  EXPECT_TRUE(*devices_->LinkedFolder("theirs", PeerId("stranger")));
  EXPECT_FALSE(*devices_->LinkedFolder("nobody's", kAlice));

  // Lists folders as the peer knows them: a shared one under our ID, a linked one under the remote
  // ID and label.
  auto shared = devices_->SharedWith(kAlice);
  ASSERT_TRUE(shared) << shared.error().message;
  ASSERT_EQ(shared->size(), 2u);
  EXPECT_EQ((*shared)[0].id, "own");  // counts live entries only
  EXPECT_EQ((*shared)[0].file_count, 1);
  EXPECT_EQ((*shared)[0].total_size, 10);
  EXPECT_EQ((*shared)[1].id, "theirs");  // a link goes by the peer's ID
  EXPECT_EQ((*shared)[1].label, "remote-theirs");

  // The local side of the same pairs: each folder with the ID Alice knows it by, which for the
  // unlinked "own" is our own ID.
  auto with = devices_->FoldersWith(kAlice);
  ASSERT_TRUE(with) << with.error().message;
  ASSERT_EQ(with->size(), 2u);
  EXPECT_EQ((*with)[0].local.id, FolderId("linked"));
  EXPECT_EQ((*with)[0].remote_id, "theirs");
  EXPECT_EQ((*with)[1].local.id, FolderId("own"));
  EXPECT_EQ((*with)[1].remote_id, "own");
}

TEST_F(SharesTest, OffersArePendingUntilBothSidesShare) {
  AddFolder("mine");
  ASSERT_TRUE(devices_->Share(FolderId("mine"), kAlice, 1));
  PendingShare offer{"theirs", kAlice, "Alice", "Holiday", 3, 30, 100};
  // Not our folder: no link, the offer waits.
  EXPECT_FALSE(*devices_->LinkMutualShare(offer));
  ASSERT_TRUE(devices_->RecordPendingShare(offer));
  offer.file_count = 4;
  ASSERT_TRUE(devices_->RecordPendingShare(offer));
  EXPECT_EQ(Count("SELECT file_count FROM pending_shares"), 4);

  // Our own folder, offered by Bob with whom it is not shared: no link.
  PendingShare bob{"mine", kBob, "Bob", "Mine", 0, 0, 100};
  EXPECT_FALSE(*devices_->LinkMutualShare(bob));

  // Our own folder offered back by Alice: linked, the pending offer of that
  // ID dropped, the share refreshed.
  ASSERT_TRUE(devices_->RecordPendingShare({"mine", kAlice, "Alice", "Mine", 0, 0, 100}));
  // The offer's time becomes the share's: shared_at goes from 1 to 200.
  auto linked = devices_->LinkMutualShare({"mine", kAlice, "Alice", "Mine", 0, 0, 200});
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_TRUE(*linked);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_links WHERE local_folder_id = 'mine' AND "
                  "remote_folder_id = 'mine'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares WHERE remote_folder_id = 'mine'"), 0);
  EXPECT_EQ(Count("SELECT shared_at FROM folder_shares WHERE folder_id = 'mine'"), 200);
  EXPECT_TRUE(*devices_->LinkMutualShare({"mine", kAlice, "Alice", "Mine", 0, 0, 300}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_links"), 1);
}

// An offer no longer listed goes only once it is older than the cut-off;
// a listed one stays however old, and other peers' offers are untouched.
TEST_F(SharesTest, StaleOffersGoOnlyWhenUnlistedAndOld) {
  for (const auto& [id, peer, seen] : std::vector<std::tuple<std::string, PeerId, int64_t>>{
           {"old-gone", kAlice, 100}, {"young-gone", kAlice, 200}, {"old-listed", kAlice, 100},
           {"old-gone", kBob, 100}}) {
    ASSERT_TRUE(devices_->RecordPendingShare({id, peer, "p", "l", 1, 1, seen}));
  }
  // With a cut-off of 150, Alice's "old-gone" (100, unlisted) goes; "young-gone" is saved by its
  // time of 200 and "old-listed" by the list. Bob's "old-gone" has the same ID and age, so it
  // stays only because the peer is matched too.
  auto dropped = devices_->DropStalePendingShares(kAlice, {"old-listed"}, 150);
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(*dropped, std::vector<std::string>{"old-gone"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares WHERE peer_id = "
                  "'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa'"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares WHERE remote_folder_id = 'old-gone'"), 1);
  // Exactly at the cut-off is not older than it.
  EXPECT_TRUE(devices_->DropStalePendingShares(kAlice, {"old-listed"}, 200)->empty());
}

TEST_F(SharesTest, FolderSummaryCountsLiveEntriesAndNamesDevices) {
  AddFolder("a");
  AddFolder("empty");
  // The deleted row still carries its size: the live entries give 2 files and 10 + 5 = 15, while
  // counting "gone" as well would give 3 and 115.
  for (const auto& [path, size, deleted] : std::vector<std::tuple<std::string, int64_t, int>>{
           {"x", 10, 0}, {"y", 5, 0}, {"gone", 100, 1}}) {
    ASSERT_TRUE(db_->Exec("INSERT INTO file_index (folder_id, relative_path, size, modified_unix, "
                          "version_hash, is_deleted) VALUES ('a', ?, ?, 1, 'h', ?)",
                          {path, size, deleted}));
  }
  auto a = devices_->FolderSummary(FolderId("a"));
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error().message);
  EXPECT_EQ((*a)->label, "label-a");
  EXPECT_EQ((*a)->file_count, 2);
  EXPECT_EQ((*a)->total_size, 15);
  // SUM over no rows is NULL in SQL, so a folder without files must still come out with a total of
  // 0, neither an error nor missing.
  auto empty = devices_->FolderSummary(FolderId("empty"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->file_count, 0);
  EXPECT_EQ((*empty)->total_size, 0);
  EXPECT_FALSE(*devices_->FolderSummary(FolderId("nope")));

  EXPECT_EQ(*devices_->Name(kAlice), std::optional<std::string>("peer"));
  EXPECT_FALSE(*devices_->Name(PeerId("cccccccc-cccc-4ccc-8ccc-cccccccccccc")));
}

TEST_F(SharesTest, HistoryKeepsEntriesInOrder) {
  History history(db_.get());
  // Folder "a" is never put in this test, yet the entries are accepted: history does not need the
  // folder to exist.
  HistoryEntry ok{FolderId("a"), kAlice, core::TransferType::kUpload, "x", 3, 10, true, ""};
  HistoryEntry failed{FolderId("a"), kBob,           core::TransferType::kDownload, "y", 4, 11,
                      false,         "hash mismatch"};
  ASSERT_TRUE(history.Record(ok));
  ASSERT_TRUE(history.Record(failed));
  auto recent = history.Recent(10);
  ASSERT_TRUE(recent) << recent.error().message;
  // Recent lists oldest first, but its limit picks from the newest end: a limit of 1 returns the
  // later entry.
  EXPECT_EQ(*recent, (std::vector<HistoryEntry>{ok, failed}));
  EXPECT_EQ(*history.Recent(1), std::vector<HistoryEntry>{failed});

  History none(nullptr);
  EXPECT_TRUE(none.Record(ok));  // nothing to keep it in, nothing to fail
}

TEST_F(SharesTest, HistoryNewestByTimestampAndLastSuccessPerFolder) {
  History history(db_.get());
  // Written out of time order, as a batch committed late would be.
  const std::vector<HistoryEntry> rows = {
      {FolderId("a"), kAlice, core::TransferType::kUpload, "late", 1, 30, true, ""},
      {FolderId("a"), kAlice, core::TransferType::kDownload, "early", 2, 10, true, ""},
      {FolderId("a"), kBob, core::TransferType::kDownload, "failed", 3, 40, false, "broken"},
      {FolderId("b"), kBob, core::TransferType::kDownload, "other", 4, 50, true, ""},
      {FolderId("a"), kBob, core::TransferType::kUpload, "tie", 5, 30, true, ""},
  };
  for (const auto& r : rows) ASSERT_TRUE(history.Record(r));
  auto latest = history.Latest(4);
  ASSERT_TRUE(latest) << latest.error().message;
  std::vector<std::string> paths;
  for (const auto& r : *latest) paths.push_back(r.relative_path);
  // Newest time first: 50, 40, 30, 30, with "early" at 10 cut by the limit of 4. At equal times
  // the entry written later leads, so "tie" comes before "late".
  EXPECT_EQ(paths, (std::vector<std::string>{"other", "failed", "tie", "late"}));
  EXPECT_EQ((*latest)[1], (HistoryRecord{3, "a", kBob.str(), "download", "failed", 3, 40, false,
                                         "broken"}));

  struct Case {
    const char* folder;
    int64_t last;
  };
  // The failed transfer at 40 does not count, so "a" stays at 30; a folder with no history gives 0
  // rather than an error.
  for (const Case& c : {Case{"a", 30}, Case{"b", 50}, Case{"none", 0}}) {
    SCOPED_TRACE(c.folder);
    auto last = history.LastSuccess(FolderId(c.folder));
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(*last, c.last);
  }
}

// A failing database is an error to the caller, never an answer such as
// "not paired", "no access" or "no folders".
TEST_F(SharesTest, DatabaseErrorsAreErrorsNotAnswers) {
  History history(db_.get());
  // Close leaves the DB object in place, so the stores still refer to something that exists and
  // can report the failure.
  db_->Close();
  // Only has_value() is kept, which lets results of different types share one table.
  const std::vector<std::pair<const char*, bool>> results = {
      {"PublicKey", devices_->PublicKey(kAlice).has_value()},
      {"IsPaired", devices_->IsPaired(kAlice).has_value()},
      {"Unpair", devices_->Unpair(kAlice).has_value()},
      {"MayAccess", devices_->MayAccess(FolderId("a"), kAlice).has_value()},
      {"LinkedFolder", devices_->LinkedFolder("a", kAlice).has_value()},
      {"SharedWith", devices_->SharedWith(kAlice).has_value()},
      {"FoldersWith", devices_->FoldersWith(kAlice).has_value()},
      {"LinkMutualShare", devices_->LinkMutualShare({"a", kAlice, "", "", 0, 0, 0}).has_value()},
      {"Name", devices_->Name(kAlice).has_value()},
      {"FolderSummary", devices_->FolderSummary(FolderId("a")).has_value()},
      {"DropStalePendingShares", devices_->DropStalePendingShares(kAlice, {}, 1).has_value()},
      {"List", folders_->List().has_value()},
      {"Get", folders_->Get(FolderId("a")).has_value()},
      {"Record", history.Record({}).has_value()},
      {"Devices List", devices_->List().has_value()},
      {"Latest", history.Latest(5).has_value()},
      {"LastSuccess", history.LastSuccess(FolderId("a")).has_value()},
  };
  for (const auto& [name, ok] : results) EXPECT_FALSE(ok) << name;
}

}  // namespace
}  // namespace state
