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

// The peer is receiving this path itself right now (its download from us,
// or another push): nothing to compare or move until that is done.
bool IsPeerReceiving(const core::Error& e);
// The peer refused a push because it holds or deleted the path later: the
// plan that sent it was overtaken, and the next one fetches that version.
bool IsPeerNewer(const core::Error& e);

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

// Our blocks against the peer's.
struct BlockComparison {
  PeerBlockList theirs;
  // Our file's blocks, strong hashes only (weak_hash 0); empty without one.
  tracking::FileSignature ours;
};

// Learns which blocks of the peer's file that `req` names (`size` bytes by
// the peer's index) differ from those of our file open at `own_fd` (-1: we
// have none; the whole list is asked for). The peer summarises its blocks
// while we hash ours, then lists only the groups whose hashes differ; a peer
// that speaks only the base protocol answers the whole list, which is used
// as it is. Everything the peer claims is checked against `size` and the
// groups asked for; errors are kPeer and say what it got wrong ("invalid
// block list: ...").
core::Result<BlockComparison> CompareBlocks(p2p::Tessary::StubInterface& client,
                                            const p2p::BlockListRequest& req, int64_t size,
                                            int own_fd);

}  // namespace sync_engine
