// When this node syncs with one peer: an active sync of every folder it
// shares with the peer at start, every interval and whenever a folder
// changes here; a passive sync whenever the peer sends an index.
//
// Thread safety: every member may be called from any thread. The scheduler
// owns one thread, started by Start and joined by Stop or destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"
#include "state/devices.h"
#include "sync/engine.h"

namespace sync_engine {

class Scheduler {
 public:
  // As the interval: no rounds of its own, not even the first one; only the
  // folders asked for through Sync, Trigger or a passive sync that had to
  // wait are synced. The caller is then the clock.
  static constexpr std::chrono::milliseconds kOnRequest{0};
  // How soon a folder with paths left to a later plan gets a round of its
  // own, whatever the interval: otherwise a path skipped for its cooldown
  // waits until something else about the folder changes, which may be never.
  static constexpr std::chrono::milliseconds kRetryAfter{10'000};

  // REQUIRES: `devices`, `semaphore` and everything `link` points at outlive
  // the scheduler.
  Scheduler(state::Devices& devices, const PeerLink& link, Semaphore& semaphore,
            std::chrono::milliseconds interval);
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Begins the active syncs. Call once this node's own server listens: the
  // first index we send makes the peer push to us at once, and a push that
  // finds nobody listening sends the peer's channel into reconnect back-off.
  void Start();
  // Ends the wait between rounds and joins the thread; a sync running at
  // that moment finishes first. Idempotent.
  void Stop();

  // Syncs against a whole index the peer sent. When a sync with this peer
  // is running right now, a second plan made meanwhile would move the same
  // files again: the next active round starts at once instead.
  void Passive(const core::FolderId& local, const std::vector<core::FileMetadata>& files);
  // The same for the peer's stored index (its changes are kept there).
  void PassiveStored(const core::FolderId& local);
  // Starts the next active round now instead of at the end of the interval.
  void Trigger();
  // Starts a round now that syncs only this local folder (with any other
  // folder already asked for). Asking again before that round begins adds
  // nothing.
  void Sync(const core::FolderId& local);

 private:
  void Run(std::stop_token stop);
  // The folders shared with or linked to the peer; empty (and logged) when
  // the database cannot say.
  std::vector<SyncFolder> Folders();

  // Constant after construction.
  state::Devices& devices_;
  const PeerLink link_;
  const std::chrono::milliseconds interval_;

  // True when `local` was handled here, false when a sync was running.
  bool RunPassive(const core::FolderId& local,
                  const std::function<core::Result<void>(const SyncFolder&)>& sync);

  Engine engine_;       // synchronizes itself
  std::mutex busy_mu_;  // held while a sync with the peer runs

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_: the next round syncs every folder, or these.
  bool triggered_ = false;
  std::set<std::string> requested_;

  std::jthread thread_;  // declared last: joined before the rest goes
};

}  // namespace sync_engine
