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

}  // namespace tracking
