/*
 * Keeps sets of normalised path strings under a mutex, one for temporary files being written and
 * one for target paths being held, and deletes a download's leftover when no lease covers it.
 * Register and the lock calls insert a key and return a move-only object that takes it out again
 * when destroyed. Paths are normalised lexically, without asking the disk, so "a/./b" and "a/b"
 * share a key but a link and its target do not.
 */
#include "tracking/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/util.h"

namespace tracking {

bool IsTempName(std::string_view name) {
  return name.ends_with(kDownloadTempSuffix) || name.ends_with(kPushTempSuffix);
}

TempFileRegistry::Lease& TempFileRegistry::Lease::operator=(Lease&& o) noexcept {
  // The old registration must go before its path is overwritten, and the source is emptied so that
  // its destructor does not remove the entry now held here.
  if (this != &o) {
    Release();
    registry_ = o.registry_;
    path_ = std::move(o.path_);
    o.registry_ = nullptr;
  }
  return *this;
}

void TempFileRegistry::Lease::Release() {
  if (registry_ != nullptr) registry_->Remove(path_);
  registry_ = nullptr;
}

TempFileRegistry::Lease TempFileRegistry::Register(const std::filesystem::path& path) {
  std::string p = path.lexically_normal().string();
  {
    std::lock_guard lock(mu_);
    active_.insert(p);
  }
  return Lease(this, std::move(p));
}

bool TempFileRegistry::IsActive(const std::filesystem::path& path) const {
  std::lock_guard lock(mu_);
  return active_.contains(path.lexically_normal().string());
}

void TempFileRegistry::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  // Erasing through the iterator drops one entry; erasing by value would drop every equal one and
  // end other leases on the same path.
  if (auto it = active_.find(path); it != active_.end()) active_.erase(it);
}

PathLocks::Guard::~Guard() {
  if (owner_ != nullptr) owner_->Unlock(key_);
}

PathLocks::Guard PathLocks::Lock(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_.contains(key); });
  busy_.insert(key);
  return Guard(this, std::move(key));
}

std::optional<PathLocks::Guard> PathLocks::TryLockFor(const std::filesystem::path& path,
                                                       std::chrono::milliseconds patience) {
  std::string key = path.lexically_normal().string();
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, patience, [&] { return !busy_.contains(key); })) return std::nullopt;
  busy_.insert(key);
  return Guard(this, std::move(key));
}

void PathLocks::Unlock(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(key);
  }
  // Waiters for different keys share one condition variable, so waking just one could pick a
  // thread whose key is still busy.
  cv_.notify_all();
}

void RemoveDownloadLeftover(const std::filesystem::path& root, std::string_view rel,
                            const TempFileRegistry* registry) {
  if (registry == nullptr || rel.empty()) return;
  const std::string leftover = std::string(rel) + std::string(kDownloadTempSuffix);
  if (registry->IsActive(root / leftover)) return;
  const size_t slash = rel.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
  // For "a/b.txt", dir is "a" and name starts at index 2: "b.txt.tmp-tessary".
  const std::string name = leftover.substr(dir.empty() ? 0 : dir.size() + 1);
  // Through a handle opened beneath the root: a directory swapped for a
  // link leads nowhere outside the folder.
  auto root_fd = util::OpenRoot(root);
  if (!root_fd) return;
  if (dir.empty()) {
    ::unlinkat(root_fd->get(), name.c_str(), 0);  // ENOENT is the usual answer
    return;
  }
  auto dir_fd = util::OpenBeneath(root_fd->get(), dir, O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return;
  ::unlinkat(dir_fd->get(), name.c_str(), 0);
}

}  // namespace tracking
