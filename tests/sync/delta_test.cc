// Changed-block transfers from this node's side, over real gRPC and TLS on
// loopback: pushes that send only what the peer's version lacks and fall
// back to the whole file, summary-first block lists for downloads, and
// peers that speak only the base protocol or lie about their lists.
#include "sync/delta.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/fd.h"
#include "crypto/crypto.h"
#include "fixture.h"
#include "scripted_peer.h"
#include "sync/transfer.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing_support::Pattern;
using ::testing_support::ReadFile;
using ::testing_support::SetMtime;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000d2";
// Both sides cut files into blocks of this size from offset 0, and the last block may be shorter.
// The expected byte counts below are multiples of it plus that remainder.
constexpr int64_t kBlock = 65536;
// The peer's version carries the older time and this side's the later one, 100 seconds apart, so a
// push replaces older with newer.
constexpr int64_t kOld = 1'700'000'000;
constexpr int64_t kNew = 1'700'000'100;

std::string Sha(std::string_view s) { return crypto::Sha256Hex(s); }

core::FileMetadata Entry(const std::string& rel, const std::string& content, int64_t modified) {
  // Positional initialisers: path, modified time, size, hash, then flags and mode. Size and hash
  // are computed from `content`, so an entry describes exactly those bytes unless a test alters it
  // afterwards.
  return core::FileMetadata{
      rel, modified, static_cast<int64_t>(content.size()), Sha(content), false, false, 0644, 0, {}};
}

// The fixture's real server is the peer (it holds `remote_`); this side
// pushes from its own folder, to a peer known to speak the extensions.
class DeltaPushTest : public p2p::testing_support::ServerFixture {
 protected:
  // The base set-up runs first because the folder, the temporary directory, the client and the
  // node id used here come from it. The peer's folder is shared with alice, and this side connects
  // as alice.
  void SetUp() override {
    ServerFixture::SetUp();
    remote_ = AddFolder(kFolder, "Remote", {alice_.id});
    auto db = state::DB::Open(tmp_ / "local.db");
    ASSERT_TRUE(db.has_value());
    local_db_ = std::move(*db);
    local_stats_ = std::make_unique<tracking::StatsTracker>(local_db_.get());
    // Same folder id as the peer's, but another directory and another database, so the two sides
    // share no file or index row.
    folder_ = MakeSyncFolder(kFolder, tmp_ / "Local");
    fs::create_directories(folder_.local.local_path);
    stub_ = Client(alice_);
    // Declares the peer able to take changed-block pushes. Without it the transfer sends whole
    // files, as the base-only push test shows, and the byte counts expected here would not hold.
    features_.extensions = true;
    // The link holds plain pointers into this fixture, so what they point to has to outlive
    // `transfer_`. The manager is built last, once the link is filled in.
    link_.client = stub_.get();
    link_.db = local_db_.get();
    link_.stats = local_stats_.get();
    link_.path_locks = &local_locks_;
    link_.peer_id = node_.id;
    link_.peer_name = "node";
    link_.features = &features_;
    transfer_ = std::make_unique<TransferManager>(link_);
  }

  fs::path Theirs(const std::string& rel) { return fs::path(remote_.local_path) / rel; }
  fs::path Ours(const std::string& rel) { return fs::path(folder_.local.local_path) / rel; }
  // The peer's file, indexed there as its scanner would: its entry as this
  // side's plan knows it.
  core::FileMetadata PutTheirs(const std::string& rel, const std::string& content) {
    WriteFile(Theirs(rel), content);
    SetMtime(Theirs(rel), kOld);
    // The row carries the same time, size and hash as the file on disk. A file whose time and
    // content differ from its row counts as an edit not yet indexed, and the peer then refuses to
    // replace it.
    EXPECT_TRUE(db_->UpdateFile(remote_.id, rel, static_cast<int64_t>(content.size()), kOld,
                                Sha(content), false, 0644));
    return Entry(rel, content, kOld);
  }
  core::FileMetadata PutOurs(const std::string& rel, const std::string& content) {
    WriteFile(Ours(rel), content);
    // This side's file gets no index row: the entry handed to PushFile describes it.
    return Entry(rel, content, kNew);
  }
  // Block bytes the peer's server has counted as received. The counter runs on through a test, so
  // callers take the value before a push and compare the difference.
  int64_t Received() { return stats_->GetStats().total_download; }

  core::Folder remote_;
  // Members are destroyed in reverse order: the manager goes before the link, and the tracker
  // before the database it points to. Keep that order when adding members.
  std::unique_ptr<state::DB> local_db_;
  std::unique_ptr<tracking::StatsTracker> local_stats_;
  tracking::PathLocks local_locks_;
  SyncFolder folder_;
  std::unique_ptr<p2p::Tessary::Stub> stub_;
  PeerFeatures features_;
  PeerLink link_;
  std::unique_ptr<TransferManager> transfer_;
};

// Blocks are compared at equal positions, and both the wire count and the stored result must be
// exact. The base is 5 whole blocks and one of 100 bytes, 327,780 bytes in all.
TEST_F(DeltaPushTest, OnlyChangedBlocksAreSentAndTheResultIsExact) {
  const std::string base = Pattern(5 * kBlock + 100, 1);
  // Changes one byte of a copy, so exactly one block differs. XOR with a non-zero value guarantees
  // a different byte whatever the pattern holds there.
  auto flip = [&](size_t at) {
    std::string s = base;
    s[at] ^= 0x11;
    return s;
  };
  struct Case {
    const char* name;
    std::string pushed;
    int64_t sent;  // bytes that must cross the wire
  };
  // In "longer", block 5 grows from 100 bytes to 65,536 and block 6 holds the last 4,564, together
  // 70,100. In "shorter", block 3 shrinks to 10 bytes and is sent again. In the reordered case the
  // same data sits at other offsets, so nothing matches by position and the full 327,780 bytes are
  // sent.
  const Case cases[] = {
      {"changed first block", flip(3), kBlock},
      {"changed last partial block", flip(base.size() - 1), 100},
      {"two blocks apart", flip(kBlock + 1).replace(4 * kBlock, 1, "!"), 2 * kBlock},
      // The old last block grows to a whole one; the rest is new.
      {"longer", base + Pattern(70000, 2), 70100},
      {"shorter", base.substr(0, 3 * kBlock + 10), 10},
      {"shorter by whole blocks", base.substr(0, 2 * kBlock), 0},
      {"empty", "", 0},
      {"unchanged blocks only reordered", base.substr(kBlock) + base.substr(0, kBlock),
       static_cast<int64_t>(base.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the base version back on the peer, file and index row alike, so a case does not depend
    // on what the one before it pushed.
    const auto theirs = PutTheirs("f.bin", base);
    const auto ours = PutOurs("f.bin", c.pushed);
    const int64_t before = Received();
    auto r = transfer_->PushFile(ours, folder_, theirs);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(ReadFile(Theirs("f.bin")), c.pushed);
    EXPECT_EQ(Received() - before, c.sent);
    // The peer's index must name the new version as well; a correct file with the old row would
    // look like an edit that was not indexed.
    EXPECT_EQ(db_->GetIndex(remote_.id)->at("f.bin").version_hash, Sha(c.pushed));
  }
}

// The peer's version is not the one this side's plan saw: it says so and
// keeps its file, and the whole file is pushed instead, which replaces the
// peer's file unless that is an edit the peer has not indexed yet.
TEST_F(DeltaPushTest, APeerWithoutTheNamedVersionGetsTheWholeFile) {
  const std::string base = Pattern(4 * kBlock, 3);
  // One byte differs in block 2, so a changed-block push would need 65,536 bytes and a whole-file
  // push 262,144. That gap is how the test tells them apart.
  std::string pushed = base;
  pushed[2 * kBlock] ^= 1;
  // Same length as the base, so the file size alone cannot reveal the edit.
  const std::string edit = Pattern(4 * kBlock, 5);
  struct Case {
    const char* name;
    // Runs between building the plan's entry and the push. It changes either the peer's state
    // behind the plan's back or the entry itself, so that the two no longer agree.
    std::function<void(core::FileMetadata&)> stale;
    bool edited;  // the peer's unindexed edit must survive
  };
  const Case cases[] = {
      {"it holds another version",
       [&](core::FileMetadata&) { PutTheirs("g.bin", Pattern(4 * kBlock, 4)); }, false},
      {"it deleted the file since",
       [&](core::FileMetadata&) {
         fs::remove(Theirs("g.bin"));
         // A failed ASSERT leaves just this lambda, not the test; the loop would go on to the
         // push.
         ASSERT_TRUE(db_->MarkDeleted(remote_.id, "g.bin", kOld, Sha(base)));
       },
       false},
      {"the plan named a version it never had",
       [&](core::FileMetadata& t) { t.version_hash = Sha("never"); }, false},
      {"its file changed since it was indexed",
       [&](core::FileMetadata&) {
         WriteFile(Theirs("g.bin"), edit);
         // One second past the indexed time, and the row is left alone. Disk and index now
         // disagree, which makes the whole-file push fail too, instead of overwriting the edit.
         SetMtime(Theirs("g.bin"), kOld + 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto theirs = PutTheirs("g.bin", base);
    c.stale(theirs);
    const auto ours = PutOurs("g.bin", pushed);
    const int64_t before = Received();
    auto r = transfer_->PushFile(ours, folder_, theirs);
    if (c.edited) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message, HasSubstr("target changed since the plan"));
      EXPECT_EQ(ReadFile(Theirs("g.bin")), edit);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(ReadFile(Theirs("g.bin")), pushed);
    // A lower bound, so bytes sent by a refused first attempt do not matter. Changed blocks alone
    // would come to 65,536 and fail it.
    EXPECT_GE(Received() - before, static_cast<int64_t>(pushed.size()));
  }
}

// The blocks of `content` as a peer describes them.
std::vector<tracking::BlockSignature> BlocksOf(const std::string& content) {
  std::vector<tracking::BlockSignature> out;
  // Empty content gives no blocks. A length of 3 * kBlock + 10 gives four, at 0, 65536, 131072 and
  // 196608, the last one 10 bytes long.
  for (size_t at = 0; at < content.size(); at += kBlock) {
    // substr stops at the end of the content, which is what makes the last block short. The span
    // below points into this copy, so it must live until both hashes are taken.
    const std::string block = content.substr(at, kBlock);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    crypto::Sha256 sha;
    sha.Update(bytes);
    out.push_back({.index = static_cast<int64_t>(at / kBlock),
                   .offset = static_cast<int64_t>(at),
                   .size = static_cast<int32_t>(block.size()),
                   .weak_hash = tracking::Adler32(bytes),
                   .strong_hash = sha.Finish()});
  }
  return out;
}

// The index in `b` is not copied into the message; a block's place is given by its offset. The
// hash goes over as raw bytes, not hex.
void Add(const tracking::BlockSignature& b, p2p::BlockListResponse* resp) {
  p2p::BlockInfo* info = resp->add_blocks();
  info->set_offset(b.offset);
  info->set_size(b.size);
  info->set_weak_hash(b.weak_hash);
  info->set_strong_hash(b.strong_hash.data(), b.strong_hash.size());
}

// A peer that speaks only the base protocol: a block list is always whole,
// and a push is a file of exactly the bytes sent, kept only when it hashes
// to the announced version.
class BaseOnlyPeer final : public p2p::Tessary::Service {
 public:
  explicit BaseOnlyPeer(std::string content) : content_(std::move(content)) {}

  grpc::Status GetBlockList(grpc::ServerContext*, const p2p::BlockListRequest*,
                            p2p::BlockListResponse* resp) override {
    // gRPC runs the handlers on its own threads while the test reads the counters and content, so
    // shared state is touched under this lock.
    std::lock_guard lock(mu_);
    ++lists_;
    // The request is ignored, so a call for a summary gets the full list too, with the group
    // fields left at their defaults.
    for (const auto& b : BlocksOf(content_)) Add(b, resp);
    return grpc::Status::OK;
  }
  grpc::Status RequestBlocks(grpc::ServerContext*, const p2p::BlockRequest* req,
                             grpc::ServerWriter<p2p::BlockResponse>* writer) override {
    std::lock_guard lock(mu_);
    for (int32_t i : req->block_indices()) {
      p2p::BlockResponse r;
      r.set_success(true);
      r.set_index(i);
      // The last block comes out short because substr clamps. An index whose start lies beyond the
      // content would make substr throw, so requested indices must lie within the file.
      r.set_data(content_.substr(static_cast<size_t>(i) * kBlock, kBlock));
      served_ += static_cast<int64_t>(r.data().size());
      if (!writer->Write(r)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status PushBlocks(grpc::ServerContext*, grpc::ServerReader<p2p::PushBlockRequest>* reader,
                          p2p::PushBlockResponse* resp) override {
    p2p::PushBlockRequest m;
    std::string file;
    std::string hash;
    while (reader->Read(&m)) {
      // The first message fixes the version hash and the size of the whole file; an empty `hash`
      // marks that it has not arrived yet.
      if (hash.empty()) {
        hash = m.version_hash();
        // Starts as zeros, not as the stored content. Blocks the pusher leaves out therefore stay
        // zero and the final hash fails, which is how a changed-block push to this peer ends in a
        // refusal.
        file.assign(static_cast<size_t>(m.total_size()), '\0');
      }
      // Data reaching past the announced size is not written, though it is still counted as
      // received below.
      if (m.offset() + static_cast<int64_t>(m.data().size()) <= static_cast<int64_t>(file.size())) {
        file.replace(static_cast<size_t>(m.offset()), m.data().size(), m.data());
      }
      // Held just for the counter and released before the next Read, so a slow stream does not
      // block the accessors, and the lock taken after the loop does not deadlock.
      std::lock_guard lock(mu_);
      received_ += static_cast<int64_t>(m.data().size());
    }
    if (Sha(file) != hash) {
      // The refusal travels in the response with an OK status, so the pusher has to look at the
      // message body and not just the call's status. The stored content is untouched.
      resp->set_error_message("hash mismatch");
      return grpc::Status::OK;
    }
    std::lock_guard lock(mu_);
    content_ = std::move(file);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  std::string content() {
    std::lock_guard lock(mu_);
    return content_;
  }
  int64_t received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int64_t served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  int lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }

 private:
  std::mutex mu_;
  std::string content_;
  int64_t received_ = 0;
  int64_t served_ = 0;
  int lists_ = 0;
};

// Whether changed blocks are sent depends on what the link says about the peer. If that belief is
// wrong, the push must fail and leave the peer's old file, not a mixture.
TEST(BaseOnlyPeerPush, NeverEndsWithAWrongFile) {
  const std::string base = Pattern(4 * kBlock + 7, 6);
  std::string pushed = base;
  pushed[kBlock] ^= 1;
  struct Case {
    const char* name;
    bool has_features;
    bool extensions;
    // Whole file sent and stored; otherwise refused with the base kept.
    bool whole;
  };
  // With no features or with extensions off, the whole file goes. In the last case one 65,536-byte
  // block of five is sent, the others stay zero at the peer, and the hash does not match.
  const Case cases[] = {
      {"no features known", false, false, true},
      {"extensions not shown", true, false, true},
      {"extensions wrongly believed", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing_support::TempDir tmp;
    const fs::path root = tmp / "folder";
    fs::create_directories(root);
    BaseOnlyPeer service(base);
    auto peer = ScriptedPeer::Start(service, tmp.path(), {.peer_name = "old"});
    ASSERT_TRUE(peer);
    // Declared before the manager because the link keeps a pointer to it.
    PeerFeatures features;
    features.extensions = c.extensions;
    if (c.has_features) peer->link.features = &features;
    TransferManager transfer(peer->link);
    WriteFile(root / "f.bin", pushed);
    auto r = transfer.PushFile(Entry("f.bin", pushed, kNew), MakeSyncFolder(kFolder, root),
                               Entry("f.bin", base, kOld));
    if (c.whole) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(service.content(), pushed);
      EXPECT_EQ(service.received(), static_cast<int64_t>(pushed.size()));
      // The choice of a whole-file push is made without asking the peer for its block list.
      EXPECT_EQ(service.lists(), 0);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message, HasSubstr("push rejected: hash mismatch"));
      EXPECT_EQ(service.content(), base);
    }
  }
}

// ---- Summary-first block lists ----------------------------------------------

// The peer is receiving the very path (most often our version, through its
// own download): the push is owed to the next plan, and neither side hashes
// or sends the whole file meanwhile.
class BusyPeerTest : public DeltaPushTest {
 protected:
  // Gives the server a claim table the test can reach. Taking a lock in it makes the peer look as
  // if its own download were writing that path. This is separate from `local_locks_`, which serves
  // this side.
  void Configure(p2p::Server::Options& options) override { options.transfer_claims = &claims_; }
  tracking::PathLocks claims_;
};

TEST_F(BusyPeerTest, APushToAPeerReceivingThePathWaitsForTheNextPlan) {
  const std::string base = Pattern(4 * kBlock, 6);
  std::string pushed = base;
  pushed[kBlock] ^= 1;
  const auto theirs = PutTheirs("h.bin", base);
  const auto ours = PutOurs("h.bin", pushed);
  const int64_t before = Received();
  {
    // The key is the path in the peer's folder, since it is the server that looks it up. The claim
    // lasts until the end of this block.
    const auto claim = claims_.Lock(Theirs("h.bin"));
    auto r = transfer_->PushFile(ours, folder_, theirs);
    ASSERT_FALSE(r.has_value());
    // The error has to be recognisable as "busy", so a caller can tell it from a real failure and
    // leave the file for later.
    EXPECT_TRUE(IsPeerReceiving(r.error())) << r.error().message;
    // No bytes at all: this refusal must not trigger the whole-file fallback that a missing
    // version does.
    EXPECT_EQ(Received(), before);
    EXPECT_EQ(ReadFile(Theirs("h.bin")), base);
  }
  // The same call with the same entries succeeds once the claim is gone, and sends just the one
  // changed block.
  auto r = transfer_->PushFile(ours, folder_, theirs);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(Received() - before, kBlock);
  EXPECT_EQ(ReadFile(Theirs("h.bin")), pushed);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SummaryListTest : public DeltaPushTest {};

TEST_F(SummaryListTest, ADownloadFetchesOnlyTheChangedBlocksFromASmallList) {
  // 301 blocks in two groups; one byte changed in the second.
  const std::string old_content = Pattern(300 * kBlock + 5, 7);
  std::string new_content = old_content;
  // Groups hold 256 blocks, so group 0 is blocks 0 to 255 and group 1 is blocks 256 to 300. Block
  // 270 falls in the second.
  new_content[270 * kBlock + 3] ^= 1;
  WriteFile(Theirs("big.bin"), new_content);
  WriteFile(Ours("big.bin"), old_content);
  struct stat st {};
  ASSERT_EQ(::stat(Ours("big.bin").c_str(), &st), 0);
  ASSERT_TRUE(local_db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                              {kFolder, "Local", folder_.local.local_path}));
  // Size and time come from stat, so the row matches the file on disk. The download needs an
  // indexed local version to go block by block.
  ASSERT_TRUE(local_db_->UpdateFile(folder_.local.id, "big.bin", st.st_size, st.st_mtim.tv_sec,
                                    Sha(old_content), false, 0644));

  // The list names exactly the second group, and in it one changed block.
  const core::UniqueFd fd(::open(Ours("big.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  p2p::BlockListRequest req;
  req.set_folder_id(kFolder);
  req.set_relative_path("big.bin");
  auto compared = CompareBlocks(*stub_, req, static_cast<int64_t>(new_content.size()), fd.get());
  ASSERT_TRUE(compared.has_value()) << compared.error().message;
  const PeerBlockList& list = compared->theirs;
  EXPECT_TRUE(list.summarized);
  // Group 1 runs from 256 to 300, which is 45 blocks. The 256 blocks of group 0 are not listed, as
  // their group hash matched.
  EXPECT_EQ(list.response.blocks_size(), 45);
  ASSERT_EQ(compared->ours.blocks.size(), 301u);
  std::vector<int64_t> changed;
  for (int64_t i = 0; i < list.count(); ++i) {
    // Listed gives null for a block the peer left out because its group matched, so null means
    // "same as here", not "missing".
    const p2p::BlockInfo* b = list.Listed(i);
    const auto& mine = compared->ours.blocks[static_cast<size_t>(i)].strong_hash;
    if (b != nullptr && b->strong_hash() != std::string(mine.begin(), mine.end())) {
      changed.push_back(i);
    }
  }
  EXPECT_EQ(changed, std::vector<int64_t>{270});

  // Read after the comparison above, so the difference covers SyncFile alone. It comes to one
  // block, which also shows that list traffic is not part of this counter.
  const int64_t served = stats_->GetStats().total_upload;
  auto m = Entry("big.bin", new_content, kNew);
  ASSERT_TRUE(transfer_->SyncFile(m, folder_).has_value());
  EXPECT_EQ(ReadFile(Ours("big.bin")), new_content);
  EXPECT_EQ(stats_->GetStats().total_upload - served, kBlock);
}

// A peer that does not know summaries answers the first request with its full list of seven
// blocks, and the download works from that.
TEST(SummaryListFromABaseOnlyPeer, TheWholeListIsUsedAsBefore) {
  const std::string old_content = Pattern(6 * kBlock + 9, 8);
  std::string new_content = old_content;
  new_content[3 * kBlock] ^= 1;
  ::testing_support::TempDir tmp;
  const fs::path root = tmp / "folder";
  fs::create_directories(root);
  BaseOnlyPeer service(new_content);
  auto peer = ScriptedPeer::Start(service, tmp.path(), {.peer_name = "old"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->RecordFolder(kFolder, root));
  WriteFile(root / "f.bin", old_content);
  struct stat st {};
  ASSERT_EQ(::stat((root / "f.bin").c_str(), &st), 0);
  ASSERT_TRUE(peer->db->UpdateFile(core::FolderId(kFolder), "f.bin", st.st_size, st.st_mtim.tv_sec,
                                   Sha(old_content), false, 0644));
  TransferManager transfer(peer->link);
  auto r = transfer.SyncFile(Entry("f.bin", new_content, kNew), MakeSyncFolder(kFolder, root));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(ReadFile(root / "f.bin"), new_content);
  EXPECT_EQ(service.served(), kBlock);
  // One request is enough: the full answer is used as it is, without asking again in another form.
  // Block 3 is then the single block fetched.
  EXPECT_EQ(service.lists(), 1);
}

// A peer's summary-first answers are checked before anything is fetched or
// copied: each lie is refused with what was wrong, and the local file stays.
TEST(HostileSummaryList, IsRefusedAndChangesNothing) {
  // Four blocks, the last of 10 bytes, so the whole file fits in one group of 256. Block 1
  // differs, so the honest answer would list that group.
  const std::string old_content = Pattern(3 * kBlock + 10, 9);
  std::string new_content = old_content;
  new_content[kBlock + 1] ^= 1;
  const auto size = static_cast<int64_t>(new_content.size());
  const std::string shorter = Pattern(kBlock + 10, 9);
  // Edits the honest answer to the summary (first) or to the groups call.
  using Edit = std::function<void(p2p::BlockListResponse&)>;
  struct Case {
    const char* name;
    Edit summary;
    Edit groups;
    // The full text after "invalid block list: ", compared exactly. It shows which check refused
    // the answer, so a case cannot pass because of some other error.
    std::string why;
    std::string local = {};  // when not the old content
    int64_t claimed = 0;     // the size the peer's index gives, when not the new content's
  };
  const std::string shorter3 = Pattern(3 * kBlock + 5, 9);
  const Edit same = [](auto&) {};
  // The number in a "block N" message is the entry's position in the answer. With the first two
  // swapped, entry 0 at 65536 is accepted and entry 1 at 0 is refused for going backwards. A
  // repeated block is caught by the count, 5 against 4, before its offset is looked at.
  const Case cases[] = {
      {"groups of another size", [](auto& r) { r.set_group_blocks(128); }, same,
       "groups of 128 blocks, asked for 256"},
      {"another file size", [](auto& r) { r.set_file_size(5); }, same,
       fmt::format("5 bytes listed for a file of {}", size)},
      {"no block size", [](auto& r) { r.set_block_size(0); }, same, "block size 0"},
      {"a huge block size", [](auto& r) { r.set_block_size(64 << 20); }, same,
       "block size 67108864"},
      {"a group hash too many", [](auto& r) { r.add_group_hashes(std::string(32, 'x')); }, same,
       "2 group hashes for 1 groups"},
      {"a short group hash", [](auto& r) { r.set_group_hashes(0, "short"); }, same,
       "a 5-byte group hash"},
      {"a block size that changed between the calls", same,
       [](auto& r) { r.set_block_size(32768); }, "block size 32768"},
      {"more blocks than the file has", same, [](auto& r) { *r.add_blocks() = r.blocks(0); },
       "5 blocks listed for a file of 4"},
      {"an offset off the block grid", same, [](auto& r) { r.mutable_blocks(1)->set_offset(100); },
       "block 1 at 100 of 65536 bytes"},
      {"blocks out of order", same, [](auto& r) { r.mutable_blocks()->SwapElements(0, 1); },
       "block 1 at 0 of 65536 bytes"},
      {"a negative offset", same, [](auto& r) { r.mutable_blocks(0)->set_offset(-kBlock); },
       fmt::format("block 0 at {} of 65536 bytes", -kBlock)},
      {"a block of the wrong size", same, [](auto& r) { r.mutable_blocks(3)->set_size(9); },
       fmt::format("block 3 at {} of 9 bytes", 3 * kBlock)},
      {"a short hash", same, [](auto& r) { r.mutable_blocks(0)->set_strong_hash("short"); },
       "block 0 at 0 of 65536 bytes"},
      {"a group listed in part", same, [](auto& r) { r.mutable_blocks()->DeleteSubrange(1, 1); },
       "group at block 0 listed in part"},
      {"a summary claiming blocks not held here",
       [&](auto& r) {
         // The peer sends the hash of this side's own two-block group, so the group looks
         // unchanged and nothing is listed. The file should have four blocks, and two of them are
         // then neither listed nor held.
         const auto mine = tracking::SummarizeBlocks(BlocksOf(shorter), 256);
         r.set_group_hashes(0, std::string(mine[0].begin(), mine[0].end()));
       },
       same, "4 blocks, 0 listed and 2 held here", shorter},
      {"a group whose blocks are not held here",
       [&](auto& r) {
         // Block 3 here is shorter than the peer's: same count, other sizes.
         const auto mine = tracking::SummarizeBlocks(BlocksOf(shorter3), 256);
         // Four blocks on both sides, so the count passes. Block 3 is 5 bytes here but must be 10,
         // and just a check of the single block finds that.
         r.set_group_hashes(0, std::string(mine[0].begin(), mine[0].end()));
       },
       same, "block 3 left out but not held here", shorter3},
      {"a huge file claimed in huge blocks, none of them listed",
       [](auto& r) {
         // 1 GiB in 16 MiB blocks is 64 blocks, which is one group and so needs exactly one group
         // hash. The sizes agree with each other and with the index, so the earlier checks pass.
         r.set_file_size(int64_t{1} << 30);
         r.set_block_size(16 << 20);
         r.clear_group_hashes();
         r.add_group_hashes(std::string(32, 'x'));
       },
       [](auto& r) {
         // Both answers must repeat the same sizes; otherwise the refusal would be for a block
         // size that changed between the calls.
         r.set_file_size(int64_t{1} << 30);
         r.set_block_size(16 << 20);
         r.clear_blocks();
       },
       "64 blocks, 0 listed and 4 held here",
       {},
       int64_t{1} << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing_support::TempDir tmp;
    const fs::path root = tmp / "folder";
    fs::create_directories(root);
    // Answers as a summary-speaking peer would, then lies as the case says.
    class Liar final : public p2p::Tessary::Service {
     public:
      Liar(std::string content, Edit summary, Edit groups)
          : honest_(content),
            blocks_(BlocksOf(content)),
            size_(content.size()),
            summary_(std::move(summary)),
            groups_(std::move(groups)) {}
      grpc::Status GetBlockList(grpc::ServerContext* ctx, const p2p::BlockListRequest* req,
                                p2p::BlockListResponse* resp) override {
        // Requests without the 256-block grouping get the full list, as from a base-only peer.
        if (req->group_blocks() != 256) return honest_.GetBlockList(ctx, req, resp);
        resp->set_group_blocks(256);
        resp->set_file_size(static_cast<int64_t>(size_));
        resp->set_block_size(kBlock);
        if (req->summary_only()) {
          for (const auto& h : tracking::SummarizeBlocks(blocks_, 256)) {
            resp->add_group_hashes(h.data(), h.size());
          }
          // The edit is applied to a finished honest answer, so what is wrong is just what the
          // case changed.
          summary_(*resp);
        } else {
          for (const int32_t g : req->groups()) {
            // Group g covers blocks g * 256 up to the next multiple, cut at the end of the list.
            // Here group 0 gives blocks 0 to 3, and a group past the end gives none.
            for (size_t i = static_cast<size_t>(g) * 256;
                 i < std::min(blocks_.size(), (static_cast<size_t>(g) + 1) * 256); ++i) {
              Add(blocks_[i], resp);
            }
          }
          groups_(*resp);
        }
        return grpc::Status::OK;
      }
      grpc::Status RequestBlocks(grpc::ServerContext* ctx, const p2p::BlockRequest* req,
                                 grpc::ServerWriter<p2p::BlockResponse>* writer) override {
        // Counted on entry, before a block is sent, so even a fetch that later fails would show
        // up.
        ++fetches;
        return honest_.RequestBlocks(ctx, req, writer);
      }
      std::atomic<int> fetches{0};

     private:
      BaseOnlyPeer honest_;
      std::vector<tracking::BlockSignature> blocks_;
      size_t size_;
      Edit summary_;
      Edit groups_;
    } service(new_content, c.summary, c.groups);
    auto peer = ScriptedPeer::Start(service, tmp.path(), {.peer_name = "liar"});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->RecordFolder(kFolder, root));
    const std::string local = c.local.empty() ? old_content : c.local;
    WriteFile(root / "f.bin", local);
    struct stat st {};
    ASSERT_EQ(::stat((root / "f.bin").c_str(), &st), 0);
    ASSERT_TRUE(peer->db->UpdateFile(core::FolderId(kFolder), "f.bin", st.st_size,
                                     st.st_mtim.tv_sec, Sha(local), false, 0644));
    TransferManager transfer(peer->link);
    core::FileMetadata entry = Entry("f.bin", new_content, kNew);
    // The index entry has to claim the same false size as the list, or the file size check would
    // refuse the answer before the block counts are compared.
    if (c.claimed != 0) entry.size = c.claimed;
    auto r = transfer.SyncFile(entry, MakeSyncFolder(kFolder, root));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid block list: " + c.why);
    // The refusal must come before a block is requested, not after the data has been fetched and
    // found wrong.
    EXPECT_EQ(service.fetches.load(), 0);
    EXPECT_EQ(ReadFile(root / "f.bin"), local);
  }
}

}  // namespace
}  // namespace sync_engine
