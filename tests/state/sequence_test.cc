// Sequence numbers and index ids: every writer of the index moves them as a
// peer holding an older copy needs, without knowing about them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "state/file_index.h"
#include "state/peer_index.h"
#include "state/state.h"
#include "testing/temp_dir.h"

namespace state {
namespace {

using core::FileMetadata;

class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    auto db = DB::Open(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    for (const core::FolderId& f : {folder_, other_}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                            {f.str(), "label", "/data/" + f.str()}));
    }
  }
  IndexPosition Position(const core::FolderId& f) {
    auto p = FileIndex(*db_).Position(f);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : IndexPosition{};
  }
  std::vector<std::string> ChangedSince(int64_t after) {
    auto rows = FileIndex(*db_).ChangedSince(folder_, after);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows) {
      for (const auto& m : *rows) out.push_back(m.relative_path);
    }
    return out;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<DB> db_;
  const core::FolderId folder_{"3f1c2d4e-0000-4000-8000-000000000001"};
  const core::FolderId other_{"3f1c2d4e-0000-4000-8000-000000000002"};
};

// What a peer must learn moves the sequence (and lists the row as changed
// since the point before); what it cannot see moves nothing; a row gone
// without a tombstone gives the index a new id.
TEST_F(SequenceTest, EachWriterMovesSequenceOrIdAsAPeerNeeds) {
  FileIndex index(*db_);
  ASSERT_TRUE(db_->UpdateFile(folder_, "a", 1, 100, "h1", false, 0644));
  ASSERT_TRUE(db_->UpdateFile(folder_, "b", 1, 100, "h2", false, 0644));
  ASSERT_TRUE(db_->UpdateFile(folder_, "old", 1, 100, "h3", false, 0644));
  ASSERT_TRUE(db_->MarkDeleted(folder_, "old", 100, ""));
  ASSERT_TRUE(db_->UpdateFile(folder_, "x.tmp-tessary", 1, 100, "t", false, 0644));

  enum Effect { kNothing, kChangesRow, kNewId };
  struct Case {
    const char* name;
    std::function<void()> write;
    Effect effect;
    const char* row;  // the row listed as changed, for kChangesRow
  };
  const Case cases[] = {
      {"edit", [&] { ASSERT_TRUE(db_->UpdateFile(folder_, "a", 2, 200, "h1b", false, 0644)); },
       kChangesRow, "a"},
      {"new file", [&] { ASSERT_TRUE(db_->UpdateFile(folder_, "c", 1, 100, "h4", false, 0644)); },
       kChangesRow, "c"},
      {"mode only", [&] { ASSERT_TRUE(db_->UpdateFile(folder_, "c", 1, 100, "h4", false, 0600)); },
       kChangesRow, "c"},
      {"deletion", [&] { ASSERT_TRUE(db_->MarkDeleted(folder_, "b", 300, "")); }, kChangesRow, "b"},
      {"tree deletion", [&] { ASSERT_TRUE(index.MarkTreeDeleted(folder_, "c", 300)); },
       kChangesRow, "c"},
      {"the same row again",
       [&] { ASSERT_TRUE(db_->UpdateFile(folder_, "a", 2, 200, "h1b", false, 0644)); }, kNothing,
       ""},
      {"disk stamps only",
       [&] {
         ScannedItem item{"a", 200, 2, "h1b", false, core::DiskStamp{5, 6, 7}};
         ASSERT_TRUE(index.AdoptStamps(folder_, std::span(&item, 1)));
       },
       kNothing, ""},
      {"another folder",
       [&] { ASSERT_TRUE(db_->UpdateFile(other_, "a", 1, 100, "zz", false, 0644)); }, kNothing, ""},
      {"temporary rows purged", [&] { ASSERT_TRUE(index.DeleteTempRows()); }, kNothing, ""},
      {"forgotten row", [&] { ASSERT_TRUE(index.Forget(folder_, "a")); }, kNewId, ""},
      {"expired tombstones", [&] { ASSERT_TRUE(index.DeleteExpiredTombstones(250)); }, kNewId, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexPosition before = Position(folder_);
    c.write();
    const IndexPosition after = Position(folder_);
    switch (c.effect) {
      case kNothing:
        EXPECT_EQ(after, before);
        EXPECT_TRUE(ChangedSince(before.sequence).empty());
        break;
      case kChangesRow:
        EXPECT_EQ(after.index_id, before.index_id);
        EXPECT_GT(after.sequence, before.sequence);
        EXPECT_EQ(ChangedSince(before.sequence), std::vector<std::string>{c.row});
        break;
      case kNewId:
        EXPECT_NE(after.index_id, before.index_id);
        EXPECT_FALSE(after.index_id.empty());
        break;
    }
  }
}

// The stored copy of a peer's index: a whole index replaces it, changes
// apply only on the index and point they were made against, and nothing
// older than what is held goes back in.
TEST_F(SequenceTest, APeersCopyTakesOnlyWhatFollowsWhatItHolds) {
  PeerIndex copy(*db_, core::PeerId("peer"), folder_);
  auto file = [](const std::string& path, const std::string& hash) {
    FileMetadata m;
    m.relative_path = path;
    m.modified = 100;
    m.size = 1;
    m.version_hash = hash;
    return m;
  };
  auto paths = [&] {
    std::map<std::string, std::string> out;
    auto all = copy.All();
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& [p, m] : *all) out[p] = m.version_hash;
    }
    return out;
  };
  ASSERT_EQ(copy.Store({"i1", 5}, 0, std::vector{file("a", "1"), file("b", "1")}, 100),
            Stored::kApplied);
  struct Case {
    const char* name;
    IndexPosition sent;
    int64_t base;
    std::vector<FileMetadata> files;
    Stored want;
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {"changes on what is held", {"i1", 7}, 5, {file("b", "2")}, Stored::kApplied,
       {{"a", "1"}, {"b", "2"}}},
      {"an older point again", {"i1", 6}, 5, {file("b", "old")}, Stored::kAlreadyHeld,
       {{"a", "1"}, {"b", "2"}}},
      {"changes past a gap", {"i1", 9}, 8, {file("c", "1")}, Stored::kMissingBase,
       {{"a", "1"}, {"b", "2"}}},
      {"changes on another index", {"i2", 9}, 3, {file("c", "1")}, Stored::kMissingBase,
       {{"a", "1"}, {"b", "2"}}},
      {"another index whole", {"i2", 3}, 0, {file("z", "1")}, Stored::kApplied, {{"z", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = copy.Store(c.sent, c.base, c.files, 100);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, c.want);
    EXPECT_EQ(paths(), c.after);
  }
  auto progress = copy.Progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->held, (IndexPosition{"i2", 3}));
  // Replaced whole by the last batch; the rows of that batch are the ones
  // received since the batch before it.
  EXPECT_EQ(progress->replaced_at, progress->received);
  auto since = copy.ReceivedSince(progress->received - 1);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0].relative_path, "z");
}

}  // namespace
}  // namespace state
