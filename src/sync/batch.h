// Many small files moved in one call each way: new files fetched whole and
// small files pushed, up to p2p::kMaxBatchFiles files and
// p2p::kMaxBatchBytes bytes per call. Each file of a batch keeps what a call
// of its own would give it: path checks, transfer claims, its transfer
// record, its own verified hash, the target check under the path lock, and
// an outcome of its own; one file's failure fails only that file. Received
// files are flushed, placed and recorded together (tracking::GroupCommit).
//
// A peer that does not know the batched calls answers UNIMPLEMENTED: the
// link's features then say so, and every file of that batch is handed back
// to be run on its own.
//
// Thread safety: as TransferManager; batches of different paths may run at
// once.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "core/error.h"
#include "sync/plan.h"
#include "sync/transfer.h"

namespace sync_engine {

// What became of one operation of a batch.
struct BatchOutcome {
  // The batch could not take it (the peer does not speak batches, the file
  // is no longer new or small, another transfer of it is under way): run
  // it on its own. `result` means nothing then.
  bool run_alone = false;
  core::Result<void> result;
};

// Operations run under one permit each: one operation, or a batch of
// several of one kind (all downloads or all uploads).
using OpUnit = std::vector<const SyncOp*>;

// Groups `ops` into units, keeping their order: a download of a new small
// file (no local row or a tombstone, nothing at the target) and an upload
// of a small file join the open batch of their kind; every other
// operation is a unit of its own. Without `batches`, every unit is one
// operation.
std::vector<OpUnit> GroupIntoBatches(std::span<const SyncOp> ops, const std::filesystem::path& root,
                                     bool batches);

class BatchTransfer {
 public:
  // REQUIRES: what `link` points at and `features` outlive this object.
  BatchTransfer(const PeerLink& link, PeerFeatures& features) : link_(link), features_(features) {}

  // Fetches the remote entries of `ops` (downloads) in one call. One
  // outcome per operation, in order.
  std::vector<BatchOutcome> Download(std::span<const SyncOp* const> ops, const SyncFolder& folder);
  // Pushes the local entries of `ops` (uploads) in one call.
  std::vector<BatchOutcome> Push(std::span<const SyncOp* const> ops, const SyncFolder& folder);

 private:
  const PeerLink link_;
  PeerFeatures& features_;
};

}  // namespace sync_engine
