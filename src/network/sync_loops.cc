#include "network/sync_loops.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "state/devices.h"
#include "sync/scheduler.h"

namespace network {

// One scheduler per connected peer; nothing more.
struct SyncLoops::Impl {
  explicit Impl(Options o) : options(std::move(o)), devices(*options.db) {}

  struct Loop {
    std::shared_ptr<PeerConnection> conn;
    std::shared_ptr<core::Semaphore> semaphore;
    sync_engine::PeerFeatures features;
    sync_engine::ConflictDeferrals conflicts;
    std::unique_ptr<sync_engine::Scheduler> scheduler;
  };

  const Options options;
  state::Devices devices;
  std::mutex mu;
  std::map<core::PeerId, std::shared_ptr<Loop>> loops;  // guarded by mu
  bool stopped = false;                                   // guarded by mu

  std::shared_ptr<Loop> Find(const core::PeerId& peer) {
    std::lock_guard lock(mu);
    auto it = loops.find(peer);
    return it == loops.end() ? nullptr : it->second;
  }
};

SyncLoops::SyncLoops(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SyncLoops::~SyncLoops() { Shutdown(); }

void SyncLoops::OnConnected(const core::PeerId& peer, std::shared_ptr<PeerConnection> conn) {
  OnDisconnected(peer);
  auto loop = std::make_shared<Impl::Loop>();
  loop->conn = conn;
  const int64_t limit =
      impl_->options.max_concurrent_downloads ? impl_->options.max_concurrent_downloads() : 1;
  loop->semaphore = std::make_shared<core::Semaphore>(std::max<int64_t>(1, limit));
  sync_engine::PeerLink link = impl_->options.link;
  link.client = conn->stub.get();
  link.peer_id = peer;
  link.peer_name = conn->info.name.empty() ? peer.str() : conn->info.name;
  link.self_id = impl_->options.self_id;
  link.features = &loop->features;
  link.conflicts = &loop->conflicts;
  loop->scheduler = std::make_unique<sync_engine::Scheduler>(impl_->devices, link, *loop->semaphore,
                                                             impl_->options.timing.round);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->loops[peer] = loop;
  }
  loop->scheduler->Start();
}

void SyncLoops::OnDisconnected(const core::PeerId& peer) {
  std::shared_ptr<Impl::Loop> loop;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->loops.find(peer);
    if (it == impl_->loops.end()) return;
    loop = std::move(it->second);
    impl_->loops.erase(it);
  }
  loop->scheduler->Stop();
}

void SyncLoops::TriggerSyncForFolder(const core::FolderId&) {
  std::vector<std::shared_ptr<Impl::Loop>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, l] : impl_->loops) all.push_back(l);
  }
  for (auto& l : all) l->scheduler->Trigger();
}

void SyncLoops::HandleReceivedIndex(const core::PeerId& peer, const core::FolderId& local,
                                    std::vector<core::FileMetadata> files) {
  if (auto l = impl_->Find(peer)) l->scheduler->Passive(local, files);
}

void SyncLoops::HandleStoredIndex(const core::PeerId& peer, const core::FolderId& local) {
  if (auto l = impl_->Find(peer)) l->scheduler->PassiveStored(local);
}

void SyncLoops::NotifyPeerOfPendingShare(const core::PeerId& peer, const core::FolderId&) {
  if (auto l = impl_->Find(peer)) l->scheduler->Trigger();
}

std::shared_ptr<core::Semaphore> SyncLoops::GetPeerSemaphore(const core::PeerId& peer,
                                                             int64_t limit) {
  if (auto l = impl_->Find(peer)) return l->semaphore;
  return std::make_shared<core::Semaphore>(std::max<int64_t>(1, limit));
}

void SyncLoops::Shutdown() {
  std::map<core::PeerId, std::shared_ptr<Impl::Loop>> loops;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    loops.swap(impl_->loops);
  }
  for (auto& [id, l] : loops) l->scheduler->Stop();
}

}  // namespace network
