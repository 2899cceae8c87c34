/*
 * Keeps two maps in step under one mutex: stamps by key, and keys by a rising sequence number that
 * gives their age. Record fills both, and TakeIfUnchanged removes from both before comparing the
 * stamp with the disk.
 */
#include "tracking/served.h"

namespace tracking {

FileStamp FileStamp::Of(const struct stat& st) {
  constexpr int64_t kNs = 1'000'000'000;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

// The separators keep "ab" + "c" and "a" + "bc" from making the same key.
std::string ServedFiles::Key(const core::PeerId& peer, const core::FolderId& folder,
                             const std::string& relative_path) {
  // NUL cannot occur in any of the three.
  std::string key = peer.str();
  key += '\0';
  key += folder.str();
  key += '\0';
  key += relative_path;
  return key;
}

void ServedFiles::Record(const core::PeerId& peer, const core::FolderId& folder,
                         const std::string& relative_path, const FileStamp& stamp) {
  std::string key = Key(peer, folder, relative_path);
  std::lock_guard lock(mu_);
  // Drops the old sequence number too; left in by_age_, it would later evict the newer entry under
  // the same key.
  if (auto it = entries_.find(key); it != entries_.end()) {
    by_age_.erase(it->second.first);
    entries_.erase(it);
  }
  while (entries_.size() >= kMaxEntries && !by_age_.empty()) {
    entries_.erase(by_age_.begin()->second);
    by_age_.erase(by_age_.begin());
  }
  const uint64_t seq = next_seq_++;
  // Copies the key, since the next line moves it away.
  by_age_.emplace(seq, key);
  entries_.emplace(std::move(key), std::make_pair(seq, stamp));
}

bool ServedFiles::TakeIfUnchanged(const core::PeerId& peer, const core::FolderId& folder,
                                  const std::string& relative_path,
                                  const std::filesystem::path& file) {
  const std::string key = Key(peer, folder, relative_path);
  FileStamp served;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    served = it->second.second;
    // The entry is spent even when the check below fails, so a second call gives false until
    // Record runs again.
    by_age_.erase(it->second.first);
    entries_.erase(it);
  }
  // The disk is read after the lock is released, so a slow lstat does not hold up other callers.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return FileStamp::Of(st) == served;
}

}  // namespace tracking
