// What a peer's message may claim at the edges of the protocol: an index
// that does not parse or would cost too much, deletions of what this node
// never indexed, and times from the future.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/time.h"
#include "crypto/crypto.h"
#include "fixture.h"
#include "state/file_index.h"
#include "testing/process.h"

namespace p2p {
namespace {

namespace fs = std::filesystem;
using testing_support::Deadline;
using testing_support::SharedFolderFixture;
using ::testing_support::WaitUntil;
using ::testing_support::ReadFile;
using ::testing_support::SetMtime;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000a1";
constexpr int64_t kOld = 1'000'000'000;
// Far enough ahead that no clock skew explains it.
const int64_t kFuture = core::ToUnixSeconds(core::Clock::now()) + 10 * 365 * 86400;
constexpr size_t kSmallIndexBudget = size_t{4} << 20;

int64_t NowUnix() { return core::ToUnixSeconds(core::Clock::now()); }

class PeerInputTest : public SharedFolderFixture {
 protected:
  PeerInputTest() : SharedFolderFixture(kFolder) {}
  void Configure(Server::Options& o) override { o.max_index_cost_bytes = kSmallIndexBudget; }

  // One index exchange as a client that sends `req` as it is.
  grpc::Status Exchange(const IndexUpdateRequest& req, std::vector<IndexUpdateRequest>* answers) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto stream = stub_->ExchangeIndex(&ctx);
    stream->Write(req);
    stream->WritesDone();
    IndexUpdateRequest msg;
    while (stream->Read(&msg)) answers->push_back(msg);
    return stream->Finish();
  }

  static void AddEntry(IndexUpdateRequest& req, const std::string& rel, int64_t modified) {
    FileMetadata* f = req.add_files();
    f->set_relative_path(rel);
    f->mutable_modified()->set_seconds(modified);
    f->set_version_hash(crypto::Sha256Hex(rel));
  }

  size_t IndexesHandedOn() {
    std::lock_guard lock(events_mu_);
    return indexes_.size();
  }

  bool WaitForIndexes(size_t n) {
    return WaitUntil([&] { return IndexesHandedOn() >= n; }, std::chrono::seconds(20));
  }
};

// An index this node cannot read is an error, never an empty index and
// never handed on: the caller must not take our answer for a finished
// exchange, and no passive sync may plan against a part of it.
TEST_F(PeerInputTest, AnIndexThatCannotBeReadIsRefused) {
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "ours.txt", 1, kOld, crypto::Sha256Hex("o"), false, 0));
  struct Case {
    const char* name;
    int entries;
    std::string bad_name;  // empty: all names valid
    grpc::StatusCode code;
    const char* says;
  };
  const Case cases[] = {
      {"a name that is not UTF-8", 3, std::string("caf\xe9\xff.txt"),
       grpc::StatusCode::INVALID_ARGUMENT, "malformed index: message does not parse"},
      {"an entry too long to be a path", 1, std::string(kMaxPathBytes + 1, 'p'),
       grpc::StatusCode::INVALID_ARGUMENT, "malformed index: a path of 4097 bytes"},
      // Empty entries: two bytes each on the wire, hundreds once parsed.
      {"more entries than the budget", 200000, "", grpc::StatusCode::RESOURCE_EXHAUSTED,
       "index too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexUpdateRequest req;
    req.set_folder_id(kFolder);
    if (c.bad_name.empty()) {
      for (int i = 0; i < c.entries; ++i) req.add_files();
    } else {
      for (int i = 0; i < c.entries; ++i) AddEntry(req, fmt::format("ok-{}.txt", i), kOld);
      AddEntry(req, c.bad_name, kOld);
    }
    std::vector<IndexUpdateRequest> answers;
    const grpc::Status st = Exchange(req, &answers);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_NE(st.error_message().find(c.says), std::string::npos) << st.error_message();
    EXPECT_TRUE(answers.empty());
  }
  // The same caller's next good index is served and handed on, and only it.
  IndexUpdateRequest good;
  good.set_folder_id(kFolder);
  AddEntry(good, "theirs.txt", kOld);
  std::vector<IndexUpdateRequest> answers;
  ASSERT_TRUE(Exchange(good, &answers).ok());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].files_size(), 1);
  ASSERT_TRUE(WaitForIndexes(1));
  std::lock_guard lock(events_mu_);
  ASSERT_EQ(index_files_.size(), 1u);
  ASSERT_EQ(index_files_[0].size(), 1u);
  EXPECT_EQ(index_files_[0][0].relative_path, "theirs.txt");
}

// A push whose first message does not parse (here a name that is not
// UTF-8) reads as a stream without messages: refused, never answered as a
// successful push, and nothing is written.
TEST_F(PeerInputTest, APushThatCannotBeReadIsNoPush) {
  const std::string content = "payload";
  PushBlockRequest msg;
  msg.set_folder_id(kFolder);
  msg.set_relative_path(std::string("caf\xe9\xff.txt"));
  msg.set_version_hash(crypto::Sha256Hex(content));
  msg.set_total_size(static_cast<int64_t>(content.size()));
  msg.mutable_modified()->set_seconds(kOld);
  msg.set_data(content);
  msg.set_is_final(true);
  grpc::ClientContext ctx;
  Deadline(ctx);
  PushBlockResponse resp;
  auto writer = stub_->PushBlocks(&ctx, &resp);
  writer->Write(msg);
  writer->WritesDone();
  const grpc::Status st = writer->Finish();
  EXPECT_FALSE(st.ok() && resp.success()) << st.error_message();
  EXPECT_TRUE(fs::is_empty(root_));
  auto index = db_->GetIndex(folder_.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->empty());
}

TEST_F(PeerInputTest, TimesFromTheFutureAreClampedToNowPlusTheSkew) {
  IndexUpdateRequest req;
  req.set_folder_id(kFolder);
  AddEntry(req, "future.txt", kFuture);
  AddEntry(req, "past.txt", kOld);
  req.mutable_files(1)->mutable_modified()->set_nanos(5);
  std::vector<IndexUpdateRequest> answers;
  const int64_t before = NowUnix();
  ASSERT_TRUE(Exchange(req, &answers).ok());
  ASSERT_TRUE(WaitForIndexes(1));
  {
    std::lock_guard lock(events_mu_);
    ASSERT_EQ(index_files_.size(), 1u);
    for (const core::FileMetadata& m : index_files_[0]) {
      SCOPED_TRACE(m.relative_path);
      if (m.relative_path == "past.txt") {
        EXPECT_EQ(m.modified, kOld);
        EXPECT_EQ(m.modified_nanos, 5);
      } else {
        EXPECT_GE(m.modified, before + kMaxPeerClockSkew.count());
        EXPECT_LE(m.modified, NowUnix() + kMaxPeerClockSkew.count());
        EXPECT_EQ(m.modified_nanos, 0);
      }
    }
  }

  // A deletion dated in the future is recorded as now plus the skew, so
  // an edit made here after that still wins.
  WriteFile(root_ / "doomed.txt", "x");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "doomed.txt").c_str(), &st), 0);
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "doomed.txt", 1, st.st_mtim.tv_sec,
                              crypto::Sha256Hex("x"), false, 0));
  const PushDeleteResponse resp = Delete("doomed.txt", kFuture);
  EXPECT_TRUE(resp.success()) << resp.error_message();
  auto row = state::FileIndex(*db_).Lookup(folder_.id, "doomed.txt");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->has_value());
  EXPECT_TRUE((*row)->is_deleted);
  EXPECT_LE((*row)->modified, NowUnix() + kMaxPeerClockSkew.count());
  EXPECT_FALSE(fs::exists(root_ / "doomed.txt"));
}

// A peer can only have deleted what it got from here: a file this node
// never indexed, or changed since it did, is news to the peer and stays.
TEST_F(PeerInputTest, DeletionKeepsWhatThisNodeNeverIndexedOrChangedSince) {
  struct Case {
    const char* rel;
    bool indexed;
    int64_t indexed_size;  // the row's size; the file holds 7 bytes
    bool removed;
  };
  const Case cases[] = {
      {"never-indexed.txt", false, 0, false},
      {"grew-since.txt", true, 3, false},
      {"as-indexed.txt", true, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    WriteFile(root_ / c.rel, "content");
    // As a scan would have found it: the row's time is the file's.
    SetMtime(root_ / c.rel, kOld);
    if (c.indexed) {
      ASSERT_TRUE(db_->UpdateFile(folder_.id, c.rel, c.indexed_size, kOld,
                                  crypto::Sha256Hex("old"), false, 0644));
    }
    // Dated now, after the file was written: only the index can keep it.
    const PushDeleteResponse resp = Delete(c.rel, NowUnix() + 1);
    EXPECT_TRUE(resp.success()) << resp.error_message();
    EXPECT_EQ(fs::exists(root_ / c.rel), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(ReadFile(root_ / c.rel), "content");
    }
  }
}

}  // namespace
}  // namespace p2p
