/*
 * Remembers, in one map guarded by a mutex, when each conflict between two versions of a path was
 * first seen, and answers from that time whether its grace still runs.
 */
#include "sync/conflicts.h"

#include <algorithm>

namespace sync_engine {

bool ConflictDeferrals::Defer(const core::FolderId& folder, const std::string& path,
                              const std::string& local_hash, const std::string& remote_hash,
                              core::TimePoint now) {
  std::string key = folder.str();
  for (const std::string* part : {&path, &local_hash, &remote_hash}) {
    // The NUL keeps the parts apart: "a" with "bc" and "ab" with "c" give different keys.
    key.push_back('\0');
    key += *part;
  }
  std::lock_guard lock(mu_);
  auto it = first_seen_.find(key);
  if (it == first_seen_.end()) {
    if (first_seen_.size() >= kMaxTracked) {
      // Conflicts past their grace need no memory; if none has passed yet,
      // forgetting the oldest only restarts its wait.
      std::erase_if(first_seen_, [&](const auto& e) { return now - e.second >= grace_; });
      if (first_seen_.size() >= kMaxTracked) {
        first_seen_.erase(std::min_element(
            first_seen_.begin(), first_seen_.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    first_seen_.emplace(std::move(key), now);
    return true;
  }
  if (now - it->second < grace_) return true;
  // The grace is over and the entry goes, so the same conflict seen again later waits anew.
  first_seen_.erase(it);
  return false;
}

}  // namespace sync_engine
