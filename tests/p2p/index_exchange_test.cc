// The server's side of the sequence-numbered index exchange, spoken by a
// client of the test's over real TLS on loopback: what is stored, what is
// answered, and when the caller is told to send everything again.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "testing/process.h"
#include "p2p/index_delta.h"
#include "p2p/server.h"
#include "state/file_index.h"
#include "state/peer_index.h"

namespace p2p::testing_support {
namespace {

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000a1";
using Entries = std::map<std::string, core::FileMetadata>;

core::FileMetadata File(const std::string& path, int64_t modified, const std::string& hash) {
  core::FileMetadata m;
  m.relative_path = path;
  m.modified = modified;
  m.size = 10;
  m.version_hash = hash;
  m.file_mode = 0644;
  return m;
}

// The deletion of a row File() made: a tombstone keeps size and mode.
core::FileMetadata Tombstone(const std::string& path, int64_t at) {
  core::FileMetadata m = File(path, at, std::string(core::kDeletedHash));
  m.is_deleted = true;
  return m;
}

struct Sent {
  state::IndexPosition mine;        // the caller's index and its sequence
  int64_t base = 0;                 // 0: `files` is the whole index
  state::IndexPosition holds;       // what the caller holds of ours
  std::vector<core::FileMetadata> files;
};

class IndexExchangeTest : public SharedFolderFixture {
 protected:
  IndexExchangeTest() : SharedFolderFixture(kFolder) {}

  void Configure(Server::Options& o) override {
    o.on_index_stored = [this](const core::PeerId& peer, const core::FolderId& folder) {
      EXPECT_EQ(peer, alice_.id);
      EXPECT_EQ(folder.str(), kFolder);
      ++stored_;
    };
    o.max_index_cost_bytes = max_cost_;
  }

  IndexUpdateRequest Exchange(const Sent& s, grpc::Status* status = nullptr) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto stream = stub_->ExchangeIndex(&ctx);
    IndexUpdateRequest req;
    req.set_folder_id(kFolder);
    req.set_index_id(s.mine.index_id);
    req.set_sequence(s.mine.sequence);
    req.set_base_sequence(s.base);
    req.set_peer_index_id(s.holds.index_id);
    req.set_peer_sequence(s.holds.sequence);
    for (const auto& f : s.files) ToWire(f, req.add_files());
    EXPECT_TRUE(stream->Write(req));
    stream->WritesDone();
    IndexUpdateRequest answer;
    int messages = 0;
    IndexUpdateRequest msg;
    while (stream->Read(&msg)) {
      ++messages;
      answer = msg;
    }
    grpc::Status st = stream->Finish();
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(messages, 1);
    }
    return answer;
  }

  static Entries Files(const IndexUpdateRequest& m) {
    Entries out;
    for (const auto& f : m.files()) out[f.relative_path()] = FromWire(f);
    return out;
  }
  static state::IndexPosition Position(const IndexUpdateRequest& m) {
    return {m.index_id(), m.sequence()};
  }
  Entries StoredCopy() {
    auto all = state::PeerIndex(*db_, alice_.id, folder_.id).All();
    EXPECT_TRUE(all) << all.error().message;
    return all ? *all : Entries{};
  }
  void Index(const core::FileMetadata& m) {
    if (m.is_deleted) {
      ASSERT_TRUE(db_->MarkDeleted(folder_.id, m.relative_path, m.modified, m.version_hash));
    } else {
      ASSERT_TRUE(state::FileIndex(*db_).Upsert(folder_.id, m));
    }
  }

  // Waits until on_index_stored has been called `n` times.
  bool Stored(int n) {
    return ::testing_support::WaitUntil([&] { return stored_ >= n; }, std::chrono::seconds(10));
  }

  std::atomic<int> stored_{0};
  size_t max_cost_ = kDefaultMaxIndexCostBytes;
};

// Whatever changes here after the point the caller holds travels alone,
// each kind of change as the entry the caller must see; a round with no
// change carries nothing and stores nothing.
TEST_F(IndexExchangeTest, EachSideSendsOnlyWhatChangedSinceWhatTheOtherHolds) {
  Index(File("a", 100, "h-a"));
  Index(File("b", 100, "h-b"));
  const Entries theirs = {{"x", File("x", 100, "h-x")}, {"y", File("y", 100, "h-y")}};
  Sent first{{"alice-1", 2}, 0, {}, {theirs.at("x"), theirs.at("y")}};
  IndexUpdateRequest answer = Exchange(first);
  EXPECT_EQ(answer.base_sequence(), 0);
  EXPECT_EQ(Files(answer), (Entries{{"a", File("a", 100, "h-a")}, {"b", File("b", 100, "h-b")}}));
  EXPECT_EQ(answer.peer_index_id(), "alice-1");
  EXPECT_EQ(answer.peer_sequence(), 2);
  EXPECT_EQ(StoredCopy(), theirs);
  ASSERT_TRUE(Stored(1));
  state::IndexPosition held = Position(answer);

  struct Case {
    const char* name;
    std::vector<core::FileMetadata> change;  // applied here, in order
  };
  const Case cases[] = {
      {"new", {File("c", 200, "h-c")}},
      {"edit", {File("a", 300, "h-a2")}},
      {"delete", {Tombstone("b", 400)}},
      {"rename", {Tombstone("a", 500), File("a-renamed", 500, "h-a2")}},
  };
  int64_t their_seq = 2;
  int stored = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries want;
    for (const auto& m : c.change) {
      Index(m);
      want[m.relative_path] = m;
    }
    // The caller's side changes too: one entry per round.
    const core::FileMetadata mine = File("x", 100 + their_seq, "h-x" + std::to_string(their_seq));
    answer = Exchange({{"alice-1", their_seq + 1}, their_seq, held, {mine}});
    ++their_seq;
    EXPECT_EQ(answer.base_sequence(), held.sequence);
    EXPECT_EQ(Files(answer), want);
    EXPECT_EQ(answer.index_id(), held.index_id);
    EXPECT_EQ(answer.peer_sequence(), their_seq);
    EXPECT_EQ(StoredCopy().at("x"), mine);
    EXPECT_EQ(StoredCopy().size(), 2u);
    held = Position(answer);
    ASSERT_TRUE(Stored(++stored));
  }

  answer = Exchange({{"alice-1", their_seq}, their_seq, held, {}});
  EXPECT_EQ(answer.files_size(), 0);
  EXPECT_EQ(Position(answer), held);
  EXPECT_FALSE(answer.send_whole());
  // The same index at the same point: nothing to plan. A change after it
  // is the next thing handed on.
  answer = Exchange({{"alice-1", their_seq}, their_seq, held, {}});
  answer = Exchange({{"alice-1", their_seq + 1}, their_seq, held, {File("w", 1, "h-w")}});
  ASSERT_TRUE(Stored(stored + 1));
  EXPECT_EQ(stored_, stored + 1);
}

// An answer that never arrived leaves each side holding an older point of
// the other's index; the next exchange from that point loses nothing.
TEST_F(IndexExchangeTest, AnAnswerThatWasLostIsCoveredByTheNextExchange) {
  Index(File("a", 100, "h-a"));
  IndexUpdateRequest answer = Exchange({{"alice-1", 1}, 0, {}, {File("x", 100, "h-x")}});
  const state::IndexPosition held = Position(answer);

  Index(File("b", 200, "h-b"));
  // Lost: the caller stores neither our change nor the fact that we hold
  // its sequence 2.
  (void)Exchange({{"alice-1", 2}, 1, held, {File("y", 200, "h-y")}});
  Index(File("c", 300, "h-c"));
  answer = Exchange({{"alice-1", 3}, 1, held, {File("y", 200, "h-y"), File("z", 300, "h-z")}});
  EXPECT_EQ(answer.base_sequence(), held.sequence);
  EXPECT_EQ(Files(answer), (Entries{{"b", File("b", 200, "h-b")}, {"c", File("c", 300, "h-c")}}));
  EXPECT_EQ(StoredCopy(), (Entries{{"x", File("x", 100, "h-x")},
                                   {"y", File("y", 200, "h-y")},
                                   {"z", File("z", 300, "h-z")}}));
  EXPECT_EQ(answer.peer_sequence(), 3);
}

// Changes on an index we do not hold at their base are not applied and
// not planned: the caller is told to send everything, and what it then
// sends replaces the copy.
TEST_F(IndexExchangeTest, ChangesOnAnIndexNotHeldAreRefusedUntilTheWholeIndexComes) {
  Index(File("a", 100, "h-a"));
  (void)Exchange({{"alice-1", 5}, 0, {}, {File("x", 100, "h-x"), File("gone", 100, "h-g")}});
  ASSERT_TRUE(Stored(1));
  const Entries before = StoredCopy();

  struct Case {
    const char* name;
    Sent sent;
  };
  const Case cases[] = {
      // The caller's database was replaced: a new index id.
      {"another index", {{"alice-2", 9}, 8, {}, {File("x", 900, "h-x9")}}},
      // Changes after a point we never reached.
      {"base beyond what we hold", {{"alice-1", 9}, 7, {}, {File("x", 900, "h-x9")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexUpdateRequest answer = Exchange(c.sent);
    EXPECT_TRUE(answer.send_whole());
    EXPECT_EQ(StoredCopy(), before);
    // Our own index still comes, whole: the caller claimed nothing.
    EXPECT_EQ(answer.base_sequence(), 0);
    EXPECT_EQ(Files(answer).size(), 1u);
  }

  const IndexUpdateRequest answer = Exchange({{"alice-2", 9}, 0, {}, {File("x", 900, "h-x9")}});
  EXPECT_FALSE(answer.send_whole());
  EXPECT_EQ(StoredCopy(), (Entries{{"x", File("x", 900, "h-x9")}}));
  EXPECT_EQ(answer.peer_index_id(), "alice-2");
  ASSERT_TRUE(Stored(2));
  EXPECT_EQ(stored_, 2);
}

// A claim that is not a point of our current index gets the whole index:
// rows that vanished without a tombstone give the index a new id.
TEST_F(IndexExchangeTest, AClaimOfAnotherPointOfOurIndexGetsTheWholeIndex) {
  Index(File("a", 100, "h-a"));
  Index(File("b", 100, "h-b"));
  const IndexUpdateRequest first = Exchange({{"alice-1", 1}, 0, {}, {}});
  const state::IndexPosition held = Position(first);
  ASSERT_TRUE(state::FileIndex(*db_).Forget(folder_.id, "b"));

  struct Case {
    const char* name;
    state::IndexPosition claim;
  };
  const Case cases[] = {
      {"the index before a row was forgotten", held},
      {"a point past ours", {held.index_id, held.sequence + 100}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexUpdateRequest answer = Exchange({{"alice-1", 1}, 1, c.claim, {}});
    EXPECT_EQ(answer.base_sequence(), 0);
    EXPECT_NE(answer.index_id(), held.index_id);
    EXPECT_EQ(Files(answer), (Entries{{"a", File("a", 100, "h-a")}}));
  }
}

// A caller that speaks only the base protocol gets the whole index as it
// always did, with none of the new fields, and nothing is stored for it.
TEST_F(IndexExchangeTest, ABaseOnlyCallerGetsTheWholeIndexEveryTime) {
  Index(File("a", 100, "h-a"));
  Index(File("b", 100, "h-b"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto stream = stub_->ExchangeIndex(&ctx);
    IndexUpdateRequest req;
    req.set_folder_id(kFolder);
    ToWire(File("x", 100, "h-x"), req.add_files());
    ASSERT_TRUE(stream->Write(req));
    stream->WritesDone();
    IndexUpdateRequest answer;
    ASSERT_TRUE(stream->Read(&answer));
    ASSERT_TRUE(stream->Finish().ok());
    auto all = db_->GetIndex(folder_.id);
    ASSERT_TRUE(all);
    // Later rounds still carry every entry, changed or not.
    EXPECT_EQ(Files(answer), *all);
    EXPECT_EQ(all->size(), 2u + round);
    EXPECT_FALSE(IsSequenced(answer));
    EXPECT_EQ(answer.base_sequence(), 0);
    Index(File("c", 200, "h-c"));
  }
  EXPECT_TRUE(StoredCopy().empty());
  EXPECT_EQ(stored_, 0);
}

TEST_F(IndexExchangeTest, MalformedSequencesAndOversizedCopiesAreRefused) {
  (void)Exchange({{"alice-1", 1}, 0, {}, {File("x", 100, "h-x")}});
  const Entries before = StoredCopy();
  struct Case {
    const char* name;
    Sent sent;
    grpc::StatusCode code;
  };
  std::vector<core::FileMetadata> many;
  for (int i = 0; i < 40; ++i) many.push_back(File("m" + std::to_string(i), 100, "h"));
  const Case cases[] = {
      {"negative sequence", {{"alice-1", -1}, 0, {}, {}}, grpc::StatusCode::INVALID_ARGUMENT},
      {"base after the sequence", {{"alice-1", 2}, 3, {}, {}}, grpc::StatusCode::INVALID_ARGUMENT},
      {"negative claim", {{"alice-1", 2}, 1, {"x", -5}, {}}, grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st;
    (void)Exchange(c.sent, &st);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(StoredCopy(), before);
  }
}

// Changes arriving a few at a time may not build a copy larger than one
// whole index may be.
class SmallIndexBudgetTest : public IndexExchangeTest {
 protected:
  SmallIndexBudgetTest() { max_cost_ = 20 * kIndexEntryCostBytes; }
};

TEST_F(SmallIndexBudgetTest, ChangesThatWouldGrowTheCopyPastTheBudgetAreRefused) {
  std::vector<core::FileMetadata> batch;
  for (int i = 0; i < 12; ++i) batch.push_back(File("a" + std::to_string(i), 100, "h"));
  (void)Exchange({{"alice-1", 1}, 0, {}, batch});
  ASSERT_EQ(StoredCopy().size(), 12u);
  for (auto& f : batch) f.relative_path = "b" + f.relative_path;
  grpc::Status st;
  (void)Exchange({{"alice-1", 2}, 1, {}, batch}, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(StoredCopy().size(), 12u);
}

}  // namespace
}  // namespace p2p::testing_support
