// The serving side of changed-block transfers over real gRPC and TLS on
// loopback: block lists answered against a caller's summary, and pushes that
// send only changed ranges over a version this node is named to hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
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

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000d1";
// The base is indexed at kOld and pushes are dated kNew, so a push is always the later version;
// the edit made at kOld + 5 still falls before it.
constexpr int64_t kOld = 1'000'000'000;
constexpr int64_t kNew = 1'500'000'000;
constexpr int64_t kBlock = kBlockSize;

std::string Sha(std::string_view s) { return crypto::Sha256Hex(s); }

class DeltaServerTest : public SharedFolderFixture {
 protected:
  DeltaServerTest() : SharedFolderFixture(kFolder, "d") {}

  // Leaves disk and index in agreement on size, time and hash, the state from which the tests then
  // disturb one side. The ASSERT returns from this helper alone, so after a failure the calling
  // test still runs on.
  void PutIndexed(const std::string& rel, const std::string& content, int64_t mtime = kOld) {
    WriteFile(root_ / rel, content);
    // Must follow the write, which would otherwise leave the current time on the file and make it
    // differ from the row below.
    SetMtime(root_ / rel, mtime);
    ASSERT_TRUE(db_->UpdateFile(folder_.id, rel, static_cast<int64_t>(content.size()), mtime,
                                Sha(content), false, 0644));
  }

  // The summary of `content` as the peer computes it.
  std::vector<std::string> Summary(const std::string& content, int64_t group) {
    // The scratch file sits beside the shared folder, not in it, so it never becomes folder
    // content. Each call overwrites it.
    const fs::path p = tmp_.path() / "summary-source";
    WriteFile(p, content);
    auto sig = tracking::ComputeFileSignature(p, kBlock);
    EXPECT_TRUE(sig.has_value());
    std::vector<std::string> out;
    if (!sig) return out;
    // Each group of blocks gives one hash, the last group taking what remains: 301 blocks in
    // groups of 100 give four hashes, the fourth covering a single block. They become byte strings
    // so they compare directly with the response's group_hashes.
    for (const auto& h : tracking::SummarizeBlocks(sig->blocks, group)) {
      out.emplace_back(h.begin(), h.end());
    }
    return out;
  }

  // Returns the status unchecked, because some tests expect a refusal. A group of 0 asks for the
  // plain whole list, without any grouping.
  grpc::Status List(const std::string& rel, int32_t group, bool summary_only,
                    const std::vector<int32_t>& groups, BlockListResponse* resp) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    BlockListRequest req;
    req.set_folder_id(kFolder);
    req.set_relative_path(rel);
    req.set_group_blocks(group);
    req.set_summary_only(summary_only);
    for (const int32_t g : groups) req.add_groups(g);
    return stub_->GetBlockList(&ctx, req, resp);
  }
};

TEST_F(DeltaServerTest, ASummaryThenOnlyTheGroupsAskedFor) {
  // 301 blocks: groups of 256 make two, the second of 45 blocks.
  const std::string here = Pattern(300 * kBlock + 5, 1);
  PutIndexed("big.bin", here);
  // Half-open, so range(256, 301) yields 256 to 300, the 45 blocks of the second group.
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  struct Case {
    const char* name;
    int32_t group;
    bool summary_only;
    std::vector<int32_t> groups;
    std::vector<int64_t> listed;  // block indices, in order
    std::vector<std::string> hashes;
  };
  // A group g covers blocks from g * group onwards, so group 270 of size 1 is just block 270. The
  // answer is in file order without repeats: {1, 0} lists 0 to 300, and {1, 1, 7, 1 << 30} lists
  // group 1 once and passes over the two numbers beyond the end.
  const Case cases[] = {
      {"the summary", 256, true, {}, {}, Summary(here, 256)},
      {"the summary in groups of 100", 100, true, {}, {}, Summary(here, 100)},
      {"the second group", 256, false, {1}, range(256, 301), {}},
      {"both groups, asked out of order", 256, false, {1, 0}, range(0, 301), {}},
      {"repeats and groups past the end", 256, false, {1, 1, 7, 1 << 30}, range(256, 301), {}},
      {"no group", 256, false, {}, {}, {}},
      {"one block of groups of one", 1, false, {270}, {270}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockListResponse resp;
    const grpc::Status st = List("big.bin", c.group, c.summary_only, c.groups, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.group_blocks(), c.group);
    EXPECT_EQ(resp.file_size(), static_cast<int64_t>(here.size()));
    EXPECT_EQ(resp.block_size(), kBlock);
    std::vector<int64_t> got;
    // Dividing the offset gives the index even for the short last block: it holds 5 bytes but
    // starts at 300 * kBlock, hence 300.
    for (const BlockInfo& b : resp.blocks()) got.push_back(b.offset() / kBlock);
    EXPECT_EQ(got, c.listed);
    // Block requests expect an empty list here, so hashes and blocks never arrive in the same
    // answer.
    EXPECT_EQ(std::vector<std::string>(resp.group_hashes().begin(), resp.group_hashes().end()),
              c.hashes);
  }
  // A listed block is described as in a whole list, weak hash included.
  BlockListResponse whole, one;
  ASSERT_TRUE(List("big.bin", 0, false, {}, &whole).ok());
  EXPECT_EQ(whole.blocks_size(), 301);
  EXPECT_EQ(whole.group_blocks(), 0);
  ASSERT_TRUE(List("big.bin", 256, false, {1}, &one).ok());
  // Group 1 starts at block 256, so its entry 14 is block 270 of the whole list. The size check
  // keeps the index below in range.
  ASSERT_GT(one.blocks_size(), 14);
  EXPECT_EQ(one.blocks(14).SerializeAsString(), whole.blocks(270).SerializeAsString());
}

// Summaries are what a changed-block push or download starts with; one of a
// file this node is receiving would describe content about to be replaced.
class ClaimedPathTest : public DeltaServerTest {
 protected:
  // SetUp calls this before it builds the server, so the claims are in place from the first call.
  // The server gets a bare pointer to a member that is destroyed before the base fixture's
  // server_; TearDown shuts the server down before either goes.
  void Configure(Server::Options& options) override { options.transfer_claims = &claims_; }
  tracking::PathLocks claims_;
};

TEST_F(ClaimedPathTest, ASummaryOfAPathBeingReceivedIsAskedAgainLater) {
  const std::string here = Pattern(3 * kBlock, 2);
  PutIndexed("big.bin", here);
  {
    // The claim is keyed by the full path on disk and lasts until the end of this block. The same
    // request is repeated after it and must then succeed, with one hash for the three blocks.
    const auto claim = claims_.Lock(root_ / "big.bin");
    BlockListResponse resp;
    const grpc::Status st = List("big.bin", 256, true, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(st.error_message(), kTransferUnderWay);
    // A peer that knows no summaries still gets its whole list.
    BlockListResponse whole;
    ASSERT_TRUE(List("big.bin", 0, false, {}, &whole).ok());
    EXPECT_EQ(whole.blocks_size(), 3);
  }
  BlockListResponse resp;
  const grpc::Status st = List("big.bin", 256, true, {}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.group_hashes_size(), 1);
}

TEST_F(DeltaServerTest, AHostileSummaryRequestIsRefused) {
  PutIndexed("a.bin", Pattern(3 * kBlock, 2));
  struct Case {
    const char* name;
    int32_t group;
    std::vector<int32_t> groups;
    std::string why;
  };
  // One bad entry refuses the whole request, as with {0, -3}. The last case repeats the valid
  // group 0 for 131073 entries, so it is the count that is refused and not a group number.
  const Case cases[] = {
      {"negative group size", -1, {}, "-1 blocks per group"},
      {"huge group size", 1 << 20, {}, "1048576 blocks per group"},
      {"negative group", 256, {0, -3}, "group -3"},
      {"too many groups", 256, std::vector<int32_t>((1 << 17) + 1, 0), "131073 groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockListResponse resp;
    const grpc::Status st = List("a.bin", c.group, false, c.groups, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "invalid block summary request: " + c.why);
    EXPECT_EQ(resp.blocks_size(), 0);
  }
}

// A push of changed ranges over the version the sender names: the rest is
// taken from this node's file only when it is exactly that version as
// indexed; otherwise the distinct answer, and the file stays as it was.
TEST_F(DeltaServerTest, ChangedRangesAreFilledOnlyFromTheNamedIndexedVersion) {
  const std::string base = Pattern(4 * kBlock + 100, 3);
  std::string pushed = base;
  // Flips one bit in the second block and keeps the size, so the range {kBlock, kBlock} carries
  // the whole difference between base and pushed.
  pushed[kBlock + 9] ^= 0x40;
  struct Case {
    const char* name;
    // Runs after PutIndexed, so it can move the disk or the index away from the other.
    std::function<void()> arrange;  // after the base is indexed
    std::string named;              // the base version the push names
    // Chunks as (offset, length) of `pushed`.
    std::vector<std::pair<int64_t, int64_t>> chunks;
    bool ok;
    bool base_mismatch;
  };
  // As long as the base, so swapping it in cannot be noticed by size.
  const std::string other = Pattern(4 * kBlock + 100, 4);
  // The last case sends offset 2 * kBlock before kBlock. It must fail without base_mismatch, since
  // the named base is right and the ranges are at fault.
  const Case cases[] = {
      {"the indexed version", [] {}, Sha(base), {{kBlock, kBlock}}, true, false},
      {"a version not indexed here", [] {}, Sha(other), {{kBlock, kBlock}}, false, true},
      {"edited since it was indexed",
       [&] {
         WriteFile(root_ / "d.bin", other);
         SetMtime(root_ / "d.bin", kOld + 5);
       },
       Sha(base),
       {{kBlock, kBlock}},
       false,
       true},
      {"changed in place under the same size and time",
       [&] {
         // Size and time still match the index row here, so nothing but the content itself shows
         // that this is no longer the base.
         WriteFile(root_ / "d.bin", other);
         SetMtime(root_ / "d.bin", kOld);
       },
       Sha(base),
       {{kBlock, kBlock}},
       false,
       true},
      {"gone from the index",
       [&] { ASSERT_TRUE(db_->MarkDeleted(folder_.id, "d.bin", kOld, Sha(base))); },
       Sha(base),
       {{kBlock, kBlock}},
       false,
       true},
      {"ranges out of order", [] {}, Sha(base), {{2 * kBlock, 10}, {kBlock, kBlock}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutIndexed("d.bin", base);
    c.arrange();
    // Read after arrange, so a refused push is held to the edited content where a case edits the
    // file, not to the base.
    const std::string before = ReadFile(root_ / "d.bin");
    // The counter runs on across cases, so the check below uses the difference.
    const int64_t received_before = stats_->GetStats().total_download;

    grpc::ClientContext ctx;
    Deadline(ctx);
    PushBlockResponse resp;
    auto writer = stub_->PushBlocks(&ctx, &resp);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      PushBlockRequest m;
      m.set_folder_id(kFolder);
      m.set_relative_path("d.bin");
      m.set_version_hash(Sha(pushed));
      m.set_total_size(static_cast<int64_t>(pushed.size()));
      m.mutable_modified()->set_seconds(kNew);
      m.set_base_version_hash(c.named);
      m.set_offset(c.chunks[i].first);
      m.set_data(pushed.substr(static_cast<size_t>(c.chunks[i].first),
                               static_cast<size_t>(c.chunks[i].second)));
      m.set_is_final(i + 1 == c.chunks.size());
      // Write returns false once the stream is closed, as when the server has refused. The reason
      // is then available from Finish, so the loop stops without failing the test.
      if (!writer->Write(m)) break;  // answered early
    }
    writer->WritesDone();
    const grpc::Status st = writer->Finish();
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_TRUE(resp.success()) << resp.error_message();
      // One block came from the peer; the other three and the 100-byte tail had to come from the
      // local file.
      EXPECT_EQ(ReadFile(root_ / "d.bin"), pushed);
      EXPECT_EQ(db_->GetIndex(folder_.id)->at("d.bin").version_hash, Sha(pushed));
      // Only the changed block crossed the wire.
      EXPECT_EQ(stats_->GetStats().total_download - received_before, kBlock);
    } else {
      // A refusal may be a failed status or an OK call with success unset; either one counts.
      EXPECT_FALSE(st.ok() && resp.success());
      EXPECT_EQ(resp.base_mismatch(), c.base_mismatch) << resp.error_message();
      EXPECT_EQ(ReadFile(root_ / "d.bin"), before);
    }
    // Checked after success and refusal alike: no transfer temporary may stay next to d.bin.
    for (const auto& e : fs::directory_iterator(root_)) {
      EXPECT_FALSE(e.path().filename().string().find(".tmp-tessary") != std::string::npos)
          << e.path();
    }
    // Drops the row, whether newly pushed or marked deleted, so the next case indexes its base
    // into an empty table.
    ASSERT_TRUE(db_->Exec("DELETE FROM file_index", {}));
  }
}

}  // namespace
}  // namespace p2p::testing_support
