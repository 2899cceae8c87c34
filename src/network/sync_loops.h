// When a folder is synced with which connected peer: one loop per outgoing
// connection that polls the folders the peer offers, turns its offers into
// links and pending shares, syncs what this node shares with it and checks
// for drift; on-demand syncs after local changes; indexes a peer pushes;
// immediate share notices; one download semaphore per peer.
//
// Every sync with one peer goes through that peer's one scheduler, so two
// plans for the same peer never run side by side.
//
// Thread safety: every member may be called from any thread. The composition
// root wires the manager's on_connected / on_disconnected to OnConnected /
// OnDisconnected and the peer server's index callbacks to
// HandleReceivedIndex / HandleStoredIndex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/semaphore.h"
#include "core/types.h"
#include "network/manager.h"
#include "state/state.h"
#include "sync/engine.h"
#include "tracking/scanner.h"

namespace network {

// Times of the sync loops; tests shorten them.
struct SyncTiming {
  std::chrono::milliseconds round{5000};
  std::chrono::milliseconds list_deadline{10000};
  int max_list_failures = 3;
  std::chrono::milliseconds periodic_cooldown{15000};
  std::chrono::milliseconds on_demand_spacing{500};
  std::chrono::milliseconds stale_offer_age{60000};
  std::chrono::milliseconds drift_interval{60000};
  std::chrono::milliseconds notify_deadline{5000};
};

class SyncLoops {
 public:
  struct Options {
    core::PeerId self_id;
    std::string self_name;
    state::DB* db = nullptr;  // required; outlives the loops
    // What every engine built here shares with the node (db, stats, locks,
    // temporary files, served files, rules, transfer claims, self_id). The
    // client, peer ID and name, features and conflict memory are filled in
    // per peer.
    sync_engine::PeerLink link;
    // Rescans a folder whose file count drifted from the peer's; may be null
    // (no drift check).
    tracking::Scanner* scanner = nullptr;
    // The configured per-peer download limit, read whenever an engine is
    // built (at least 1 is used).
    std::function<int64_t()> max_concurrent_downloads;
    // The third poll in a row failed: the manager drops the connection.
    // Called on a thread of its own, never under a lock of the loops.
    std::function<void(const core::PeerId& peer)> disconnect;
    SyncTiming timing;
  };

  explicit SyncLoops(Options options);
  ~SyncLoops();  // Shutdown()
  SyncLoops(const SyncLoops&) = delete;
  SyncLoops& operator=(const SyncLoops&) = delete;

  // A connection was registered (a replacement ends the older loop first).
  void OnConnected(const core::PeerId& peer, std::shared_ptr<PeerConnection> conn);
  // The peer's connection was closed or replaced: its loop ends.
  void OnDisconnected(const core::PeerId& peer);

  // Syncs one local folder with every connected peer it is shared with or
  // linked to, spaced so a burst of changes gives one sync now and at most
  // one more shortly after.
  void TriggerSyncForFolder(const core::FolderId& folder);
  // The peer server's index callbacks: an index the peer pushed, or the
  // peer's stored index after a delta.
  void HandleReceivedIndex(const core::PeerId& peer, const core::FolderId& local,
                           std::vector<core::FileMetadata> files);
  void HandleStoredIndex(const core::PeerId& peer, const core::FolderId& local);
  // Tells a connected peer at once that `folder` is now shared with it.
  void NotifyPeerOfPendingShare(const core::PeerId& peer, const core::FolderId& folder);
  // The peer's download semaphore with `limit` permits (a changed limit
  // gives engines built afterwards a new one).
  std::shared_ptr<core::Semaphore> GetPeerSemaphore(const core::PeerId& peer, int64_t limit);

  // Ends every loop and delayed sync and joins them. Idempotent.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace network
