#include "tracking/rules.h"

#include "tracking/temp_files.h"

namespace tracking {

bool FolderRules::Ignores(std::string_view rel) const {
  if (rel.empty()) return false;
  const size_t slash = rel.rfind('/');
  if (IsTempName(slash == std::string_view::npos ? rel : rel.substr(slash + 1))) return true;
  // Each leading part in turn: "a", "a/b", ..., then rel itself.
  for (size_t end = rel.find('/'); end != std::string_view::npos; end = rel.find('/', end + 1)) {
    if (patterns_.ShouldIgnore(rel.substr(0, end))) return true;
  }
  return patterns_.ShouldIgnore(rel);
}

bool FolderRules::IgnoresEntry(std::string_view rel) const {
  if (rel.empty()) return false;
  const size_t slash = rel.rfind('/');
  return IsTempName(slash == std::string_view::npos ? rel : rel.substr(slash + 1)) ||
         patterns_.ShouldIgnore(rel);
}

RuleSets::FileStamp RuleSets::StampOf(const std::filesystem::path& ignore_file) {
  struct stat st {};
  if (::stat(ignore_file.c_str(), &st) != 0) return {};
  constexpr int64_t kNs = 1'000'000'000;
  return FileStamp{true, st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec, static_cast<int64_t>(st.st_size),
                   static_cast<uint64_t>(st.st_ino)};
}

std::shared_ptr<const FolderRules> RuleSets::For(const core::FolderId& folder,
                                                 const std::filesystem::path& root) {
  const FileStamp now = StampOf(root / kIgnoreFileName);
  {
    std::lock_guard lock(mu_);
    auto it = by_folder_.find(folder.str());
    if (it != by_folder_.end() && it->second.root == root.string() && it->second.file == now) {
      return it->second.rules;
    }
  }
  // Read without the lock: other folders' lookups need not wait for this disk
  // read. Two threads may compile the same file at once; either result is the
  // file's content, and the later store wins.
  auto rules = std::make_shared<const FolderRules>(LoadIgnorePatterns(root));
  std::lock_guard lock(mu_);
  by_folder_[folder.str()] = Entry{root.string(), now, rules};
  return rules;
}

}  // namespace tracking
