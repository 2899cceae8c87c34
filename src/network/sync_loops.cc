#include "network/sync_loops.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/tasks.h"
#include "core/time.h"
#include "logging/logging.h"
#include "state/devices.h"
#include "state/folders.h"
#include "sync/scheduler.h"

namespace network {
namespace {

constexpr std::string_view kSync = "SYNC";
constexpr std::string_view kServer = "SYNC_SRV";
constexpr std::string_view kShare = "SHARE";
constexpr std::string_view kReconcile = "RECONCILIATION";

// A peer listing more folders than this is cut short: each offer costs
// database writes every round.
constexpr int kMaxOffers = 1024;

using Clock = std::chrono::steady_clock;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sleeps `d` unless stopped first; false when stopped.
bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// One registered connection and everything that syncs over it.
struct PeerLoop {
  core::PeerId peer;
  std::string name;
  std::shared_ptr<PeerConnection> conn;
  // Declared before the scheduler, which holds references to them.
  std::shared_ptr<core::Semaphore> semaphore;
  sync_engine::PeerFeatures features;
  std::unique_ptr<sync_engine::Scheduler> scheduler;
  // Set once the connection this one replaced has stopped syncing and the
  // scheduler runs; until then pushed indexes wait for the scheduler.
  std::atomic<bool> ready{false};
  std::mutex stop_mu;   // serialises the ends of the loop
  std::jthread thread;  // the polling loop
};

}  // namespace

struct SyncLoops::Impl {
  explicit Impl(Options o) : options(std::move(o)), devices(*options.db), folders(*options.db) {}

  void RunLoop(PeerLoop* loop, std::stop_token stop);
  std::optional<std::vector<p2p::SharedFolderInfo>> ListOffers(PeerLoop& loop,
                                                               std::stop_token stop,
                                                               std::string* error);
  void Reconcile(PeerLoop& loop, const std::vector<p2p::SharedFolderInfo>& offers);
  void CheckDrift(const std::vector<p2p::SharedFolderInfo>& offers);
  void SyncTargets(PeerLoop& loop);
  void DoSyncForFolder(const core::FolderId& folder);
  void TriggerSyncForFolder(const core::FolderId& folder);
  std::shared_ptr<PeerLoop> Find(const core::PeerId& peer);
  std::shared_ptr<PeerLoop> IndexTarget(const core::PeerId& peer, const core::FolderId& local,
                                        std::string& name);
  // Ends the loop's thread and its scheduler and waits for both; any
  // number of threads may call it at once. REQUIRES: not on the loop's own
  // thread or its scheduler's.
  static void StopLoop(PeerLoop& loop);
  std::shared_ptr<core::Semaphore> Semaphore(const core::PeerId& peer, int64_t limit);
  // Runs `fn` on an owned thread, joined at Shutdown. False, with nothing
  // run, once Shutdown began.
  bool Spawn(std::function<void(std::stop_token)> fn);

  const Options options;
  state::Devices devices;
  state::Folders folders;

  std::mutex mu;
  // Guarded by mu: the loop of each registered connection, and loops of
  // connections that went and are still being stopped. A new connection's
  // loop first waits for its predecessor in either, so two loops never sync
  // one peer.
  std::map<core::PeerId, std::shared_ptr<PeerLoop>> loops;
  std::map<core::PeerId, std::shared_ptr<PeerLoop>> retiring;
  bool closed = false;

  std::mutex cooldown_mu;
  // Guarded by cooldown_mu: the last sync start of each local folder with
  // any peer, and the folders with a delayed sync scheduled.
  std::map<std::string, Clock::time_point> cooldowns;
  std::set<std::string> pending;

  std::mutex semaphores_mu;
  struct Limited {
    std::shared_ptr<core::Semaphore> semaphore;
    int64_t limit = 0;
  };
  std::map<core::PeerId, Limited> semaphores;  // guarded by semaphores_mu

  std::stop_source shutdown;
  core::TaskGroup tasks{shutdown.get_token(), [](const std::exception& e) {
                          logging::Error(kSync, "sync task failed: {}", e.what());
                        }};
};

bool SyncLoops::Impl::Spawn(std::function<void(std::stop_token)> fn) {
  return tasks.Spawn(std::move(fn));
}

// The loop that answers a peer's index for `local`, or none (logged) when
// this side has no outgoing connection to the peer or no such folder.
// `name` is set to the peer's display name either way.
std::shared_ptr<PeerLoop> SyncLoops::Impl::IndexTarget(const core::PeerId& peer,
                                                       const core::FolderId& local,
                                                       std::string& name) {
  if (auto n = devices.Name(peer); n && *n) name = **n;
  if (name.empty()) name = peer.str().substr(0, 8);
  auto loop = Find(peer);
  if (!loop) {
    logging::Debug(kServer, "No outgoing connection to {}, skipping (remote will sync)", name);
    return nullptr;
  }
  auto folder = folders.Get(local);
  if (!folder || !*folder) {
    logging::Error(kServer, "Failed to get folder {}: {}", local.str(),
                   folder ? "no such folder" : folder.error().message);
    return nullptr;
  }
  return loop;
}

std::shared_ptr<PeerLoop> SyncLoops::Impl::Find(const core::PeerId& peer) {
  std::lock_guard lock(mu);
  auto it = loops.find(peer);
  return it == loops.end() ? nullptr : it->second;
}

std::shared_ptr<core::Semaphore> SyncLoops::Impl::Semaphore(const core::PeerId& peer,
                                                           int64_t limit) {
  limit = std::max<int64_t>(1, limit);
  std::lock_guard lock(semaphores_mu);
  auto& entry = semaphores[peer];
  if (entry.semaphore && entry.limit == limit) return entry.semaphore;
  if (entry.semaphore) {
    logging::Info(kCategory, "Updating download concurrency limit for {}: {} -> {}", peer.str(),
                  entry.limit, limit);
  }
  entry = Limited{std::make_shared<core::Semaphore>(limit), limit};
  return entry.semaphore;
}

void SyncLoops::Impl::StopLoop(PeerLoop& loop) {
  std::lock_guard lock(loop.stop_mu);
  loop.thread.request_stop();
  if (loop.thread.joinable()) loop.thread.join();
  loop.scheduler->Stop();
}

std::optional<std::vector<p2p::SharedFolderInfo>> SyncLoops::Impl::ListOffers(
    PeerLoop& loop, std::stop_token stop, std::string* error) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + options.timing.list_deadline);
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  p2p::GetSharedFoldersRequest req;
  req.set_peer_id(options.self_id.str());
  p2p::GetSharedFoldersResponse resp;
  grpc::Status s = loop.conn->stub->GetSharedFolders(&ctx, req, &resp);
  if (!s.ok()) {
    *error = s.error_message().empty() ? "call failed" : s.error_message();
    return std::nullopt;
  }
  std::vector<p2p::SharedFolderInfo> out;
  for (const auto& f : resp.shared_folders()) {
    if (static_cast<int>(out.size()) == kMaxOffers) {
      logging::Warn(kSync, "Peer {} offers more than {} folders; the rest is ignored",
                    loop.peer.str(), kMaxOffers);
      break;
    }
    if (f.folder_id().empty()) continue;
    out.push_back(f);
  }
  return out;
}

void SyncLoops::Impl::Reconcile(PeerLoop& loop, const std::vector<p2p::SharedFolderInfo>& offers) {
  const int64_t now = UnixNow();
  std::vector<std::string> listed;
  for (const auto& f : offers) {
    listed.push_back(f.folder_id());
    state::PendingShare offer{f.folder_id(), loop.peer,
                              loop.name,     f.label(),
                              std::max<int64_t>(0, f.file_count()),
                              std::max<int64_t>(0, f.total_size()),
                              now};
    // The peer offers back a folder of ours that we share with it: the two
    // sides chose each other and the offer becomes a link.
    auto linked = devices.LinkMutualShare(offer);
    if (linked && *linked) continue;
    if (auto r = devices.RecordPendingShare(offer); !r) {
      logging::Error(kSync, "Sync Loop: Error updating pending share: {}", r.error().message);
    }
  }
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(options.timing.stale_offer_age);
  auto dropped = devices.DropStalePendingShares(loop.peer, listed, now - age.count());
  if (!dropped) {
    logging::Error(kSync, "Sync Loop: Error removing stale pending shares: {}",
                   dropped.error().message);
    return;
  }
  for (const auto& id : *dropped) {
    logging::Info(kSync, "Removed stale pending share {} from {} (no longer shared)", id,
                  loop.peer.str());
  }
}

void SyncLoops::Impl::CheckDrift(const std::vector<p2p::SharedFolderInfo>& offers) {
  if (options.scanner == nullptr) return;
  for (const auto& f : offers) {
    const core::FolderId id(f.folder_id());
    // Only a folder the peer knows by our own ID is ours to count.
    auto local = devices.FolderSummary(id);
    if (!local || !*local || (*local)->file_count == f.file_count()) continue;
    auto folder = folders.Get(id);
    if (!folder || !*folder) continue;
    logging::Warn(kReconcile, "Drift detected for folder '{}' (Remote: {}, Local: {}). Forcing scan.",
                  (*local)->label, f.file_count(), (*local)->file_count);
    Spawn([this, folder = **folder](std::stop_token) {
      auto changes = options.scanner->ScanFolder(folder);
      if (!changes) return;  // the next drift check tries again
      if (*changes == 0) {
        logging::Info(kReconcile, "Scan verified local state for {}, triggering sync to resolve drift",
                      folder.label);
      } else {
        logging::Info(kReconcile, "Scan found {} changes for {}, triggering immediate sync",
                      *changes, folder.label);
      }
      TriggerSyncForFolder(folder.id);
    });
  }
}

void SyncLoops::Impl::SyncTargets(PeerLoop& loop) {
  auto targets = devices.FoldersWith(loop.peer);
  if (!targets) {
    logging::Error(kSync, "Cannot list sync targets of {}: {}", loop.peer.str(),
                   targets.error().message);
    return;
  }
  if (targets->empty()) {
    logging::Debug(kSync, "No sync targets found for peer {}", loop.peer.str());
    return;
  }
  logging::Info(kSync, "Found {} sync targets for peer {}", targets->size(), loop.peer.str());
  std::vector<core::FolderId> selected;
  size_t skipped = 0;
  {
    std::lock_guard lock(cooldown_mu);
    const auto now = Clock::now();
    for (const auto& t : *targets) {
      auto [it, fresh] = cooldowns.try_emplace(t.local.id.str(), now);
      if (!fresh && now - it->second < options.timing.periodic_cooldown) {
        ++skipped;
        continue;
      }
      it->second = now;
      selected.push_back(t.local.id);
    }
  }
  if (selected.empty()) return;
  logging::Debug(kSync, "Syncing {} folders with peer {} (Skipped {} due to cooldown)",
                 selected.size(), loop.peer.str(), skipped);
  for (const auto& id : selected) loop.scheduler->Sync(id);
}

void SyncLoops::Impl::RunLoop(PeerLoop* loop, std::stop_token stop) {
  SyncTargets(*loop);
  int failures = 0;
  std::optional<Clock::time_point> last_drift;
  while (SleepFor(options.timing.round, stop)) {
    std::string error;
    auto offers = ListOffers(*loop, stop, &error);
    if (stop.stop_requested()) break;
    if (!offers) {
      ++failures;
      logging::Warn(kSync, "Sync Loop: Error getting shared folders from {} ({}/{}): {}",
                    loop->peer.str(), failures, options.timing.max_list_failures, error);
      if (failures < options.timing.max_list_failures) continue;
      logging::Error(kSync, "Sync Loop: Too many errors from {}, triggering disconnection",
                     loop->peer.str());
      // On a thread of its own: dropping the connection ends this loop.
      if (options.disconnect) {
        Spawn([this, peer = loop->peer](std::stop_token) { options.disconnect(peer); });
      }
      return;
    }
    Reconcile(*loop, *offers);
    SyncTargets(*loop);
    const auto now = Clock::now();
    if (!last_drift || now - *last_drift >= options.timing.drift_interval) {
      CheckDrift(*offers);
      last_drift = now;
    }
    failures = 0;
  }
  if (!shutdown.stop_requested()) {
    logging::Info(kSync, "Sync loop: Peer {} disconnected, stopping sync loop", loop->peer.str());
  }
}

void SyncLoops::Impl::TriggerSyncForFolder(const core::FolderId& folder) {
  {
    std::lock_guard lock(cooldown_mu);
    const auto now = Clock::now();
    auto it = cooldowns.find(folder.str());
    if (it != cooldowns.end() && now - it->second < options.timing.on_demand_spacing) {
      if (pending.insert(folder.str()).second) {
        // Rounded up: a truncated wait would start the sync just before
        // the spacing has passed.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            options.timing.on_demand_spacing - (now - it->second));
        Spawn([this, folder, wait](std::stop_token stop) {
          if (SleepFor(wait, stop)) DoSyncForFolder(folder);
        });
      }
      return;
    }
    cooldowns[folder.str()] = now;
    pending.erase(folder.str());
  }
  DoSyncForFolder(folder);
}

void SyncLoops::Impl::DoSyncForFolder(const core::FolderId& folder) {
  {
    std::lock_guard lock(cooldown_mu);
    cooldowns[folder.str()] = Clock::now();
    pending.erase(folder.str());
  }
  std::vector<std::shared_ptr<PeerLoop>> connected;
  {
    std::lock_guard lock(mu);
    for (const auto& [peer, loop] : loops) connected.push_back(loop);
  }
  if (connected.empty()) return;
  auto local = folders.Get(folder);
  if (!local || !*local) return;
  logging::Info(kSync, "Syncing folder '{}' with {} peers", (*local)->label, connected.size());
  for (const auto& loop : connected) {
    logging::Debug(kSync, "Checking if we should sync folder {} with peer {}", (*local)->label,
                   loop->name);
    auto with = devices.FoldersWith(loop->peer);
    if (!with) continue;
    auto it = std::ranges::find_if(*with, [&](const auto& f) { return f.local.id == folder; });
    if (it == with->end()) continue;
    logging::Debug(kSync, "Starting sync for folder {} (Local) -> {} (Remote) with peer {}",
                   folder.str(), it->remote_id, loop->name);
    // The peer's own scheduler runs it: a second engine beside it would plan
    // the same files twice.
    loop->scheduler->Sync(folder);
  }
}

SyncLoops::SyncLoops(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SyncLoops::~SyncLoops() { Shutdown(); }

void SyncLoops::OnConnected(const core::PeerId& peer, std::shared_ptr<PeerConnection> conn) {
  if (!conn || !conn->stub) return;
  auto loop = std::make_shared<PeerLoop>();
  loop->peer = peer;
  loop->name = conn->info.name.empty() ? "Unknown Peer" : conn->info.name;
  loop->conn = std::move(conn);
  const auto& o = impl_->options;
  loop->semaphore =
      impl_->Semaphore(peer, o.max_concurrent_downloads ? o.max_concurrent_downloads() : 1);
  sync_engine::PeerLink link = o.link;
  link.client = loop->conn->stub.get();
  link.db = o.db;
  link.peer_id = peer;
  link.peer_name = loop->name;
  link.features = &loop->features;
  loop->scheduler = std::make_unique<sync_engine::Scheduler>(
      impl_->devices, link, *loop->semaphore, sync_engine::Scheduler::kOnRequest);

  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  std::shared_ptr<PeerLoop> before;
  for (auto* m : {&impl_->loops, &impl_->retiring}) {
    if (auto it = m->find(peer); it != m->end()) {
      // A replaced connection without a disconnection in between: its loop
      // is told to stop now and waited for below.
      it->second->thread.request_stop();
      if (!before) before = it->second;
      m->erase(it);
    }
  }
  // The thread starts under mu, so Shutdown (which takes the loop out of
  // the map under mu) always finds a started thread to join.
  loop->thread = std::jthread([impl = impl_.get(), raw = loop.get(),
                               before = std::move(before)](std::stop_token stop) mutable {
    if (before) {
      Impl::StopLoop(*before);
      before.reset();
    }
    if (stop.stop_requested()) return;
    raw->scheduler->Start();
    raw->ready.store(true);
    impl->RunLoop(raw, stop);
  });
  impl_->loops[peer] = std::move(loop);
}

void SyncLoops::OnDisconnected(const core::PeerId& peer) {
  std::shared_ptr<PeerLoop> loop;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->loops.find(peer);
    if (it == impl_->loops.end()) return;
    loop = std::move(it->second);
    impl_->loops.erase(it);
    impl_->retiring[peer] = loop;
    loop->thread.request_stop();
  }
  // Stopping waits for a sync in progress: not on the caller's thread,
  // which may be the manager's or a task of ours.
  auto reap = [impl = impl_.get(), loop, peer](std::stop_token) {
    Impl::StopLoop(*loop);
    std::lock_guard lock(impl->mu);
    if (auto it = impl->retiring.find(peer); it != impl->retiring.end() && it->second == loop) {
      impl->retiring.erase(it);
    }
  };
  if (!impl_->Spawn(reap)) reap({});
}

void SyncLoops::TriggerSyncForFolder(const core::FolderId& folder) {
  impl_->TriggerSyncForFolder(folder);
}

void SyncLoops::HandleReceivedIndex(const core::PeerId& peer, const core::FolderId& local,
                                    std::vector<core::FileMetadata> files) {
  logging::Info(kServer, "Processing received index from peer {} for folder {} ({} files)",
                peer.str(), local.str(), files.size());
  std::string name;
  auto loop = impl_->IndexTarget(peer, local, name);
  if (!loop) return;
  if (loop->ready.load()) {
    loop->scheduler->Passive(local, files);
  } else {
    // The replaced connection is still finishing: the scheduler's first
    // round exchanges indexes anyway.
    loop->scheduler->Sync(local);
  }
  logging::Info(kServer, "Completed processing index from {}", name);
}

void SyncLoops::HandleStoredIndex(const core::PeerId& peer, const core::FolderId& local) {
  std::string name;
  auto loop = impl_->IndexTarget(peer, local, name);
  if (!loop) return;
  if (loop->ready.load()) {
    loop->scheduler->PassiveStored(local);
  } else {
    loop->scheduler->Sync(local);
  }
  logging::Info(kServer, "Completed processing index from {}", name);
}

void SyncLoops::NotifyPeerOfPendingShare(const core::PeerId& peer, const core::FolderId& folder) {
  auto loop = impl_->Find(peer);
  if (!loop) {
    logging::Debug(kShare, "Peer {} not connected, they will see the share when they connect",
                   peer.str());
    return;
  }
  logging::Info(kShare, "Sending immediate share notification to peer {}", peer.str());
  auto summary = impl_->devices.FolderSummary(folder);
  if (!summary || !*summary) {
    logging::Error(kShare, "Failed to get folder info: {}",
                   summary ? "no such folder" : summary.error().message);
    return;
  }
  p2p::NotifyPendingShareRequest req;
  req.set_peer_id(impl_->options.self_id.str());
  req.set_peer_name(impl_->options.self_name);
  req.mutable_folder()->set_folder_id(folder.str());
  req.mutable_folder()->set_label((*summary)->label);
  req.mutable_folder()->set_file_count((*summary)->file_count);
  req.mutable_folder()->set_total_size((*summary)->total_size);
  impl_->Spawn([conn = loop->conn, name = loop->name, peer, req = std::move(req),
                deadline = impl_->options.timing.notify_deadline](std::stop_token stop) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
    p2p::NotifyPendingShareResponse resp;
    grpc::Status s = conn->stub->NotifyPendingShare(&ctx, req, &resp);
    if (!s.ok()) {
      logging::Error(kShare, "Error calling NotifyPendingShare on peer {}: {}", peer.str(),
                     s.error_message());
    } else if (resp.success()) {
      logging::Info(kShare, "Successfully notified peer {} about folder '{}'", name,
                    req.folder().label());
    } else {
      logging::Warn(kShare, "Peer {} failed to process share notification", name);
    }
  });
}

std::shared_ptr<core::Semaphore> SyncLoops::GetPeerSemaphore(const core::PeerId& peer,
                                                             int64_t limit) {
  return impl_->Semaphore(peer, limit);
}

void SyncLoops::Shutdown() {
  std::vector<std::shared_ptr<PeerLoop>> loops;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto* m : {&impl_->loops, &impl_->retiring}) {
      for (auto& [peer, loop] : *m) loops.push_back(std::move(loop));
      m->clear();
    }
  }
  impl_->shutdown.request_stop();
  for (const auto& loop : loops) Impl::StopLoop(*loop);
  // Tasks may be inside `disconnect`, which comes back through
  // OnDisconnected: no lock of ours is held while they are joined.
  impl_->tasks.Close();
}

}  // namespace network
