/*
 * Compares the blocks of a local file with a peer's and pushes over the peer's version only those
 * that differ. CompareBlocks asks for a summary while it hashes our file, then has the differing
 * groups listed; an answer without groups is taken as a whole list. A list reaches the caller only
 * once CheckWholeList or CheckGroups has accepted it. PushChanged turns the comparison into byte
 * ranges and streams them: true means the peer took the file, false that it should be pushed
 * whole, and an error that the push failed or the peer is busy.
 */
#include "sync/delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "core/fd.h"
#include "logging/logging.h"
#include "p2p/server.h"
#include "sync/transfer.h"

namespace sync_engine {

// The code alone could mean another cancellation, so the text must match too. It is searched for,
// not compared whole, because Call puts "peer busy: " before it.
bool IsPeerReceiving(const core::Error& e) {
  return e.code == core::Errc::kCancelled &&
         e.message.find(p2p::kTransferUnderWay) != std::string::npos;
}
bool IsPeerNewer(const core::Error& e) {
  return e.code == core::Errc::kPeer && e.message.find(p2p::kNewerVersionHeld) != std::string::npos;
}
namespace {

using namespace std::chrono_literals;

// The largest block this node accepts in a block list.
constexpr int64_t kMaxBlockBytes = 16 << 20;
// The most data one push message carries: a range of 300000 bytes goes as 131072, 131072 and
// 37856.
constexpr size_t kChunkBytes = 131072;

// A gRPC status may come without a message; its code number then keeps the error from being blank.
core::Error StatusError(const grpc::Status& s) {
  return core::Error{PeerErrc(s),
                     s.error_message().empty()
                         ? "rpc failed with code " + std::to_string(s.error_code())
                         : s.error_message()};
}

std::unexpected<core::Error> Bad(std::string why) {
  return core::Fail(core::Errc::kPeer, "invalid block list: " + why);
}

// A whole list is used only when it describes exactly `size` bytes in
// blocks of one size laid end to end: offsets and lengths come from our
// check, not the peer's word.
core::Result<PeerBlockList> CheckWholeList(p2p::BlockListResponse resp, int64_t size) {
  const auto& blocks = resp.blocks();
  PeerBlockList out;
  out.size = size;
  // An empty list fits only an empty file. Its block_size stays 0 and count() is 0, so no caller
  // may divide by that block size.
  if (blocks.empty()) {
    if (size != 0) return Bad("no blocks");
    out.response = std::move(resp);
    return out;
  }
  // The first block sets the size for the rest. A file of one block therefore has its own length
  // as block size: 5000 bytes in one block give 5000.
  const int64_t block = blocks[0].size();
  if (block <= 0 || block > kMaxBlockBytes) return Bad(fmt::format("block size {}", block));
  int64_t end = 0;
  for (int i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const bool last = i + 1 == blocks.size();
    // Only the last block may be shorter, and none may be empty: 300 bytes in blocks of 128 must
    // come as 128, 128 and 44 at offsets 0, 128 and 256. The limit on each size also keeps the sum
    // in `end` far from overflow.
    if (b.offset() != end || b.size() <= 0 || b.size() > block || (!last && b.size() != block)) {
      return Bad(fmt::format("block {} at {} of {} bytes", i, b.offset(), b.size()));
    }
    end += b.size();
  }
  if (end != size) return Bad(fmt::format("{} bytes listed for a file of {}", end, size));
  out.block_size = block;
  out.listed.resize(static_cast<size_t>(blocks.size()));
  // A whole list describes every block, so no entry is -1 and Listed never returns null for it.
  for (int i = 0; i < blocks.size(); ++i) out.listed[static_cast<size_t>(i)] = i;
  out.response = std::move(resp);
  return out;
}

core::Result<p2p::BlockListResponse> Call(p2p::Tessary::StubInterface& client,
                                          const p2p::BlockListRequest& req) {
  grpc::ClientContext ctx;
  // Without a deadline gRPC would wait on a silent peer indefinitely.
  ctx.set_deadline(std::chrono::system_clock::now() + 30min);
  p2p::BlockListResponse resp;
  if (grpc::Status s = client.GetBlockList(&ctx, req, &resp); !s.ok()) {
    // Told apart before StatusError and returned in the form IsPeerReceiving recognises, so
    // callers can wait instead of treating the peer as failed.
    if (s.error_code() == grpc::StatusCode::ABORTED && s.error_message() == p2p::kTransferUnderWay) {
      return core::Fail(core::Errc::kCancelled, "peer busy: " + s.error_message());
    }
    return std::unexpected(core::Wrap(StatusError(s), "get block list failed"));
  }
  return resp;
}

// The layout a summary-first answer claims, checked against what was asked.
core::Result<void> CheckLayout(const p2p::BlockListResponse& r, int64_t size, int64_t group,
                               int64_t block_size) {
  // Group numbers mean the same blocks on both sides only when the groups are equally long.
  if (r.group_blocks() != group) {
    return Bad(fmt::format("groups of {} blocks, asked for {}", r.group_blocks(), group));
  }
  if (r.file_size() != size) {
    return Bad(fmt::format("{} bytes listed for a file of {}", r.file_size(), size));
  }
  // A `block_size` of 0 accepts any size within the limit, as for the summary. The second answer
  // must repeat the summary's size, or its groups would cover other bytes than those compared.
  if (r.block_size() <= 0 || r.block_size() > kMaxBlockBytes ||
      (block_size != 0 && r.block_size() != block_size)) {
    return Bad(fmt::format("block size {}", r.block_size()));
  }
  return {};
}

// Which of the peer's groups differ from ours: all of them when our blocks
// are cut differently or we have none.
std::vector<int32_t> DifferingGroups(const p2p::BlockListResponse& summary,
                                     const tracking::FileSignature& ours, int64_t block_size) {
  std::vector<tracking::GroupHash> mine;
  if (ours.block_size == block_size) {
    mine = tracking::SummarizeBlocks(ours.blocks, tracking::kSummaryGroupBlocks);
  }
  std::vector<int32_t> differ;
  for (int g = 0; g < summary.group_hashes_size(); ++g) {
    const std::string& theirs = summary.group_hashes(g);
    const auto k = static_cast<size_t>(g);
    // memcmp does not look at the length of `theirs`; CompareBlocks has checked each group hash
    // before it gets here.
    if (k >= mine.size() || std::memcmp(theirs.data(), mine[k].data(), mine[k].size()) != 0) {
      // Pushed in ascending order, which the binary searches in CheckGroups depend on.
      differ.push_back(g);
    }
  }
  return differ;
}

// The blocks of `differ` as the peer listed them, each where it belongs:
// every group asked for whole, nothing else, and every block left out one
// we hold at the same place with the same size.
core::Result<PeerBlockList> CheckGroups(p2p::BlockListResponse resp, int64_t size,
                                        int64_t block_size, const std::vector<int32_t>& differ,
                                        std::span<const tracking::BlockSignature> own) {
  const int64_t group = tracking::kSummaryGroupBlocks;
  PeerBlockList out;
  out.size = size;
  out.block_size = block_size;
  out.summarized = true;
  // Rounds up without adding to `size`, which could overflow for a huge claimed size. With blocks
  // of 128, 300 bytes give 2 + 1 = 3 and 256 bytes give 2.
  const int64_t count = size / block_size + (size % block_size != 0);
  if (resp.blocks_size() > count) {
    return Bad(fmt::format("{} blocks listed for a file of {}", resp.blocks_size(), count));
  }
  // Every block is listed or held here: the size the peer's index claims
  // costs this side no more than that.
  if (count > resp.blocks_size() + static_cast<int64_t>(own.size())) {
    return Bad(fmt::format("{} blocks, {} listed and {} held here", count, resp.blocks_size(),
                           own.size()));
  }
  out.listed.assign(static_cast<size_t>(count), -1);
  int64_t prev = -1;
  for (int k = 0; k < resp.blocks_size(); ++k) {
    const p2p::BlockInfo& b = resp.blocks(k);
    // A negative offset, or one off a block boundary, becomes -1 and fails the next test, since
    // `prev` is never below -1. With blocks of 128, offset 256 is block 2 and offset 200 is
    // refused.
    const int64_t i =
        b.offset() >= 0 && b.offset() % block_size == 0 ? b.offset() / block_size : -1;
    // Indexes must rise strictly, which refuses duplicates as well as disorder. The range is
    // tested before SizeOf, so the length is worked out only for a block inside the file.
    if (i <= prev || i >= count || b.size() != out.SizeOf(i) ||
        b.strong_hash().size() != tracking::kStrongHashSize ||
        !std::binary_search(differ.begin(), differ.end(), static_cast<int32_t>(i / group))) {
      return Bad(fmt::format("block {} at {} of {} bytes", k, b.offset(), b.size()));
    }
    out.listed[static_cast<size_t>(i)] = k;
    prev = i;
  }
  // Walks all blocks, not just the listed ones, to find gaps. Ten blocks in groups of four would
  // start at 0, 4 and 8, the last group holding two.
  for (int64_t first = 0; first < count; first += group) {
    const int64_t end = std::min(count, first + group);
    const bool asked =
        std::binary_search(differ.begin(), differ.end(), static_cast<int32_t>(first / group));
    for (int64_t i = first; i < end; ++i) {
      if (asked && out.listed[static_cast<size_t>(i)] < 0) {
        return Bad(fmt::format("group at block {} listed in part", first));
      }
      // An entry left at -1 stands for our own block of that index, so that block has to exist at
      // the same offset and length.
      if (!asked && (i >= static_cast<int64_t>(own.size()) ||
                     own[static_cast<size_t>(i)].offset != out.OffsetOf(i) ||
                     own[static_cast<size_t>(i)].size != out.SizeOf(i))) {
        return Bad(fmt::format("block {} left out but not held here", i));
      }
    }
  }
  out.response = std::move(resp);
  return out;
}

}  // namespace

core::Result<BlockComparison> CompareBlocks(p2p::Tessary::StubInterface& client,
                                            const p2p::BlockListRequest& req, int64_t size,
                                            int own_fd) {
  BlockComparison out;
  // The request goes out without group fields, so only a whole list is accepted, and `ours` stays
  // empty.
  if (own_fd < 0) {
    auto whole = Call(client, req);
    if (!whole) return std::unexpected(whole.error());
    auto theirs = CheckWholeList(std::move(*whole), size);
    if (!theirs) return std::unexpected(theirs.error());
    out.theirs = std::move(*theirs);
    return out;
  }

  // Both sides read their file at once: the peer for its summary, we for
  // ours. The hashing thread is joined before anything it fills is read.
  p2p::BlockListRequest ask = req;
  ask.set_group_blocks(static_cast<int32_t>(tracking::kSummaryGroupBlocks));
  ask.set_summary_only(true);
  core::Result<tracking::FileSignature> own =
      core::Fail(core::Errc::kInternal, "our blocks were not hashed");
  core::Result<p2p::BlockListResponse> summary;
  {
    std::jthread hasher([&] {
      try {
        own = tracking::ComputeBlockSignatures(
            own_fd, {.block_size = tracking::kDefaultBlockSize, .weak = false});
      } catch (const std::exception& e) {
        // An exception leaving the thread's function would end the process through std::terminate.
        own = core::Fail(core::Errc::kInternal, std::string("hash blocks: ") + e.what());
      }
    });
    // Even if this call fails at once, the end of the scope waits for the hasher, so the error
    // returns only after our file has been read.
    summary = Call(client, ask);
  }
  if (!summary) return std::unexpected(summary.error());
  // Unreadable, our file is no base: every group is asked for.
  if (own) out.ours = std::move(*own);
  // A protobuf number that was not set reads as 0, which is how an answer from such a peer shows.
  if (summary->group_blocks() == 0) {  // a peer that ignores summaries
    auto theirs = CheckWholeList(std::move(*summary), size);
    if (!theirs) return std::unexpected(theirs.error());
    out.theirs = std::move(*theirs);
    return out;
  }
  if (auto ok = CheckLayout(*summary, size, tracking::kSummaryGroupBlocks, 0); !ok) {
    return std::unexpected(ok.error());
  }
  const int64_t block_size = summary->block_size();
  const int64_t count = size / block_size + (size % block_size != 0);
  // Rounds up: ten blocks in groups of four would give 13 / 4 = 3 groups.
  const int64_t groups =
      (count + tracking::kSummaryGroupBlocks - 1) / tracking::kSummaryGroupBlocks;
  // Too few hashes would leave the missing groups out of `differ`, and CheckGroups would take them
  // as equal to ours.
  if (summary->group_hashes_size() != groups) {
    return Bad(fmt::format("{} group hashes for {} groups", summary->group_hashes_size(), groups));
  }
  for (const std::string& h : summary->group_hashes()) {
    if (h.size() != tracking::kStrongHashSize) {
      return Bad(fmt::format("a {}-byte group hash", h.size()));
    }
  }
  const std::vector<int32_t> differ = DifferingGroups(*summary, out.ours, block_size);

  p2p::BlockListResponse listed;
  // With no differing group the second call is saved: `listed` stays empty, and CheckGroups marks
  // each block as ours after checking that we hold it.
  if (!differ.empty()) {
    ask.set_summary_only(false);
    for (const int32_t g : differ) ask.add_groups(g);
    auto r = Call(client, ask);
    if (!r) return std::unexpected(r.error());
    if (auto ok = CheckLayout(*r, size, tracking::kSummaryGroupBlocks, block_size); !ok) {
      return std::unexpected(ok.error());
    }
    listed = std::move(*r);
  }
  auto theirs = CheckGroups(std::move(listed), size, block_size, differ, out.ours.blocks);
  if (!theirs) return std::unexpected(theirs.error());
  out.theirs = std::move(*theirs);
  return out;
}

core::Result<bool> TransferManager::PushChanged(p2p::PushBlockRequest msg,
                                                const core::FileMetadata& remote, int fd,
                                                int64_t size, const std::string& id) {
  const std::string& rel = msg.relative_path();
  p2p::BlockListRequest req;
  req.set_folder_id(msg.folder_id());
  req.set_relative_path(rel);
  req.set_version_hash(remote.version_hash);
  auto compared = CompareBlocks(*link_.client, req, remote.size, fd);
  // A busy peer is passed on as an error, because a whole push would have to wait as well. Other
  // failures cost only the shortcut.
  if (!compared && IsPeerReceiving(compared.error())) return std::unexpected(compared.error());
  if (!compared) {
    logging::Debug(kCategory, "Pushing '{}' whole: {}", rel, compared.error().message);
    return false;
  }
  const PeerBlockList& theirs = compared->theirs;
  const auto& ours = compared->ours.blocks;
  // The end of the last hashed block is how many bytes the hasher saw; an empty file gives 0.
  const int64_t read_size = ours.empty() ? 0 : ours.back().offset + ours.back().size;
  // Changing under us, or unreadable: the whole push says how.
  if (read_size != size || compared->ours.block_size != tracking::kDefaultBlockSize) return false;

  // Our blocks the peer's version lacks, as ranges in file order.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t i = 0; i < ours.size(); ++i) {
    const tracking::BlockSignature& b = ours[i];
    const auto at = static_cast<int64_t>(i);
    // Blocks are compared only at the same index, so content that moved to another offset counts
    // as changed.
    bool same =
        at < theirs.count() && theirs.OffsetOf(at) == b.offset && theirs.SizeOf(at) == b.size;
    if (same) {
      // Null means the summary already found this block equal, so `same` stays true without a hash
      // to compare.
      if (const p2p::BlockInfo* t = theirs.Listed(at)) {
        same =
            t->strong_hash().size() == b.strong_hash.size() &&
            std::memcmp(t->strong_hash().data(), b.strong_hash.data(), b.strong_hash.size()) == 0;
      }
    }
    if (same) continue;
    // Neighbouring blocks join into one range: with blocks of 128, changes in blocks 1, 2 and 5
    // give 128 to 384 and 640 to 768.
    if (!ranges.empty() && ranges.back().second == b.offset) {
      ranges.back().second += b.size;
    } else {
      ranges.emplace_back(b.offset, b.offset + b.size);
    }
  }

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5min);
  p2p::PushBlockResponse resp;
  auto writer = link_.client->PushBlocks(&ctx, &resp);
  // `msg` is reused for the whole stream, so every message repeats the new length and the version
  // the blocks are laid over.
  msg.set_total_size(size);
  msg.set_base_version_hash(remote.version_hash);
  int64_t sent = 0;
  bool open = true;
  auto send = [&](int64_t offset, int64_t len, bool last) -> core::Result<void> {
    std::string& chunk = *msg.mutable_data();
    chunk.resize(static_cast<size_t>(len));
    auto read = core::ReadFullAt(fd, chunk, offset);
    if (!read) return std::unexpected(core::Wrap(std::move(read.error()), "read error"));
    if (static_cast<int64_t>(*read) != len) {
      return core::Fail(core::Errc::kIo, rel + " shrank while pushed");
    }
    msg.set_offset(offset);
    msg.set_is_final(last);
    // A write refused means the peer answered early; its answer says why.
    open = writer->Write(msg);
    sent += len;
    link_.stats->UpdateTransfer(id, len);
    return {};
  };
  core::Result<void> status;
  // A file cut off at a block boundary has nothing to send, yet the peer still needs a final
  // message with the new total size.
  if (ranges.empty()) status = send(0, 0, true);
  for (size_t r = 0; r < ranges.size() && status && open; ++r) {
    for (int64_t at = ranges[r].first; at < ranges[r].second && status && open;) {
      const int64_t len = std::min<int64_t>(kChunkBytes, ranges[r].second - at);
      // Final only for the chunk that ends the last range, so no earlier message closes the file.
      status = send(at, len, r + 1 == ranges.size() && at + len == ranges[r].second);
      at += len;
    }
  }
  if (!status) {
    // Cancelled before Finish, so that the peer does not see a normal end of the stream after only
    // part of the ranges.
    ctx.TryCancel();
    // Abandoned: the stream's status says nothing more than `status`.
    (void)writer->Finish();
    return std::unexpected(status.error());
  }
  if (open) writer->WritesDone();
  // gRPC fills `resp` by the time Finish returns, so its fields are read only after this succeeds.
  if (grpc::Status s = writer->Finish(); !s.ok()) {
    return std::unexpected(core::Wrap(StatusError(s), "failed to complete push"));
  }
  // Tested before success(), since a changed base calls for a whole push and is not a failure.
  if (resp.base_mismatch()) {
    logging::Info(kCategory,
                  "{} no longer holds the version of '{}' it announced; pushing it whole",
                  link_.peer_name, rel);
    return false;
  }
  if (!resp.success()) {
    return core::Fail(core::Errc::kPeer, "push rejected: " + resp.error_message());
  }
  logging::Info(kCategory, "Pushed '{}' to {} ({} changed bytes of {})", rel, link_.peer_name, sent,
                size);
  return true;
}

}  // namespace sync_engine
