/*
 * Runs the syncs with one peer, either in rounds on its own thread or, for an index the peer sent,
 * on the caller's thread. The loop syncs the folders due, then sleeps until a request, the
 * interval or a retry falls due. busy_mu_ is held for one folder's sync and keeps the two kinds
 * apart; a passive sync that finds it taken turns into a request to the loop. mu_ covers just the
 * request state, so asking for a round does not wait for a running sync.
 */
#include "sync/scheduler.h"

#include <optional>

#include "logging/logging.h"

namespace sync_engine {

Scheduler::Scheduler(state::Devices& devices, const PeerLink& link, Semaphore& semaphore,
                     std::chrono::milliseconds interval)
    : devices_(devices), link_(link), interval_(interval), engine_(link, semaphore) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  // Assigning over a running jthread would stop and join it, so a second call leaves the first
  // thread alone.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Scheduler::Stop() {
  // Ends a sync in progress at its next wait (a permit, a silent peer)
  // instead of at its deadline.
  engine_.Stop();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<SyncFolder> Scheduler::Folders() {
  auto folders = devices_.FoldersWith(link_.peer_id);
  if (!folders) {
    logging::Error(kCategory, "Cannot list folders shared with {}: {}", link_.peer_id.str(),
                   folders.error().message);
    return {};
  }
  std::vector<SyncFolder> out;
  out.reserve(folders->size());
  for (auto& f : *folders) out.push_back(SyncFolder{std::move(f.local), std::move(f.remote_id)});
  return out;
}

// Does not block on a running sync. A sync that fails, or a folder not shared with the peer, still
// counts as handled, so the callers ask for no extra round.
bool Scheduler::RunPassive(const core::FolderId& local,
                           const std::function<core::Result<void>(const SyncFolder&)>& sync) {
  std::unique_lock busy(busy_mu_, std::try_to_lock);
  if (!busy.owns_lock()) return false;
  for (const auto& f : Folders()) {
    if (f.local.id != local) continue;
    if (auto r = sync(f); !r) {
      logging::Error(kCategory, "Passive sync failed: {}", r.error().message);
    }
  }
  return true;
}

void Scheduler::Passive(const core::FolderId& local, const std::vector<core::FileMetadata>& files) {
  if (RunPassive(local, [&](const SyncFolder& f) { return engine_.ProcessRemoteIndex(files, f); })) {
    return;
  }
  logging::Debug(kCategory, "Passive sync of {} waits for the running sync: next round now",
                 local.str());
  Sync(local);
}

void Scheduler::PassiveStored(const core::FolderId& local) {
  if (RunPassive(local, [&](const SyncFolder& f) { return engine_.ProcessStoredIndex(f); })) {
    return;
  }
  // What the peer sent is stored; the round after the running one plans it.
  logging::Debug(kCategory, "Passive sync of {} waits for the running sync: next round now",
                 local.str());
  Sync(local);
}

void Scheduler::Trigger() {
  {
    std::lock_guard lock(mu_);
    triggered_ = true;
  }
  cv_.notify_all();
}

void Scheduler::Sync(const core::FolderId& local) {
  {
    std::lock_guard lock(mu_);
    requested_.insert(local.str());
  }
  cv_.notify_all();
}

void Scheduler::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const bool timed = interval_ != kOnRequest;
  bool all = timed;
  Clock::time_point next_all = Clock::now();
  std::set<std::string> wanted;
  try {
    while (!stop.stop_requested()) {
      std::set<std::string> again;
      // Taken before the syncs, so the interval runs from start to start: with 60 s and a round of
      // 20 s, the wait is 40 s.
      if (all) next_all = Clock::now() + interval_;
      if (all || !wanted.empty()) {
        for (const auto& f : Folders()) {
          if (stop.stop_requested()) return;
          if (!all && !wanted.contains(f.local.id.str())) continue;
          // Locked per folder, which lets a passive sync in between two folders of a round.
          std::lock_guard busy(busy_mu_);
          if (engine_.StartSync(f)) again.insert(f.local.id.str());
        }
      }
      std::set<std::string> owed = engine_.FoldersWithRetries();
      std::unique_lock lock(mu_);
      // Merged under the lock the wait uses, so the predicate already holds and these folders run
      // again without sleeping.
      requested_.merge(again);
      auto asked = [&] { return triggered_ || !requested_.empty(); };
      // The next round the clock starts: every folder at the interval, the
      // folders with paths left over sooner.
      std::optional<Clock::time_point> deadline;
      if (timed) deadline = next_all;
      if (!owed.empty()) {
        const auto retry = Clock::now() + kRetryAfter;
        if (!deadline || retry < *deadline) deadline = retry;
      }
      const bool woken =
          deadline ? cv_.wait_until(lock, stop, *deadline, asked) : cv_.wait(lock, stop, asked);
      // A wake by request for single folders leaves next_all as it was; if that has passed, the
      // full round follows directly after.
      all = triggered_ || (timed && !woken && Clock::now() >= next_all);
      triggered_ = false;
      wanted.clear();
      wanted.swap(requested_);
      // Neither woken nor all means the retry time ended the wait.
      if (!woken && !all) wanted.merge(owed);
    }
  } catch (const std::exception& e) {
    logging::Error(kCategory, "Sync scheduler for {} stopped: {}", link_.peer_id.str(), e.what());
  }
}

}  // namespace sync_engine
