// Which side of a simultaneous edit moves its version aside.
//
// When both peers find the same conflict and both resolve it (move their own
// version aside, fetch the other's), each fetch finds the other's file
// already moved: the path ends deleted on both sides and its two versions
// live only in conflict copies. So the side with the smaller device ID
// resolves, and the other side leaves the conflict alone for a grace period,
// during which the first one's resolution normally arrives and ends it. A
// peer that never resolves (one that does not sync towards us, or an older
// build) still gets the conflict resolved once the grace period has passed.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "core/time.h"
#include "core/types.h"

namespace sync_engine {

class ConflictDeferrals {
 public:
  static constexpr std::chrono::seconds kDefaultGrace{30};
  static constexpr size_t kMaxTracked = 4096;

  explicit ConflictDeferrals(std::chrono::seconds grace = kDefaultGrace) : grace_(grace) {}

  // True while this side should leave the conflict between these two
  // versions of `path` to the peer: from the first time it is seen until
  // `grace` later. A conflict between other versions starts afresh.
  bool Defer(const core::FolderId& folder, const std::string& path, const std::string& local_hash,
             const std::string& remote_hash, core::TimePoint now);

 private:
  const std::chrono::seconds grace_;
  std::mutex mu_;
  std::map<std::string, core::TimePoint> first_seen_;
};

}  // namespace sync_engine
