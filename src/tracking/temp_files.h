// Temporary files of transfers: their names, and the registry of the ones a
// transfer is writing right now, so clean-ups never pull a file out from
// under a running download or push.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tracking {

// A download in progress: the target path followed by this suffix.
inline constexpr std::string_view kDownloadTempSuffix = ".tmp-tessary";
// A file being pushed to us by a peer.
inline constexpr std::string_view kPushTempSuffix = ".tmp-tessary-push";

// Does the base name end in one of the two suffixes?
bool IsTempName(std::string_view name);

// Thread safety: every member may be called from any thread.
class TempFileRegistry {
 public:
  // Keeps `path` registered for as long as it lives.
  class Lease {
   public:
    Lease() = default;
    Lease(TempFileRegistry* r, std::string p) : registry_(r), path_(std::move(p)) {}
    Lease(Lease&& o) noexcept : registry_(o.registry_), path_(std::move(o.path_)) {
      o.registry_ = nullptr;
    }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Release(); }
    void Release();

   private:
    TempFileRegistry* registry_ = nullptr;
    std::string path_;
  };

  // REQUIRES: the registry outlives the lease.
  [[nodiscard]] Lease Register(const std::filesystem::path& path);
  bool IsActive(const std::filesystem::path& path) const;

 private:
  void Remove(const std::string& path);

  mutable std::mutex mu_;
  std::multiset<std::string> active_;  // guarded by mu_
};

// Removes the download leftover of folder-relative `rel` ("<rel>.tmp-tessary"
// beneath `root`) unless a transfer holds it: once the path has its
// version by other means (a push, a copy, a deletion), no download resumes
// from it. `registry` may be null: then nothing can be told to be idle and
// nothing is removed. Best effort: a leftover that stays is found by the
// stale-temp clean-up.
void RemoveDownloadLeftover(const std::filesystem::path& root, std::string_view rel,
                            const TempFileRegistry* registry);

// Serialises writers of one target path: a push from a peer, a download, a
// local copy. Writers of different paths never wait for each other.
//
// A second instance serves as transfer claims: both peers often move the same
// file at once (our download of it and their push of it). The second transfer
// to start waits a bounded while (TryLockFor) for the first and then finds
// the version in place instead of moving it again; a first transfer that
// stalls holds it up by no more than that.
//
// Thread safety: every member may be called from any thread.
// How long a transfer waits for another transfer into the same path.
inline constexpr std::chrono::seconds kTransferPatience{30};

class PathLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(PathLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    PathLocks* owner_ = nullptr;
    std::string key_;
  };

  // Waits until no other guard holds `path`. REQUIRES: the registry outlives
  // the guard.
  [[nodiscard]] Guard Lock(const std::filesystem::path& path);
  // Lock, giving up after `patience`: empty then.
  [[nodiscard]] std::optional<Guard> TryLockFor(const std::filesystem::path& path,
                                                std::chrono::milliseconds patience);

 private:
  friend class Guard;
  void Unlock(const std::string& key);

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;  // guarded by mu_
};

}  // namespace tracking
