// The data methods of the peer server over real gRPC on loopback: who may
// call them, what they read and write on disk and in the index, and what
// they record as transfers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "fixture.h"
#include "tracking/blocks.h"

namespace p2p::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing_support::Pattern;
using ::testing_support::ReadFile;
using ::testing_support::SetMtime;
using ::testing_support::WriteFile;

// DataTest hands this ID to the shared fixture, and the request helpers use it unless a test
// passes another folder. It is the ID that a plain, unlinked request names.
constexpr char kFolder[] = "f0000000-0000-4000-8000-000000000001";
constexpr int64_t kOld = 1'000'000'000;  // a modification time well in the past
// The unsigned form of kBlockSize, for substr and buffer sizes. Expectations on signed message
// fields, such as a block's offset, use kBlockSize itself.
constexpr size_t kBlock = static_cast<size_t>(kBlockSize);

// Lowercase or not, the text form matters: version hashes travel and are stored as hex strings,
// while the strong block hashes checked further down are raw digest bytes.
std::string Sha(std::string_view s) { return crypto::Sha256Hex(s); }


// lstat does not follow a link, so if a symlink stood where a committed file should be, the mode
// and time would be the link's own. A failure is recorded with EXPECT, since a function that
// returns a value cannot use ASSERT, and the caller then gets a zeroed struct.
struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// symlink_status looks at the entry itself, so a dangling symlink counts as present. A plain
// fs::exists would follow the link and report such a leftover as absent.
bool Exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Collects the names below dir, subdirectories included, relative to dir. The iterator does not
// descend into symlinked directories by default, so a link shows up as one name and what it points
// to stays out. Comparing with an exact set also catches stray files that a test did not think to
// look for.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(e.path().lexically_relative(dir).string());
  }
  return names;
}

// One sync_history record as History() reads it. error is empty both for an empty message and for
// a NULL one, because the query folds NULL into an empty string.
struct HistoryRow {
  std::string folder_id;
  std::string action;
  std::string path;
  int64_t size;
  bool success;
  std::string error;
};

// The test suites below are aliases of this class, so they share its helpers and differ in name
// only. Put changes the disk and Index changes the database, separately, so a test can make the
// two disagree. Exchange, Push, Fetch and BlockList then make one call each and return its gRPC
// status, and LocalIndex, History and Listing show what the call left behind.
class DataTest : public SharedFolderFixture {
 protected:
  DataTest() : SharedFolderFixture(kFolder) {}

  // A file in the folder, with its modification time, and optionally its
  // index row.
  void Put(const std::string& rel, const std::string& content, int64_t mtime = kOld) {
    // Creating the parents first lets rel name a nested file such as d/sub/b.txt without further
    // setup.
    fs::create_directories((root_ / rel).parent_path());
    WriteFile(root_ / rel, content);
    // The time must be set after the content is written, because writing moves the modification
    // time to now. Tests that compare a file's age with a deletion depend on this order.
    SetMtime(root_ / rel, mtime);
  }
  // Writes the index row alone and never looks at the disk, so the hash and size may describe a
  // file that is different or absent. ASSERT here returns from this helper only: the failure is
  // recorded, but the test carries on.
  void Index(const std::string& rel, const std::string& hash, int64_t size = 0,
             bool is_dir = false, int64_t modified = kOld) {
    ASSERT_TRUE(db_->UpdateFile(folder_.id, rel, size, modified, hash, is_dir, 0644));
  }
  // Reads the index keyed by relative path, with tombstones included, so deletion shows as
  // is_deleted on a row and not as a missing key. If the query fails, the failure is recorded and
  // an empty map is returned.
  std::map<std::string, core::FileMetadata> LocalIndex(const core::FolderId& id) {
    auto index = db_->GetIndex(id);
    EXPECT_TRUE(index.has_value());
    return index.value_or(std::map<std::string, core::FileMetadata>{});
  }

  // Runs one index exchange: at most one request holding all of files, then the half-close, then
  // the answers until the server ends the stream. With send false the stream is opened and closed
  // without a message. Answers are appended, and the status is known only once Finish returns.
  grpc::Status Exchange(Tessary::Stub& stub, const std::string& folder,
                        const std::vector<core::FileMetadata>& files,
                        std::vector<IndexUpdateRequest>* answers, bool send = true) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto stream = stub.ExchangeIndex(&ctx);
    if (send) {
      IndexUpdateRequest req;
      req.set_folder_id(folder);
      for (const auto& f : files) ToWire(f, req.add_files());
      // The result of Write is not checked: if the server has already refused the call, the reason
      // comes out of Finish.
      stream->Write(req);
    }
    // Tells the server that no more requests follow. It has to come before the read loop, or a
    // server waiting for the next request and a client waiting for the end of the answers could
    // hold each other up until the deadline.
    stream->WritesDone();
    IndexUpdateRequest msg;
    while (stream->Read(&msg)) answers->push_back(msg);
    return stream->Finish();
  }

  // Sends the messages in the order given and returns the final status. An empty list closes the
  // stream without a message. Note the two levels of failure: a refused call has a non-OK status,
  // while a push that was received but not committed can have an OK status and success false in
  // resp.
  grpc::Status Push(Tessary::Stub& stub, const std::vector<PushBlockRequest>& msgs,
                    PushBlockResponse* resp) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto writer = stub.PushBlocks(&ctx, resp);
    for (const auto& m : msgs) {
      // Write returns false once the stream is broken or the server has ended it. Stopping is
      // enough, because Finish still delivers the server's status.
      if (!writer->Write(m)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }
  // Pushes through the fixture's stub_, whose calls the server attributes to alice_.
  grpc::Status Push(const std::vector<PushBlockRequest>& msgs, PushBlockResponse* resp) {
    return Push(*stub_, msgs, resp);
  }

  // The messages of a push of `content`, in chunks of at most kChunkBytes.
  static std::vector<PushBlockRequest> PushOf(const std::string& rel, const std::string& content,
                                              const std::string& hash, int64_t modified = kOld,
                                              uint32_t mode = 0,
                                              const std::string& folder = kFolder) {
    std::vector<PushBlockRequest> msgs;
    size_t offset = 0;
    // A do-while, so that empty content still yields one message, which carries the metadata and
    // the final flag. Each message repeats the full metadata, which is why tests may reverse the
    // list and have any chunk arrive first.
    do {
      PushBlockRequest m;
      m.set_folder_id(folder);
      m.set_relative_path(rel);
      m.set_version_hash(hash);
      m.set_total_size(static_cast<int64_t>(content.size()));
      m.mutable_modified()->set_seconds(modified);
      m.set_file_mode(mode);
      m.set_offset(static_cast<int64_t>(offset));
      // substr stops at the end of the content, so the last chunk is simply shorter.
      m.set_data(content.substr(offset, kChunkBytes));
      offset += kChunkBytes;
      // offset already points past this chunk. With 2 * kChunkBytes + 123 bytes, the chunks start
      // at 0, 1 and 2 times kChunkBytes, and only after the third does offset reach the size.
      // Content of exactly kChunkBytes is final at once, with no empty message after it.
      m.set_is_final(offset >= content.size());
      msgs.push_back(std::move(m));
    } while (offset < content.size());
    return msgs;
  }

  // Requests blocks of rel in the test folder. The single index -1 asks for the whole file as a
  // stream of chunks, and other lists ask for blocks by number. Messages are appended to out,
  // which is not cleared, so a caller that checks them should pass a fresh vector.
  grpc::Status Fetch(const std::string& rel, const std::vector<int32_t>& indices,
                     std::vector<BlockResponse>* out) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    BlockRequest req;
    req.set_folder_id(kFolder);
    req.set_relative_path(rel);
    for (int32_t i : indices) req.add_block_indices(i);
    auto reader = stub_->RequestBlocks(&ctx, req);
    BlockResponse m;
    while (reader->Read(&m)) out->push_back(m);
    return reader->Finish();
  }

  // Takes the folder as a parameter, unlike Fetch, because the refusal tests also ask for folders
  // that are unknown or not shared.
  grpc::Status BlockList(const std::string& folder, const std::string& rel,
                         BlockListResponse* resp) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    BlockListRequest req;
    req.set_folder_id(folder);
    req.set_relative_path(rel);
    return stub_->GetBlockList(&ctx, req, resp);
  }

  // Returns the records in id order, which the tests rely on when they match rows to calls by
  // position. Rows are not filtered by folder, so an empty result means that nothing at all was
  // recorded.
  std::vector<HistoryRow> History() {
    std::vector<HistoryRow> rows;
    EXPECT_TRUE(db_->Query(
        "SELECT folder_id, action, relative_path, size, success, COALESCE(error_message, '') "
        "FROM sync_history ORDER BY id",
        {}, [&](const state::Row& r) -> core::Result<void> {
          rows.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4) != 0, r.Text(5)});
          return {};
        }));
    return rows;
  }

  // The index callback runs on the server's own worker, after the call.
  bool WaitForIndexes(size_t n) {
    // Polls for at most ten seconds and then gives up with false. The steady clock keeps a change
    // of the system time from stretching or cutting the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      {
        // The lock covers only the size check and is released before the sleep, so another thread
        // can take it between polls. Callers lock again to read the entries.
        std::lock_guard lock(events_mu_);
        if (indexes_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// ---- Admission ----------------------------------------------------------

using DataAdmissionTest = DataTest;

// Runs each data method as two callers that must be refused, then checks that disk, index, history
// and callbacks show no trace. The file is really there and indexed, so the calls fail for who
// makes them and not for want of a target.
TEST_F(DataAdmissionTest, OnlyPairedDevicesWithTheirOwnKeyReachDataMethods) {
  Put("keep.txt", "keep");
  Index("keep.txt", Sha("keep"), 4);

  struct Method {
    const char* name;
    std::function<grpc::Status(Tessary::Stub&)> call;
  };
  // The changing calls are built to have a visible effect if they were let in: the push carries a
  // hash that fits its content, the rename has an indexed source, and the deletion is later than
  // the file.
  const std::vector<Method> methods = {
      {"ExchangeIndex",
       [this](Tessary::Stub& s) {
         std::vector<IndexUpdateRequest> answers;
         auto st = Exchange(s, kFolder, {}, &answers);
         EXPECT_TRUE(answers.empty());
         return st;
       }},
      {"GetBlockList",
       [](Tessary::Stub& s) {
         grpc::ClientContext ctx;
         Deadline(ctx);
         BlockListRequest req;
         req.set_folder_id(kFolder);
         req.set_relative_path("keep.txt");
         BlockListResponse resp;
         return s.GetBlockList(&ctx, req, &resp);
       }},
      {"RequestBlocks",
       [](Tessary::Stub& s) {
         grpc::ClientContext ctx;
         Deadline(ctx);
         BlockRequest req;
         req.set_folder_id(kFolder);
         req.set_relative_path("keep.txt");
         req.add_block_indices(-1);
         auto reader = s.RequestBlocks(&ctx, req);
         BlockResponse m;
         // The refusal has to come before any data: not even one message may reach the caller.
         EXPECT_FALSE(reader->Read(&m));
         return reader->Finish();
       }},
      {"PushBlocks",
       [this](Tessary::Stub& s) {
         PushBlockResponse resp;
         return Push(s, PushOf("keep.txt", "evil", Sha("evil")), &resp);
       }},
      {"PushDelete",
       [](Tessary::Stub& s) {
         grpc::ClientContext ctx;
         Deadline(ctx);
         PushDeleteRequest req;
         req.set_folder_id(kFolder);
         req.set_relative_path("keep.txt");
         // Twice kOld is 2,000,000,000, well after the file's time of 1,000,000,000, so the file's
         // age would not save it from an admitted deletion.
         req.mutable_deleted_at()->set_seconds(kOld * 2);
         PushDeleteResponse resp;
         return s.PushDelete(&ctx, req, &resp);
       }},
      {"PushRename",
       [](Tessary::Stub& s) {
         grpc::ClientContext ctx;
         Deadline(ctx);
         PushRenameRequest req;
         req.set_folder_id(kFolder);
         req.set_source_path("keep.txt");
         req.set_destination_path("copy.txt");
         PushRenameResponse resp;
         return s.PushRename(&ctx, req, &resp);
       }},
  };

  // Same device ID as alice, but a key of its own.
  const Device impostor = Device::Make(alice_.id.str());
  struct Caller {
    const char* name;
    const Device* device;
  };
  for (const Caller& caller : {Caller{"unpaired", &mallory_}, Caller{"wrong key", &impostor}}) {
    auto stub = Client(*caller.device);
    for (const Method& m : methods) {
      SCOPED_TRACE(fmt::format("{} via {}", caller.name, m.name));
      const grpc::Status st = m.call(*stub);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      // ExchangeIndex adds a reason after the prefix, and its wording is left open here. The other
      // methods answer with the bare text, so that one is compared exactly.
      if (std::string_view(m.name) == "ExchangeIndex") {
        EXPECT_TRUE(st.error_message().starts_with("auth failed: ")) << st.error_message();
      } else {
        EXPECT_EQ(st.error_message(), "auth failed");
      }
    }
  }

  EXPECT_EQ(ReadFile(root_ / "keep.txt"), "keep");
  EXPECT_FALSE(Exists(root_ / "copy.txt"));
  // at() throws if the row is missing, so this also fails if the row was dropped instead of marked
  // deleted.
  EXPECT_FALSE(LocalIndex(folder_.id).at("keep.txt").is_deleted);
  EXPECT_TRUE(History().empty());
  // activity_ and indexes_ are shared with the server's threads, so they are read under the mutex
  // even after the calls have returned.
  std::lock_guard lock(events_mu_);
  EXPECT_TRUE(activity_.empty());
  EXPECT_TRUE(indexes_.empty());
}

// ---- ExchangeIndex --------------------------------------------------------

using DataExchangeIndexTest = DataTest;

TEST_F(DataExchangeIndexTest, AnswersWithTheWholeIndexAndHandsOnTheReceivedOne) {
  // One row of each kind the answer must carry: a file, a directory and a tombstone. Leaving out
  // tombstones would keep the peer from learning of deletions.
  Index("a.txt", Sha("a"), 1);
  Index("d", "directory", 4096, /*is_dir=*/true);
  ASSERT_TRUE(db_->MarkDeleted(folder_.id, "gone.txt", kOld + 5, "cafe"));

  const std::vector<core::FileMetadata> theirs = {
      {"x.txt", kOld, 3, Sha("xxx"), false, false, 0600, 0, {}},
      {"y", kOld, 0, "directory", false, true, 0, 0, {}},
  };
  std::vector<IndexUpdateRequest> answers;
  ASSERT_TRUE(Exchange(*stub_, kFolder, theirs, &answers).ok());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].folder_id(), kFolder);
  std::map<std::string, core::FileMetadata> got;
  for (const auto& f : answers[0].files()) got[f.relative_path()] = FromWire(f);
  // Compares whole entries, so times, sizes and hashes must survive the trip through the wire
  // format as well as the names.
  EXPECT_EQ(got, LocalIndex(folder_.id));
  EXPECT_TRUE(got.at("gone.txt").is_deleted);
  EXPECT_TRUE(got.at("d").is_directory);

  ASSERT_TRUE(WaitForIndexes(1));
  std::lock_guard lock(events_mu_);
  // The callback is handed the folder and the number of received entries: x.txt and y make 2. Our
  // own three rows are not counted.
  EXPECT_EQ(indexes_[0], (std::pair<std::string, size_t>{kFolder, 2}));
  // Looks for the caller anywhere in the list, so further activity entries do not disturb the
  // test.
  EXPECT_NE(std::find(activity_.begin(), activity_.end(), alice_.id.str()), activity_.end());
}

TEST_F(DataExchangeIndexTest, LinkedFolderAnswersUnderTheRequestedId) {
  const std::string local = "c0000000-0000-4000-8000-00000000000c";
  const std::string remote = "d0000000-0000-4000-8000-00000000000d";
  const core::Folder linked = AddFolder(local, "linked");
  // Links our folder to the ID that alice uses for it. From here on the request names remote,
  // while the database rows stay under local.
  Link(linked.id, remote, alice_.id);
  ASSERT_TRUE(db_->UpdateFile(linked.id, "only-here.txt", 5, kOld, Sha("hello"), false, 0));

  std::vector<IndexUpdateRequest> answers;
  ASSERT_TRUE(Exchange(*stub_, remote, {{"r.txt", kOld, 1, Sha("r"), false, false, 0, 0, {}}}, &answers)
                  .ok());
  ASSERT_EQ(answers.size(), 1u);
  // The answer must carry the ID the caller asked with, since local is our own name for the
  // folder.
  EXPECT_EQ(answers[0].folder_id(), remote);
  ASSERT_EQ(answers[0].files_size(), 1);
  EXPECT_EQ(answers[0].files(0).relative_path(), "only-here.txt");

  ASSERT_TRUE(WaitForIndexes(1));
  std::lock_guard lock(events_mu_);
  // The passive sync works on our own folder.
  EXPECT_EQ(indexes_[0], (std::pair<std::string, size_t>{local, 1}));
}

TEST_F(DataExchangeIndexTest, RefusalsAndAnEmptyStream) {
  // A folder that exists but is not shared and one that does not exist must give the same status
  // and text. A difference would tell the caller which folder IDs exist here.
  const core::Folder unshared = AddFolder("e0000000-0000-4000-8000-00000000000e", "unshared");
  for (const std::string& id : {unshared.id.str(), std::string("no-such-folder")}) {
    SCOPED_TRACE(id);
    std::vector<IndexUpdateRequest> answers;
    const grpc::Status st = Exchange(*stub_, id, {}, &answers);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "folder not found or access denied");
    EXPECT_TRUE(answers.empty());
  }
  // A caller that sends no index gets no index, and an error: answering OK
  // would let a broken stream pass for a finished exchange.
  std::vector<IndexUpdateRequest> answers;
  const grpc::Status silent = Exchange(*stub_, kFolder, {}, &answers, /*send=*/false);
  EXPECT_EQ(silent.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(answers.empty());
}

TEST_F(DataExchangeIndexTest, IndexesLargerThanGrpcDefaultLimitRoundTrip) {
  // Each path is 8 + 150 + 1 + 6 + 4 = 169 bytes, for example dir-000/, the padding, a dash,
  // 000000 and .dat. 30,000 of them make 5,070,000 bytes of paths alone, already over the 4 MiB
  // (4,194,304 bytes) that gRPC accepts by default.
  constexpr int kEntries = 30000;
  const std::string pad(150, 'p');
  auto path_of = [&](int i) { return fmt::format("dir-{:03}/{}-{:06}.dat", i % 300, pad, i); };
  // Puts all rows into one transaction, so they are committed together and not one by one. The
  // first failed row ends the loop and its error becomes the result.
  ASSERT_TRUE(db_->Transaction([&](state::Tx&) -> core::Result<void> {
    for (int i = 0; i < kEntries; ++i) {
      auto r = db_->UpdateFile(folder_.id, path_of(i), i, kOld, Sha(std::to_string(i)), false, 0);
      if (!r) return r;
    }
    return {};
  }));
  std::vector<core::FileMetadata> theirs;
  for (int i = 0; i < kEntries; ++i) {
    // The prefix keeps these paths apart from ours, so the two indexes have no entry in common and
    // both directions of the stream are large.
    theirs.push_back({"theirs-" + path_of(i), kOld, i, Sha(std::to_string(i)), false, false, 0, 0, {}});
  }

  std::vector<IndexUpdateRequest> answers;
  const grpc::Status st = Exchange(*stub_, kFolder, theirs, &answers);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_GT(answers[0].ByteSizeLong(), size_t{4} << 20);  // past gRPC's default
  EXPECT_EQ(answers[0].files_size(), kEntries);
  ASSERT_TRUE(WaitForIndexes(1));
  std::lock_guard lock(events_mu_);
  EXPECT_EQ(indexes_[0].second, static_cast<size_t>(kEntries));
}

// ---- GetBlockList and RequestBlocks ---------------------------------------

using DataBlocksTest = DataTest;

TEST_F(DataBlocksTest, BlockListDescribesTheCurrentContent) {
  // Two full blocks and a last one of 1000 bytes, so both the full and the short case are covered.
  const std::string content = Pattern(2 * kBlock + 1000, 1);
  Put("three.bin", content);

  BlockListResponse resp;
  ASSERT_TRUE(BlockList(kFolder, "three.bin", &resp).ok());
  ASSERT_EQ(resp.blocks_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // For i = 2 substr returns only the remaining 1000 bytes, which is also the size and the hash
    // input expected for the last block.
    const std::string block = content.substr(static_cast<size_t>(i) * kBlock, kBlock);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    crypto::Sha256 sha;
    sha.Update(bytes);
    const auto digest = sha.Finish();
    EXPECT_EQ(resp.blocks(i).offset(), i * kBlockSize);
    EXPECT_EQ(resp.blocks(i).size(), static_cast<int32_t>(block.size()));
    EXPECT_EQ(resp.blocks(i).weak_hash(), tracking::Adler32(bytes));
    // The strong hash is sent as raw digest bytes, not as the hex text that Sha returns, so the
    // expected string is built from the digest itself.
    EXPECT_EQ(resp.blocks(i).strong_hash(), std::string(digest.begin(), digest.end()));
  }
}

TEST_F(DataBlocksTest, BlockListRefusals) {
  fs::create_directories(root_ / "sub");
  const core::Folder unshared = AddFolder("e0000000-0000-4000-8000-00000000000e", "unshared");
  // The file really exists in the unshared folder, so that refusal cannot be put down to a missing
  // file.
  WriteFile(fs::path(unshared.local_path) / "a.txt", "a");
  struct Case {
    const char* name;
    std::string folder;
    std::string rel;
    grpc::StatusCode code;
    std::string message;  // empty: whatever folder resolution says
  };
  // This method tells an unshared folder (PERMISSION_DENIED) from an unknown one (NOT_FOUND),
  // whereas ExchangeIndex and PushBlocks answer NOT_FOUND for both. Keep the difference in mind
  // when folder resolution changes.
  const Case cases[] = {
      {"directory", kFolder, "sub", grpc::StatusCode::INTERNAL, "io error"},
      {"missing", kFolder, "nope.txt", grpc::StatusCode::NOT_FOUND, "file not found"},
      {"escape", kFolder, "../state.db", grpc::StatusCode::PERMISSION_DENIED,
       "path traversal detected"},
      {"not shared", unshared.id.str(), "a.txt", grpc::StatusCode::PERMISSION_DENIED, ""},
      {"unknown folder", "no-such-folder", "a.txt", grpc::StatusCode::NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockListResponse resp;
    const grpc::Status st = BlockList(c.folder, c.rel, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message);
    }
    EXPECT_EQ(resp.blocks_size(), 0);
  }
}

TEST_F(DataBlocksTest, WholeFileModeStreamsChunksInOrder) {
  struct Case {
    const char* rel;
    size_t size;
    std::vector<size_t> chunks;
  };
  constexpr size_t kTail = 300000;
  // The edges of chunking: an empty file sends no message at all, and a file of exactly one chunk
  // sends one, with no empty message behind it. The last case sends two full chunks and the
  // 300,000 bytes left over.
  const Case cases[] = {
      {"empty.bin", 0, {}},
      {"one.bin", 1, {1}},
      {"exact.bin", kStreamChunkBytes, {kStreamChunkBytes}},
      {"three.bin", 2 * kStreamChunkBytes + kTail, {kStreamChunkBytes, kStreamChunkBytes, kTail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string content = Pattern(c.size, static_cast<uint32_t>(c.size));
    Put(c.rel, content);
    std::vector<BlockResponse> msgs;
    ASSERT_TRUE(Fetch(c.rel, {-1}, &msgs).ok());
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& m : msgs) {
      EXPECT_TRUE(m.success());
      // Whole-file messages all carry index 0, not a running number, so a reader can place the
      // data only by the order of arrival.
      EXPECT_EQ(m.index(), 0);
      // Within the library's default receive limit, which a peer that
      // never raised it still applies.
      EXPECT_LE(m.ByteSizeLong(), size_t{4} << 20);
      sizes.push_back(m.data().size());
      joined += m.data();
    }
    EXPECT_EQ(sizes, c.chunks);
    // A reader of any version puts each message at the running offset.
    EXPECT_EQ(joined, content);
  }
  // Each read, the empty one included, is a completed upload.
  const auto rows = History();
  // One record per file and none per chunk: three.bin came in three messages but counts as a
  // single upload of its full size.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].action, "upload");
    EXPECT_EQ(rows[i].path, cases[i].rel);
    EXPECT_EQ(rows[i].size, static_cast<int64_t>(cases[i].size));
    EXPECT_TRUE(rows[i].success);
  }
}

TEST_F(DataBlocksTest, BlockModeServesExistingIndicesInRequestedOrder) {
  const std::string content = Pattern(3 * kBlock + 500, 7);  // blocks 0..3
  Put("four.bin", content);
  struct Case {
    std::vector<int32_t> requested;
    std::vector<int32_t> sent;
  };
  // Block 7 does not exist and is skipped without an error. -1 means the whole file only when it
  // stands alone; next to 3 it is just an index out of range. An empty list sends nothing and
  // still succeeds, and a block asked for twice is sent twice.
  const Case cases[] = {
      {{2, 0, 7}, {2, 0}},
      {{-1, 3}, {3}},
      {{}, {}},
      {{3, 3, -5}, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requested));
    std::vector<BlockResponse> msgs;
    ASSERT_TRUE(Fetch("four.bin", c.requested, &msgs).ok());
    std::vector<int32_t> sent;
    for (const auto& m : msgs) {
      sent.push_back(m.index());
      EXPECT_TRUE(m.success());
      // Block 3 holds only the last 500 bytes, and substr cuts the expected data short in the same
      // way.
      EXPECT_EQ(m.data(), content.substr(static_cast<size_t>(m.index()) * kBlock, kBlock));
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(DataBlocksTest, AWholeFetchIsRememberedForThatPeerAndVersionOnce) {
  const core::FolderId folder(kFolder);
  // Asks the server's record whether who was served the whole of rel and the file is still the
  // same. A successful answer uses the record up, so the order of the checks below matters.
  auto taken = [&](const core::PeerId& who, const std::string& rel) {
    return served_.TakeIfUnchanged(who, folder, rel, root_ / rel);
  };
  Put("whole.bin", Pattern(300000, 11));
  Put("blocks.bin", Pattern(3 * kBlock, 12));
  std::vector<BlockResponse> msgs;
  ASSERT_TRUE(Fetch("whole.bin", {-1}, &msgs).ok());
  // Blocks 0, 1 and 2 cover the entire file, yet fetching them one by one must not count as a
  // whole fetch.
  ASSERT_TRUE(Fetch("blocks.bin", {0, 1, 2}, &msgs).ok());
  // Asked before alice's own check on purpose: a question about another peer must fail and must
  // also leave alice's record in place for the next line.
  EXPECT_FALSE(taken(node_.id, "whole.bin"));  // another peer
  EXPECT_TRUE(taken(alice_.id, "whole.bin"));
  EXPECT_FALSE(taken(alice_.id, "whole.bin"));     // once
  EXPECT_FALSE(taken(alice_.id, "blocks.bin"));    // blocks are not the whole file

  // Changed after it was served: the peer has an older version.
  ASSERT_TRUE(Fetch("whole.bin", {-1}, &msgs).ok());
  // The new content has the same length, so the size alone cannot reveal the change. The time
  // moves on by five seconds.
  Put("whole.bin", Pattern(300000, 13), kOld + 5);
  EXPECT_FALSE(taken(alice_.id, "whole.bin"));
}

TEST_F(DataBlocksTest, RequestBlocksRefusals) {
  struct Case {
    const char* rel;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"nope.txt", grpc::StatusCode::NOT_FOUND, "file open failed"},
      {"../state.db", grpc::StatusCode::PERMISSION_DENIED, "invalid path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // Whole-file and block mode must refuse alike, so each path is tried with -1 and with 0.
    for (const auto& indices : std::vector<std::vector<int32_t>>{{-1}, {0}}) {
      std::vector<BlockResponse> msgs;
      const grpc::Status st = Fetch(c.rel, indices, &msgs);
      EXPECT_EQ(st.error_code(), c.code);
      EXPECT_EQ(st.error_message(), c.message);
      EXPECT_TRUE(msgs.empty());
    }
  }
  // The refusals come before a transfer begins, so none of them is recorded, not even as a
  // failure.
  EXPECT_TRUE(History().empty());
}

// ---- PushBlocks -------------------------------------------------------------

using DataPushBlocksTest = DataTest;

TEST_F(DataPushBlocksTest, CommitsAVerifiedFileWithItsMetadata) {
  struct Case {
    const char* name;
    const char* rel;
    bool reversed;    // chunks arrive back to front
    bool mark_final;  // a stream that just ends is committed as well
  };
  const Case cases[] = {
      {"in order", "new.bin", false, true},
      {"reversed, no final flag, new parents", "a/b/c/new.bin", true, false},
  };
  const std::string content = Pattern(2 * kChunkBytes + 123, 3);
  const int64_t modified = 1'500'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msgs = PushOf(c.rel, content, Sha(content), modified, 0640);
    // Guards the setup: two full chunks and 123 bytes give three messages, so reversing them
    // really does change the order.
    ASSERT_EQ(msgs.size(), 3u);
    // Must happen before the reversal, while back() is still the last chunk. Otherwise the chunk
    // flagged as final would arrive first.
    if (!c.mark_final) msgs.back().set_is_final(false);
    if (c.reversed) std::reverse(msgs.begin(), msgs.end());
    PushBlockResponse resp;
    ASSERT_TRUE(Push(msgs, &resp).ok());
    EXPECT_TRUE(resp.success()) << resp.error_message();

    EXPECT_EQ(ReadFile(root_ / c.rel), content);
    const struct stat st = Lstat(root_ / c.rel);
    EXPECT_EQ(st.st_mtim.tv_sec, modified);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(Exists(root_ / (std::string(c.rel) + ".tmp-tessary-push")));
    // The row records the committed file's stamp, so the next scan knows
    // it unchanged without hashing it again.
    const core::FileMetadata want{c.rel, modified, static_cast<int64_t>(content.size()),
                                  Sha(content), false, false, 0640, 0, core::StampOf(st)};
    EXPECT_EQ(LocalIndex(folder_.id)[c.rel], want);
  }
  // Both cases push the same content. What a peer pushes to this node counts as a download here,
  // because the statistics take this node's side.
  EXPECT_EQ(stats_->GetStats().total_download, 2 * static_cast<int64_t>(content.size()));
}

TEST_F(DataPushBlocksTest, HashMismatchKeepsTheOldTarget) {
  Put("t.txt", "old content");
  Index("t.txt", Sha("old content"), 11);
  const auto before = LocalIndex(folder_.id);

  // In order the content is hashed as it arrives; out of order it is read
  // back. Both must see what was actually sent.
  const std::string sent = Pattern(2 * kChunkBytes + 5, 9);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    auto msgs = PushOf("t.txt", sent, Sha("something else"));
    if (reversed) {
      msgs.back().set_is_final(false);  // the stream just ends
      std::reverse(msgs.begin(), msgs.end());
    }
    PushBlockResponse resp;
    // The call itself succeeds: a wrong hash is reported in the response, not as a gRPC error. A
    // caller has to check both.
    ASSERT_TRUE(Push(msgs, &resp).ok());
    EXPECT_FALSE(resp.success());
    EXPECT_EQ(resp.error_message(), fmt::format("hash mismatch: expected {}, got {}",
                                                Sha("something else"), Sha(sent)));
    EXPECT_EQ(ReadFile(root_ / "t.txt"), "old content");
    EXPECT_EQ(Listing(root_), std::set<std::string>{"t.txt"});  // no temporary file left
    EXPECT_EQ(LocalIndex(folder_.id), before);
  }
}

TEST_F(DataPushBlocksTest, RefusesChunksOutsideTheAnnouncedSize) {
  struct Chunk {
    int64_t offset;
    size_t size;
  };
  struct Case {
    const char* name;
    int64_t total;
    std::vector<Chunk> chunks;
  };
  // With a total of 10, a chunk of 5 at offset 8 would end at 13, and one of 5 at 6 would end at
  // 11. The offset near the int64 maximum is there because offset plus length would overflow, so a
  // bounds check that simply adds the two could miss it.
  const Case cases[] = {
      {"negative offset", 10, {{-1, 5}}},
      {"past the end", 10, {{8, 5}}},
      {"offset overflowing with the length", 10,
       {{std::numeric_limits<int64_t>::max() - 2, 5}}},
      {"good chunk, then one past the end", 10, {{0, 6}, {6, 5}}},
      {"negative total size", -1, {{0, 1}}},
  };
  Put("t.txt", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PushBlockRequest> msgs;
    for (const Chunk& ch : c.chunks) {
      PushBlockRequest m;
      m.set_folder_id(kFolder);
      m.set_relative_path("t.txt");
      m.set_version_hash(Sha("whatever"));
      m.set_total_size(c.total);
      m.set_offset(ch.offset);
      m.set_data(std::string(ch.size, 'x'));
      msgs.push_back(m);
    }
    msgs.back().set_is_final(true);
    PushBlockResponse resp;
    const grpc::Status st = Push(msgs, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(st.error_message().starts_with("write failed")) << st.error_message();
    // The fourth case fails only after a good first chunk, so the old target must survive a push
    // that had already begun to write.
    EXPECT_EQ(ReadFile(root_ / "t.txt"), "old");
    EXPECT_EQ(Listing(root_), std::set<std::string>{"t.txt"});
  }
  // Every push that got as far as a transfer is on record as a failure.
  const auto rows = History();
  // Five cases but four records: one of the pushes is refused before it becomes a transfer and
  // leaves no row.
  EXPECT_EQ(rows.size(), 4u);
  for (const HistoryRow& r : rows) {
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST_F(DataPushBlocksTest, DirectoryPushCreatesTheTreeOnly) {
  // A directory push needs neither hash, size nor data. The missing parents x and x/y are created
  // along with z.
  PushBlockRequest m;
  m.set_folder_id(kFolder);
  m.set_relative_path("x/y/z");
  m.set_is_directory(true);
  m.set_is_final(true);
  PushBlockResponse resp;
  ASSERT_TRUE(Push({m}, &resp).ok());
  EXPECT_TRUE(resp.success());
  EXPECT_TRUE(fs::is_directory(root_ / "x/y/z"));
  // The directories get no index rows from the push itself.
  EXPECT_TRUE(LocalIndex(folder_.id).empty());
}

// A sender always sends a first message; a stream without one ended early or
// carried a message that did not parse, and is never a successful push.
TEST_F(DataPushBlocksTest, EmptyStreamIsRefusedAndCreatesNothing) {
  PushBlockResponse resp;
  const grpc::Status st = Push({}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  EXPECT_FALSE(resp.success());
  EXPECT_TRUE(Listing(root_).empty());
  EXPECT_TRUE(History().empty());
}

TEST_F(DataPushBlocksTest, FolderTheCallerMayNotUseIsNotFound) {
  const core::Folder unshared = AddFolder("e0000000-0000-4000-8000-00000000000e", "unshared");
  for (const std::string& id : {unshared.id.str(), std::string("no-such-folder")}) {
    SCOPED_TRACE(id);
    PushBlockResponse resp;
    const grpc::Status st = Push(PushOf("a.txt", "a", Sha("a"), kOld, 0, id), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "folder not found or access denied");
  }
  // The refusal must come before any file is created, so not even a temporary one may remain in
  // the unshared folder.
  EXPECT_TRUE(Listing(unshared.local_path).empty());
}

// A push writes a fresh temporary name of its own, so whatever is planted
// under the old fixed name is left alone and never written through.
TEST_F(DataPushBlocksTest, PlantedTempNameIsNeverWrittenThrough) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "victim", "secret");
  Put("other.txt", "other");
  struct Case {
    const char* name;
    std::function<void(const fs::path& temp)> plant;
    fs::path victim;
  };
  // Both plants lead to another file: a symlink by its path, a hard link by sharing the same
  // inode. Opening the planted name for writing would change the victim in either case.
  const Case cases[] = {
      {"symlink to a file outside",
       [&](const fs::path& t) { fs::create_symlink(outside / "victim", t); }, outside / "victim"},
      {"hard link to another file of the folder",
       [&](const fs::path& t) { fs::create_hard_link(root_ / "other.txt", t); },
       root_ / "other.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadFile(c.victim);
    c.plant(root_ / "t.txt.tmp-tessary-push");
    PushBlockResponse resp;
    ASSERT_TRUE(Push(PushOf("t.txt", "pushed", Sha("pushed")), &resp).ok());
    EXPECT_TRUE(resp.success()) << resp.error_message();
    EXPECT_EQ(ReadFile(root_ / "t.txt"), "pushed");
    EXPECT_EQ(ReadFile(c.victim), before);
    // Clears the way for the next case, since creating a link fails if the name is taken. The
    // pushed file and its row are undone too, so each case pushes t.txt as a file that is neither
    // on disk nor live in the index.
    fs::remove(root_ / "t.txt.tmp-tessary-push");
    fs::remove(root_ / "t.txt");
    ASSERT_TRUE(db_->MarkDeleted(folder_.id, "t.txt", kOld, ""));
  }
}

// ---- Paths from requests ----------------------------------------------------

using DataPathEscapeTest = DataTest;

TEST_F(DataPathEscapeTest, NoMethodReachesOutsideTheFolder) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "x", "secret");
  // An old time on the outside file, so that a deletion that reached it would not be held back by
  // the file's age.
  SetMtime(outside / "x", kOld);
  fs::create_symlink(outside, root_ / "link");
  Put("in.txt", "inside");
  Index("in.txt", Sha("inside"), 6);
  // Makes a real directory of the first step in a/../../outside/x, so that path could be resolved
  // by the system and has to be refused by the server.
  fs::create_directories(root_ / "a");

  // Ways to leave the folder or to name no file in it: parent steps, an absolute path, the empty
  // name, the folder itself, an embedded NUL, a path through a symlink, and the symlink itself.
  // The NUL case needs the explicit length 3, or the string would end after the a.
  const std::string cases[] = {
      "../outside/x",
      (outside / "x").string(),
      "a/../../outside/x",
      "",
      ".",
      std::string("a\0b", 3),
      "link/x",
      "link",
  };
  for (const std::string& rel : cases) {
    SCOPED_TRACE(::testing::PrintToString(rel));
    PushBlockResponse pushed;
    const grpc::Status st = Push(PushOf(rel, "evil", Sha("evil")), &pushed);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "invalid path");

    const PushDeleteResponse deleted = Delete(rel, kOld * 2);
    EXPECT_FALSE(deleted.success());
    EXPECT_EQ(deleted.error_message(), "invalid path");

    // Puts the bad path on each side of the rename in turn, with an ordinary name on the other, so
    // a check of just one side would be caught.
    for (const auto& [src, dst] : {std::pair<std::string, std::string>{"in.txt", rel},
                                   std::pair<std::string, std::string>{rel, "copy.txt"}}) {
      const PushRenameResponse renamed = Rename(src, dst, kOld);
      EXPECT_FALSE(renamed.success());
      EXPECT_EQ(renamed.error_message(), "invalid path");
    }

    BlockListResponse list;
    const grpc::Status listed = BlockList(kFolder, rel, &list);
    EXPECT_EQ(listed.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    // The wording differs by method: GetBlockList has its own text, while push and fetch say
    // invalid path. Delete and rename report it in the response, not in the status.
    EXPECT_EQ(listed.error_message(), "path traversal detected");

    std::vector<BlockResponse> blocks;
    const grpc::Status fetched = Fetch(rel, {-1}, &blocks);
    EXPECT_EQ(fetched.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(fetched.error_message(), "invalid path");
    EXPECT_TRUE(blocks.empty());
  }
  EXPECT_EQ(Listing(outside), std::set<std::string>{"x"});
  EXPECT_EQ(ReadFile(outside / "x"), "secret");
  // The names from the setup and nothing more: no copy.txt from a rename, no temporary file, and
  // the link itself still in place.
  EXPECT_EQ(Listing(root_), (std::set<std::string>{"a", "in.txt", "link"}));
  EXPECT_EQ(ReadFile(root_ / "in.txt"), "inside");
  EXPECT_FALSE(LocalIndex(folder_.id).at("in.txt").is_deleted);
}

// ---- PushDelete -------------------------------------------------------------

using DataPushDeleteTest = DataTest;

TEST_F(DataPushDeleteTest, FileIsRemovedUnlessChangedAfterTheDeletion) {
  struct Case {
    const char* rel;
    bool exists;
    int64_t mtime;
    int64_t deleted_at;
    std::string hash;
    bool removed;
  };
  // A file older than the deletion goes whatever hash the peer sent (h1 does not match the
  // content), and one that is a second newer stays. The hash decides only when both times are
  // equal. A missing file is still a success and leaves a tombstone, though it had no row before.
  const Case cases[] = {
      {"older.txt", true, kOld, kOld + 100, "h1", true},
      // In the deletion's own second, the version the peer deleted goes;
      // another one (the peer never had it) beats the deletion.
      {"same-second.txt", true, kOld + 100, kOld + 100, Sha("content"), true},
      {"same-second-other.txt", true, kOld + 100, kOld + 100, "h2", false},
      {"newer.txt", true, kOld + 101, kOld + 100, "h3", false},
      {"missing.txt", false, 0, kOld + 100, "h4", false},
      {"no-hash.txt", true, kOld, kOld + 100, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    if (c.exists) {
      Put(c.rel, "content", c.mtime);
      Index(c.rel, Sha("content"), 7, /*is_dir=*/false, c.mtime);
    }
    const PushDeleteResponse resp = Delete(c.rel, c.deleted_at, c.hash);
    EXPECT_TRUE(resp.success()) << resp.error_message();
    EXPECT_EQ(Exists(root_ / c.rel), c.exists && !c.removed);
    // The index says what is on disk: what went is a tombstone with the
    // peer's time and hash; what stayed keeps its row, so it is still
    // offered to the peers as the newer version it is.
    const core::FileMetadata row = LocalIndex(folder_.id)[c.rel];
    const bool kept = c.exists && !c.removed;
    EXPECT_EQ(row.is_deleted, !kept);
    EXPECT_EQ(row.modified, kept ? c.mtime : c.deleted_at);
    // A tombstone takes the hash the peer sent, so older.txt ends with h1. Without one, as for
    // no-hash.txt, the fixed word deleted is stored, so the field is never left empty.
    EXPECT_EQ(row.version_hash, kept             ? Sha("content")
                                : c.hash.empty() ? "deleted"
                                                 : c.hash);
  }
}

TEST_F(DataPushDeleteTest, DirectoryKeepsWhatThisNodeHasNotSeenOrChangedSince) {
  const int64_t deleted_at = kOld + 100;
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "x", "secret");

  // d/ holds old indexed files (go), an unindexed file and a newer file
  // (stay), a link to outside (goes itself; its target stays), and an
  // unindexed subdirectory whose only file is old and indexed (emptied, so
  // it goes).
  for (const char* rel : {"d/a.txt", "d/sub/b.txt", "d/plain/c.txt"}) {
    Put(rel, rel);
    Index(rel, Sha(rel), 5);
  }
  Index("d", "directory", 0, true);
  Index("d/sub", "directory", 0, true);
  Put("d/unindexed.txt", "new here");
  // One second after the deletion, so the file counts as changed since. Its row still holds the
  // old hash and time, so the decision must come from the file on disk and not from the index.
  Put("d/late.txt", "changed", deleted_at + 1);
  Index("d/late.txt", Sha("old"), 3);
  fs::create_symlink(outside, root_ / "d/ln");
  SetMtime(root_ / "d/ln", kOld);
  Index("d/ln", "l", 0);

  // e/ is entirely old and indexed: the whole tree goes.
  for (const char* rel : {"e/1.txt", "e/f/2.txt", "e/f/g/3.txt"}) {
    Put(rel, rel);
    Index(rel, Sha(rel), 5);
  }
  for (const char* rel : {"e", "e/f", "e/f/g"}) Index(rel, "directory", 0, true);
  Put("keep.txt", "unrelated");

  EXPECT_TRUE(Delete("d", deleted_at).success());
  EXPECT_TRUE(Delete("e", deleted_at).success());

  // d/plain is gone too: it had no row of its own, but once c.txt was removed nothing was left in
  // it. d stays because two files remain inside.
  EXPECT_EQ(Listing(root_), (std::set<std::string>{"d", "d/unindexed.txt", "d/late.txt",
                                                   "keep.txt"}));
  EXPECT_EQ(ReadFile(root_ / "d/late.txt"), "changed");
  EXPECT_EQ(Listing(outside), std::set<std::string>{"x"});
  EXPECT_EQ(ReadFile(outside / "x"), "secret");
  // d stays with what it kept, and so do their rows; what left d, and all
  // of e, is deleted as of the peer's deletion, not as of when it was seen.
  const auto index = LocalIndex(folder_.id);
  for (const char* rel : {"d", "d/late.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(index.at(rel).is_deleted);
  }
  // d/plain is not listed, since it never had an index row to turn into a tombstone.
  for (const char* rel : {"d/a.txt", "d/sub", "d/sub/b.txt", "d/plain/c.txt", "d/ln", "e",
                          "e/1.txt", "e/f", "e/f/2.txt", "e/f/g", "e/f/g/3.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(index.at(rel).is_deleted);
    EXPECT_EQ(index.at(rel).modified, deleted_at);
  }
}

// ---- PushRename -------------------------------------------------------------

using DataPushRenameTest = DataTest;

TEST_F(DataPushRenameTest, CopiesTheIndexedSourceIntoPlace) {
  // A little more than one chunk, so the copy is not limited to what fits into a single
  // kChunkBytes buffer.
  const std::string content = Pattern(kChunkBytes + 77, 9);
  Put("src.bin", content);
  Index("src.bin", Sha(content), static_cast<int64_t>(content.size()));
  Put("sub/dst.bin", "old destination");
  Index("sub/dst.bin", Sha("old destination"), 15);
  const int64_t modified = 1'600'000'000;

  int64_t expected_download = 0;
  // The first destination exists and must be replaced. The second needs its parent directories n
  // and n/e to be created.
  for (const char* dst : {"sub/dst.bin", "n/e/w.bin"}) {
    SCOPED_TRACE(dst);
    const PushRenameResponse resp = Rename("src.bin", dst, modified, 0600);
    ASSERT_TRUE(resp.success()) << resp.error_message();
    expected_download += static_cast<int64_t>(content.size());
    EXPECT_EQ(ReadFile(root_ / dst), content);
    // The source stays: this method only brings the content to the destination, and the old name
    // has to be removed by a deletion of its own.
    EXPECT_EQ(ReadFile(root_ / "src.bin"), content);
    const struct stat st = Lstat(root_ / dst);
    EXPECT_EQ(st.st_mtim.tv_sec, modified);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(Exists(root_ / (std::string(dst) + ".tmp-tessary-push")));
    const core::FileMetadata want{dst, modified, static_cast<int64_t>(content.size()),
                                  Sha(content), false, false, 0600, 0, core::StampOf(st)};
    EXPECT_EQ(LocalIndex(folder_.id)[dst], want);
  }
  // The copied bytes count as downloaded although nothing but the request crossed the network, so
  // this total grows without a matching history row.
  EXPECT_EQ(stats_->GetStats().total_download, expected_download);
  EXPECT_TRUE(History().empty());  // a rename is not a transfer
}

TEST_F(DataPushRenameTest, RefusesASourceThatIsNotWhatTheIndexSays) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // In each case the source cannot be shown to be the version the index describes: other content,
  // no live row, no file, or a link. The link case is the subtle one, because the content behind
  // the link does match the indexed hash, so comparing hashes alone would accept it.
  const Case cases[] = {
      {"content changed since indexed",
       [this] {
         Put("src.txt", "edited locally");
         Index("src.txt", Sha("what the peer saw"), 17);
       }},
      {"not indexed", [this] { Put("src.txt", "unknown"); }},
      {"tombstoned",
       [this] {
         Put("src.txt", "gone");
         ASSERT_TRUE(db_->MarkDeleted(folder_.id, "src.txt", kOld, Sha("gone")));
       }},
      {"indexed but missing on disk",
       [this] { Index("src.txt", Sha("missing"), 7); }},
      {"link to a matching file",
       [this] {
         Put("real.txt", "linked");
         // The target is relative and resolves from the link's own directory, so it reaches
         // real.txt within the same folder.
         fs::create_symlink("real.txt", root_ / "src.txt");
         Index("src.txt", Sha("linked"), 6);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case: each arranges its own source.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Rows outlive the files removed above. A tombstone or hash left by the previous case would
    // otherwise change why this one is refused.
    ASSERT_TRUE(db_->Exec("DELETE FROM file_index"));
    Put("dst.txt", "destination");
    c.arrange();
    // Taken after arrange, so the comparison below shows only what the rename did. A refusal must
    // not touch the index, not even to correct a stale source row.
    const auto index_before = LocalIndex(folder_.id);

    const PushRenameResponse resp = Rename("src.txt", "dst.txt", kOld);
    EXPECT_FALSE(resp.success());
    EXPECT_FALSE(resp.error_message().empty());
    EXPECT_EQ(ReadFile(root_ / "dst.txt"), "destination");
    EXPECT_FALSE(Exists(root_ / "dst.txt.tmp-tessary-push"));
    EXPECT_EQ(LocalIndex(folder_.id), index_before);
  }
  EXPECT_EQ(stats_->GetStats().total_download, 0);
}

// ---- Transfer statistics ----------------------------------------------------

using DataStatsTest = DataTest;

TEST_F(DataStatsTest, TransfersAreRecordedWithTheirOutcomeUnderTheRequestedFolder) {
  const std::string remote = "d0000000-0000-4000-8000-00000000000d";
  // The same folder can now be named by two IDs. One push uses the linked ID and the other our
  // own, to see which of them the record keeps.
  Link(folder_.id, remote, alice_.id);
  Put("up.bin", Pattern(1000, 5));

  PushBlockResponse good, bad;
  ASSERT_TRUE(Push(PushOf("good.txt", "good", Sha("good"), kOld, 0, remote), &good).ok());
  // The hash does not fit the content, so the call ends with an OK status and an unsuccessful
  // response.
  ASSERT_TRUE(Push(PushOf("bad.txt", "bad", Sha("not bad")), &bad).ok());
  ASSERT_TRUE(good.success());
  ASSERT_FALSE(bad.success());
  std::vector<BlockResponse> msgs;
  // A single block and then the whole file. The file has only 1000 bytes, all of them in block 0,
  // so both uploads have the same size.
  ASSERT_TRUE(Fetch("up.bin", {0}, &msgs).ok());
  ASSERT_TRUE(Fetch("up.bin", {-1}, &msgs).ok());

  const auto rows = History();
  ASSERT_EQ(rows.size(), 4u);
  // History keeps the ID the caller used, even though the file itself was written to our own
  // folder.
  EXPECT_EQ(rows[0].folder_id, remote);
  EXPECT_EQ(rows[0].action, "download");
  EXPECT_EQ(rows[0].path, "good.txt");
  EXPECT_EQ(rows[0].size, 4);
  EXPECT_TRUE(rows[0].success);

  EXPECT_EQ(rows[1].folder_id, kFolder);
  EXPECT_EQ(rows[1].action, "download");
  EXPECT_FALSE(rows[1].success);
  EXPECT_TRUE(rows[1].error.starts_with("hash mismatch")) << rows[1].error;

  for (const HistoryRow& r : {rows[2], rows[3]}) {
    EXPECT_EQ(r.action, "upload");
    EXPECT_EQ(r.path, "up.bin");
    EXPECT_EQ(r.size, 1000);
    EXPECT_TRUE(r.success);
  }
  const tracking::StatsSnapshot snap = stats_->GetStats();
  // Finished transfers must leave the active list whether they succeeded or failed, or the failed
  // push would seem to run forever.
  EXPECT_TRUE(snap.active_transfers.empty());
  // Two fetches of 1000 bytes each.
  EXPECT_EQ(snap.total_upload, 2000);
  // Four bytes of good and three of bad: the bytes of a failed push are counted as well, because
  // they did arrive.
  EXPECT_EQ(snap.total_download, 4 + 3);
}

}  // namespace
}  // namespace p2p::testing_support
