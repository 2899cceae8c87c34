// The dashboard's folder list over a real database.
#include "state/folder_overview.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "state/folders.h"
#include "testing/temp_dir.h"

namespace state {
namespace {

using core::FolderId;
using core::PeerId;

// Checks FoldersWithLinks against rows that the helpers here write into a database file opened
// afresh for each test. Results are compared by position, so the order by folder ID is tested
// along with the contents. No test pairs a device: links name their peers by plain string. The
// database is declared after the directory and so is destroyed before the place that holds its
// file.
class FolderOverview : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    auto db = DB::Open(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }
  void AddFolder(const std::string& id) {
    core::Folder f;
    f.id = FolderId(id);
    f.label = "label-" + id;
    f.local_path = "/data/" + id;
    ASSERT_TRUE(Folders(*db_).Put(f));
  }
  void Link(const std::string& local, const std::string& remote, const std::string& peer) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id) VALUES (?, ?, ?)",
        {local, remote, peer}));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(FolderOverview, NoFoldersGivesAnEmptyList) {
  auto got = FoldersWithLinks(*db_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
}

TEST_F(FolderOverview, EachFolderOnceWithItsLinkedPeersAndLiveFiles) {
  // Put as f2, f1, f3, so the result has to be sorted and not just in order of insertion.
  AddFolder("f2");
  AddFolder("f1");
  AddFolder("f3");
  // f1: two links and three files, one of them deleted; f2 none; f3 one link, no files.
  Link("f1", "r1", "peer-b");
  Link("f1", "r2", "peer-a");
  Link("f3", "r3", "peer-c");
  // Two live files of 100 and 23 meet two links: a plain join of both tables would yield 4 files
  // and 246.
  ASSERT_TRUE(db_->UpdateFile(FolderId("f1"), "a.txt", 100, 1, "h1", false, 0644));
  ASSERT_TRUE(db_->UpdateFile(FolderId("f1"), "b.txt", 23, 1, "h2", false, 0644));
  ASSERT_TRUE(db_->UpdateFile(FolderId("f1"), "gone.txt", 1000, 1, "h3", false, 0644));
  ASSERT_TRUE(db_->MarkDeleted(FolderId("f1"), "gone.txt", 2, ""));
  ASSERT_TRUE(db_->UpdateFile(FolderId("f2"), "c.txt", 7, 1, "h4", false, 0644));

  auto got = FoldersWithLinks(*db_);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  const core::Folder& f1 = (*got)[0];
  EXPECT_EQ(f1.id.str(), "f1");
  EXPECT_EQ(f1.label, "label-f1");
  EXPECT_EQ(f1.local_path, "/data/f1");
  EXPECT_EQ(f1.file_count, 2);
  EXPECT_EQ(f1.total_size, 123);  // the tombstone's size is not counted, nor counted twice per link
  EXPECT_EQ(f1.shared_with, (std::set<PeerId>{PeerId("peer-a"), PeerId("peer-b")}));
  EXPECT_EQ((*got)[1].id.str(), "f2");
  EXPECT_EQ((*got)[1].file_count, 1);
  EXPECT_EQ((*got)[1].total_size, 7);
  EXPECT_TRUE((*got)[1].shared_with.empty());
  // A folder with a link but no file rows must still appear, with a count of 0.
  EXPECT_EQ((*got)[2].id.str(), "f3");
  EXPECT_EQ((*got)[2].file_count, 0);
  EXPECT_EQ((*got)[2].shared_with, (std::set<PeerId>{PeerId("peer-c")}));
}

TEST_F(FolderOverview, ClosedDatabaseIsAnError) {
  // The DB object outlives Close, so the call gets an error and not an empty list.
  db_->Close();
  EXPECT_FALSE(FoldersWithLinks(*db_).has_value());
}

}  // namespace
}  // namespace state
