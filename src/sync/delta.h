// Finding which blocks of a file differ between this node and a peer without
// moving the whole block list: each side summarises its list as one hash per
// group of blocks, and only the groups that differ are listed block by
// block. Used by a download (which blocks to fetch) and by a push (which
// blocks to send over the peer's own version).
//
// Thread safety: free functions with no state; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "p2p/tessary.grpc.pb.h"
#include "tracking/blocks.h"

namespace sync_engine {

// A peer's block list of one file, checked: blocks of `block_size` laid end
// to end over `size` bytes, none beyond what the peer was asked about.
struct PeerBlockList {
  int64_t size = 0;
  int64_t block_size = 0;
  // One entry per block of the peer's file: the index of its description in
  // response.blocks(), or -1 where the peer's summary said the block is the
  // same as ours at that index (same size and hash).
  std::vector<int> listed;
  // The answer came summary-first (false: a whole list, as every peer gives).
  bool summarized = false;
  p2p::BlockListResponse response;

  int64_t count() const { return static_cast<int64_t>(listed.size()); }
  int64_t OffsetOf(int64_t i) const { return i * block_size; }
  int64_t SizeOf(int64_t i) const { return std::min(block_size, size - OffsetOf(i)); }
  const p2p::BlockInfo* Listed(int64_t i) const {
    const int k = listed[static_cast<size_t>(i)];
    return k < 0 ? nullptr : &response.blocks(k);
  }
};

// Checks `resp`, the answer to a block list request that asked for groups
// of `group_blocks` blocks (0: the whole list) against `own`, as describing
// exactly `size` bytes. Whole lists are accepted whatever was asked: a peer
// that speaks only the base protocol ignores the summary. Errors are kPeer
// and say what the peer got wrong.
core::Result<PeerBlockList> CheckPeerBlockList(p2p::BlockListResponse resp, int64_t size,
                                               int32_t group_blocks,
                                               std::span<const tracking::BlockSignature> own);

// Asks the peer for its block list as `req` names it, summary-first against
// `own` (our blocks of the version we hold; empty: the whole list), and
// checks the answer as CheckPeerBlockList does.
core::Result<PeerBlockList> FetchBlockList(p2p::Tessary::StubInterface& client,
                                           p2p::BlockListRequest req, int64_t size,
                                           std::span<const tracking::BlockSignature> own);

}  // namespace sync_engine
