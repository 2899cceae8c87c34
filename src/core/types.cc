/*
 * Turns the shared records into JSON and back, and holds small helpers for disk stamps, UUID text
 * and transfer names. nlohmann::json finds the to_json and from_json overloads by argument type,
 * so nested records convert through them too. When reading, identifying keys must be present and
 * most others fall back to a default. A throw can leave the target partly filled, so use it only
 * after success.
 */
#include "core/types.h"

#include <sys/stat.h>

namespace core {

using nlohmann::json;

// Seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2000000005.
DiskStamp StampOf(const struct stat& st) {
  constexpr int64_t kNanos = 1'000'000'000;
  return DiskStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * kNanos + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * kNanos + st.st_ctim.tv_nsec,
                   static_cast<uint64_t>(st.st_ino)};
}

// Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping. Both letter cases pass and nothing is
// normalised, so the same UUID in another case is a different id.
bool IsUuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string_view ToString(TransferType t) {
  return t == TransferType::kUpload ? "upload" : "download";
}

std::optional<TransferType> ParseTransferType(std::string_view s) {
  if (s == "upload") return TransferType::kUpload;
  if (s == "download") return TransferType::kDownload;
  return std::nullopt;
}

void to_json(json& j, TransferType t) { j = std::string(ToString(t)); }

// A value that is not a string throws from get, an unknown name throws here; t is unchanged in
// both cases.
void from_json(const json& j, TransferType& t) {
  auto parsed = ParseTransferType(j.get<std::string>());
  if (!parsed) throw json::other_error::create(501, "unknown transfer type", &j);
  t = *parsed;
}

void to_json(json& j, const Folder& f) {
  // sharedWith is a set: an object whose keys are peer ids, each true.
  json shared = json::object();
  for (const PeerId& p : f.shared_with) shared[p.str()] = true;
  j = json{{"id", f.id.str()},          {"label", f.label},
           {"localPath", f.local_path}, {"sharedWith", std::move(shared)},
           {"fileCount", f.file_count}, {"totalSize", f.total_size}};
}

void from_json(const json& j, Folder& f) {
  f.id = FolderId(j.at("id").get<std::string>());
  f.label = j.value("label", "");
  f.local_path = j.value("localPath", "");
  f.shared_with.clear();
  if (auto it = j.find("sharedWith"); it != j.end() && !it->is_null()) {
    for (const auto& [peer, on] : it->items()) {
      // Only peers marked true are kept, so {"a": true, "b": false} reads as the set {a}. A
      // non-boolean mark throws.
      if (on.get<bool>()) f.shared_with.insert(PeerId(peer));
    }
  }
  // The type of the default decides the type read; a plain 0 would narrow large counts to int.
  f.file_count = j.value("fileCount", int64_t{0});
  f.total_size = j.value("totalSize", int64_t{0});
}

void to_json(json& j, const FileMetadata& m) {
  j = json{{"relativePath", m.relative_path}, {"modified", m.modified},
           {"size", m.size},                  {"versionHash", m.version_hash},
           {"isDeleted", m.is_deleted},       {"isDirectory", m.is_directory},
           {"fileMode", m.file_mode}};
}

// modified_nanos and stamp have no JSON key, so they keep whatever m held before the call.
void from_json(const json& j, FileMetadata& m) {
  m.relative_path = j.at("relativePath").get<std::string>();
  m.modified = j.value("modified", int64_t{0});
  m.size = j.value("size", int64_t{0});
  m.version_hash = j.value("versionHash", "");
  m.is_deleted = j.value("isDeleted", false);
  m.is_directory = j.value("isDirectory", false);
  m.file_mode = j.value("fileMode", uint32_t{0});
}

void to_json(json& j, const SharedFolderInfo& s) {
  j = json{{"folderId", s.folder_id.str()}, {"label", s.label}, {"mode", s.mode}};
}

void from_json(const json& j, SharedFolderInfo& s) {
  s.folder_id = FolderId(j.at("folderId").get<std::string>());
  s.label = j.value("label", "");
  s.mode = j.value("mode", "sync");
}

void to_json(json& j, const Peer& p) {
  j = json::object();
  j["id"] = p.id.str();
  j["name"] = p.name;
  j["addresses"] = p.addresses;
  // The key is left out when empty; from_json restores the empty string by its default.
  if (!p.public_addr.empty()) j["publicAddr"] = p.public_addr;
  j["status"] = p.status;
  j["connectionType"] = p.connection_type;
  j["lastSeen"] = FormatRfc3339Nano(p.last_seen);
  j["isPaired"] = p.is_paired;
  j["sharedFolders"] = p.shared_folders;
}

void from_json(const json& j, Peer& p) {
  p.id = PeerId(j.at("id").get<std::string>());
  p.name = j.value("name", "");
  p.addresses.clear();
  if (auto it = j.find("addresses"); it != j.end() && !it->is_null()) {
    p.addresses = it->get<std::vector<std::string>>();
  }
  p.public_addr = j.value("publicAddr", "");
  p.status = j.value("status", "");
  p.connection_type = j.value("connectionType", "");
  // An absent or null lastSeen means the zero time, while unreadable text throws instead of
  // passing for unset.
  p.last_seen = ZeroTime();
  if (auto it = j.find("lastSeen"); it != j.end() && !it->is_null()) {
    auto t = ParseRfc3339(it->get<std::string>());
    if (!t) throw json::other_error::create(501, "lastSeen is not an RFC 3339 time", &j);
    p.last_seen = *t;
  }
  p.is_paired = j.value("isPaired", false);
  p.shared_folders.clear();
  if (auto it = j.find("sharedFolders"); it != j.end() && !it->is_null()) {
    // Each entry goes through the SharedFolderInfo reader, so one without folderId fails the whole
    // peer.
    p.shared_folders = it->get<std::vector<SharedFolderInfo>>();
  }
}

}  // namespace core
