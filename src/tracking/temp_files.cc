#include "tracking/temp_files.h"

namespace tracking {

bool IsTempName(std::string_view name) {
  return name.ends_with(kDownloadTempSuffix) || name.ends_with(kPushTempSuffix);
}

TempFileRegistry::Lease& TempFileRegistry::Lease::operator=(Lease&& o) noexcept {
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
  cv_.notify_all();
}

}  // namespace tracking
