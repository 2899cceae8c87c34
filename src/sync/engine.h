// Synchronises folders with one peer: exchanges indexes, plans by
// last-writer-wins, and executes the plan in three phases (resumed
// downloads, creations and updates, deletions) under the peer's concurrency
// limit.
//
// With a peer that keeps indexes between exchanges, each exchange carries
// only what changed since what the other side holds, both sides store what
// they received (state::PeerIndex), and a plan covers only the paths that
// changed on either side since the last plan, plus those whose operation
// did not happen. The first plan of an engine covers every path, so nothing
// is lost across a restart. A peer that speaks only the base protocol gets
// and sends whole indexes, planned whole, as before.
//
// Thread safety: syncs of one engine run one after another (sync_mu_);
// different engines of the same peer may run at once and share the peer's
// semaphore, the tracker and the database.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/semaphore.h"
#include "core/time.h"
#include "sync/batch.h"
#include "sync/plan.h"
#include "sync/transfer.h"
#include "tracking/conflict_name.h"

namespace sync_engine {

// The per-peer limit on operations in flight, shared by that peer's engines.
using Semaphore = core::Semaphore;

// The longest one index exchange may take, both indexes included.
inline constexpr std::chrono::seconds kIndexExchangeDeadline{30};

// Where a conflict keeps the local version.
using tracking::ConflictName;

class Engine {
 public:
  // REQUIRES: everything `link` points at and `semaphore` outlive the engine.
  Engine(const PeerLink& link, Semaphore& semaphore);

  // Active sync: our index out, theirs back, then plan and execute. True
  // when the exchange should run again at once (the peer could not apply
  // our changes and wants the whole index).
  bool StartSync(const SyncFolder& folder);
  // Passive sync: plan and execute against a whole index the peer sent us.
  core::Result<void> ProcessRemoteIndex(const std::vector<core::FileMetadata>& files,
                                        const SyncFolder& folder);
  // Passive sync against the peer's stored index: plans what changed.
  core::Result<void> ProcessStoredIndex(const SyncFolder& folder);
  // Local folder ids with paths a plan left to the next one (a cooldown, a
  // superseded transfer): they need a round even if nothing else changes.
  std::set<std::string> FoldersWithRetries();
  // How many plans this engine has made; a round with nothing changed on
  // either side makes none.
  uint64_t plans_made() const { return plans_made_.load(); }
  // Sends our index and returns the peer's. A stream that ends without a
  // complete, parseable index from the peer is an error, never an empty
  // index: taken as one, it would have us upload everything.
  core::Result<Index> ExchangeMetadata(const SyncFolder& folder, const Index& local);
  void ExecutePlan(const std::vector<SyncOp>& plan, const SyncFolder& folder);

  // The node is stopping: a running sync dispatches no further operation,
  // waits for permits and the index exchange end at once. Operations
  // already running finish (their calls carry deadlines). Irreversible.
  void Stop() { stop_.request_stop(); }

 private:
  // `whole`: the maps are the whole indexes; otherwise they hold only some
  // paths and the content lookups search the stored indexes.
  std::vector<SyncOp> Plan(const Index& local, const Index& remote, const SyncFolder& folder,
                           bool whole = true);
  // Sends `req` and returns the peer's answer, its entries bounded and
  // checked. An answer in several messages is merged into the first.
  core::Result<p2p::IndexUpdateRequest> Exchange(const SyncFolder& folder,
                                                 p2p::IndexUpdateRequest req);
  // Plans the paths changed on either side since the last plan of this
  // folder (all paths for the first) and executes the plan. REQUIRES:
  // sync_mu_ held.
  core::Result<void> PlanChanges(const SyncFolder& folder);
  // Paths to plan again next time: their operation failed, waited out a
  // cooldown, lost to a local edit or never started.
  void Retry(const SyncFolder& folder, const std::string& path);
  void ExecuteOpsParallel(const std::vector<SyncOp>& ops, const SyncFolder& folder);
  // Runs each unit under one permit of the peer's semaphore.
  void ExecuteUnits(const std::vector<OpUnit>& units, const SyncFolder& folder);
  // Executes one operation and reports its outcome to the tracker.
  void RunOp(const SyncOp& op, const SyncFolder& folder);
  // Executes a batch; every operation's outcome is reported as RunOp
  // reports it, and those the batch could not take run on their own.
  void RunUnit(const OpUnit& unit, const SyncFolder& folder);
  void Report(const SyncOp& op, const core::Result<void>& r, const SyncFolder& folder);
  PeerFeatures& features() { return link_.features != nullptr ? *link_.features : own_features_; }
  core::Result<void> Execute(const SyncOp& op, const SyncFolder& folder);
  // Copies `source` to the remote entry's path, replacing only what `base`
  // describes there (none: only where no file is).
  core::Result<void> PerformLocalCopy(const std::string& source, const core::FileMetadata& remote,
                                      const std::optional<core::FileMetadata>& base,
                                      const SyncFolder& folder);
  core::Result<void> PerformDelete(const core::FileMetadata& remote, const SyncFolder& folder);
  core::Result<void> ResolveConflict(const core::FileMetadata& remote, const SyncFolder& folder);

  const PeerLink link_;
  Semaphore& semaphore_;
  TransferManager transfer_;
  PeerFeatures own_features_;  // used when link_.features is null
  BatchTransfer batch_;
  tracking::RuleSets own_rules_;  // used when link_.rules is null
  std::mutex sync_mu_;  // held for the whole of one sync
  std::stop_source stop_;

  // How far each folder's plans have got, by local folder id.
  struct Planned {
    bool all_once = false;  // a plan over every path was made
    int64_t local = 0;      // our index's sequence planned up to
    int64_t received = 0;   // the stored peer index's batches planned up to
    // The ignore rules the last plan used: entries they kept out are in no
    // change set, so other rules need a plan over every path.
    std::shared_ptr<const tracking::FolderRules> rules;
  };
  std::map<std::string, Planned> planned_;  // guarded by sync_mu_
  std::mutex retry_mu_;
  std::map<std::string, std::set<std::string>> retry_;  // guarded by retry_mu_
  std::atomic<uint64_t> plans_made_{0};
  // Set by the first operation of a plan that finds the peer unreachable:
  // the operations not yet started are then left to the next plan instead
  // of each failing on its own.
  std::atomic<bool> peer_lost_{false};
  std::atomic<bool> abandon_logged_{false};
  // Leaves `count` operations to the next plan when the peer is lost; true
  // if it did.
  bool AbandonIfPeerLost(size_t count);
};

}  // namespace sync_engine
