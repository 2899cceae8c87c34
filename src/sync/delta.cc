#include "sync/delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "core/fd.h"
#include "logging/logging.h"
#include "sync/transfer.h"

namespace sync_engine {
namespace {

using namespace std::chrono_literals;

// The largest block this node accepts in a block list.
constexpr int64_t kMaxBlockBytes = 16 << 20;
constexpr size_t kChunkBytes = 131072;

core::Error StatusError(const grpc::Status& s) {
  return core::Error{core::Errc::kPeer, s.error_message().empty()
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
  if (blocks.empty()) {
    if (size != 0) return Bad("no blocks");
    out.response = std::move(resp);
    return out;
  }
  const int64_t block = blocks[0].size();
  if (block <= 0 || block > kMaxBlockBytes) return Bad(fmt::format("block size {}", block));
  int64_t end = 0;
  for (int i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const bool last = i + 1 == blocks.size();
    if (b.offset() != end || b.size() <= 0 || b.size() > block || (!last && b.size() != block)) {
      return Bad(fmt::format("block {} at {} of {} bytes", i, b.offset(), b.size()));
    }
    end += b.size();
  }
  if (end != size) return Bad(fmt::format("{} bytes listed for a file of {}", end, size));
  out.block_size = block;
  out.listed.resize(static_cast<size_t>(blocks.size()));
  for (int i = 0; i < blocks.size(); ++i) out.listed[static_cast<size_t>(i)] = i;
  out.response = std::move(resp);
  return out;
}

}  // namespace

core::Result<PeerBlockList> CheckPeerBlockList(p2p::BlockListResponse resp, int64_t size,
                                               int32_t group_blocks,
                                               std::span<const tracking::BlockSignature> own) {
  if (resp.group_blocks() == 0) return CheckWholeList(std::move(resp), size);
  if (group_blocks <= 0) return Bad("a summary answer to a request for the whole list");
  if (resp.group_blocks() != group_blocks) {
    return Bad(fmt::format("groups of {} blocks, asked for {}", resp.group_blocks(), group_blocks));
  }
  if (resp.file_size() != size) {
    return Bad(fmt::format("{} bytes listed for a file of {}", resp.file_size(), size));
  }
  const int64_t bs = resp.block_size();
  if (bs <= 0 || bs > kMaxBlockBytes) return Bad(fmt::format("block size {}", bs));
  PeerBlockList out;
  out.size = size;
  out.block_size = bs;
  out.summarized = true;
  const int64_t count = size / bs + (size % bs != 0);
  if (resp.blocks_size() > count) {
    return Bad(fmt::format("{} blocks listed for a file of {}", resp.blocks_size(), count));
  }
  out.listed.assign(static_cast<size_t>(count), -1);
  int64_t prev = -1;
  for (int k = 0; k < resp.blocks_size(); ++k) {
    const p2p::BlockInfo& b = resp.blocks(k);
    const int64_t i = b.offset() >= 0 && b.offset() % bs == 0 ? b.offset() / bs : -1;
    if (i <= prev || i >= count || b.size() != out.SizeOf(i) ||
        b.strong_hash().size() != tracking::kStrongHashSize) {
      return Bad(fmt::format("block {} at {} of {} bytes", k, b.offset(), b.size()));
    }
    out.listed[static_cast<size_t>(i)] = k;
    prev = i;
  }
  // A group is listed whole or not at all; a block left out must be one we
  // hold ourselves, at the same place and of the same size.
  for (int64_t first = 0; first < count; first += group_blocks) {
    const int64_t end = std::min(count, first + group_blocks);
    const auto begin_it = out.listed.begin() + first, end_it = out.listed.begin() + end;
    const auto absent = std::count(begin_it, end_it, -1);
    if (absent != 0 && absent != end - first) {
      return Bad(fmt::format("group at block {} listed in part", first));
    }
    if (absent == 0) continue;
    for (int64_t i = first; i < end; ++i) {
      if (i >= static_cast<int64_t>(own.size()) || own[static_cast<size_t>(i)].offset != out.OffsetOf(i) ||
          own[static_cast<size_t>(i)].size != out.SizeOf(i)) {
        return Bad(fmt::format("block {} left out but not held here", i));
      }
    }
  }
  out.response = std::move(resp);
  return out;
}

core::Result<PeerBlockList> FetchBlockList(p2p::Tessary::StubInterface& client,
                                           p2p::BlockListRequest req, int64_t size,
                                           std::span<const tracking::BlockSignature> own) {
  if (!own.empty()) {
    req.set_group_blocks(static_cast<int32_t>(tracking::kSummaryGroupBlocks));
    for (const tracking::GroupHash& h : tracking::SummarizeBlocks(own, tracking::kSummaryGroupBlocks)) {
      req.add_group_hashes(h.data(), h.size());
    }
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30min);
  p2p::BlockListResponse resp;
  if (grpc::Status s = client.GetBlockList(&ctx, req, &resp); !s.ok()) {
    return std::unexpected(core::Wrap(StatusError(s), "get block list failed"));
  }
  return CheckPeerBlockList(std::move(resp), size, req.group_blocks(), own);
}

core::Result<bool> TransferManager::PushChanged(p2p::PushBlockRequest msg,
                                                const core::FileMetadata& remote, int fd,
                                                int64_t size, const std::string& id) {
  const std::string& rel = msg.relative_path();
  auto own = tracking::ComputeFileSignature(fd, tracking::kDefaultBlockSize);
  if (!own) return std::unexpected(core::Wrap(own.error(), "block signature"));
  const auto& ours = own->blocks;
  const int64_t read_size = ours.empty() ? 0 : ours.back().offset + ours.back().size;
  if (read_size != size) return false;  // changing under us: the whole push says so

  p2p::BlockListRequest req;
  req.set_folder_id(msg.folder_id());
  req.set_relative_path(rel);
  req.set_version_hash(remote.version_hash);
  auto theirs = FetchBlockList(*link_.client, std::move(req), remote.size, ours);
  if (!theirs) {
    logging::Debug(kCategory, "Pushing '{}' whole: {}", rel, theirs.error().message);
    return false;
  }
  // Our blocks the peer's version lacks, as ranges in file order.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t i = 0; i < ours.size(); ++i) {
    const tracking::BlockSignature& b = ours[i];
    const auto at = static_cast<int64_t>(i);
    bool same = at < theirs->count() && theirs->OffsetOf(at) == b.offset &&
                theirs->SizeOf(at) == b.size;
    if (same) {
      if (const p2p::BlockInfo* t = theirs->Listed(at)) {
        same = t->strong_hash().size() == b.strong_hash.size() &&
               std::memcmp(t->strong_hash().data(), b.strong_hash.data(), b.strong_hash.size()) == 0;
      }
    }
    if (same) continue;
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
  if (ranges.empty()) status = send(0, 0, true);
  for (size_t r = 0; r < ranges.size() && status && open; ++r) {
    for (int64_t at = ranges[r].first; at < ranges[r].second && status && open;) {
      const int64_t len = std::min<int64_t>(kChunkBytes, ranges[r].second - at);
      status = send(at, len, r + 1 == ranges.size() && at + len == ranges[r].second);
      at += len;
    }
  }
  if (!status) {
    ctx.TryCancel();
    // Abandoned: the stream's status says nothing more than `status`.
    (void)writer->Finish();
    return std::unexpected(status.error());
  }
  if (open) writer->WritesDone();
  if (grpc::Status s = writer->Finish(); !s.ok()) {
    return std::unexpected(core::Wrap(StatusError(s), "failed to complete push"));
  }
  if (resp.base_mismatch()) {
    logging::Info(kCategory, "{} no longer holds the version of '{}' it announced; pushing it whole",
                  link_.peer_name, rel);
    return false;
  }
  if (!resp.success()) {
    return core::Fail(core::Errc::kPeer, "push rejected: " + resp.error_message());
  }
  logging::Info(kCategory, "Pushed '{}' to {} ({} changed bytes of {})", rel, link_.peer_name,
                sent, size);
  return true;
}

}  // namespace sync_engine
