// Records shared by every subsystem, and their JSON forms as the dashboard and
// the state broadcast see them.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

struct stat;  // <sys/stat.h>

namespace core {

// A string identifier that cannot be mixed up with another kind of id.
template <class Tag>
class StrongId {
 public:
  StrongId() = default;
  explicit StrongId(std::string v) : v_(std::move(v)) {}
  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }
  auto operator<=>(const StrongId&) const = default;

 private:
  std::string v_;
};

// A device: the 36-character text form of a random (version 4) UUID.
using PeerId = StrongId<struct PeerIdTag>;
// A folder: the text form of a UUID, shared by every device that syncs it.
using FolderId = StrongId<struct FolderIdTag>;

// Is `s` a UUID in its 36-character hyphenated text form (any version)?
bool IsUuidText(std::string_view s);

enum class TransferType { kUpload, kDownload };
std::string_view ToString(TransferType t);  // "upload" / "download"
std::optional<TransferType> ParseTransferType(std::string_view s);

struct Folder {
  FolderId id;
  std::string label;
  std::string local_path;
  std::set<PeerId> shared_with;
  int64_t file_count = 0;
  int64_t total_size = 0;
  bool operator==(const Folder&) const = default;
};

// Identifies one version of a file on disk more finely than whole-second
// mtime and size can: an edit of the same size within the same second still
// changes mtime_ns or ctime_ns, and a replacement by rename changes the inode.
struct DiskStamp {
  int64_t mtime_ns = 0;  // nanoseconds since the epoch
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
  bool known() const { return inode != 0; }
  bool operator==(const DiskStamp&) const = default;
};

// The stamp of what `st` describes.
DiskStamp StampOf(const struct stat& st);

// One path of a folder's index, live or tombstone.

struct FileMetadata {
  std::string relative_path;  // "/" separated, relative to the folder root
  int64_t modified = 0;       // Unix seconds; for a tombstone the deletion time
  int64_t size = 0;
  std::string version_hash;   // hex SHA-256, kDirectoryHash, or kDeletedHash
  bool is_deleted = false;
  bool is_directory = false;
  uint32_t file_mode = 0;     // permission bits; 0 = unknown, none applied
  // Sub-second part of `modified` as a peer sent it; the index keeps whole
  // seconds, so entries read from it always have 0 here.
  int32_t modified_nanos = 0;
  // What the file on this node's disk looked like when it was last indexed.
  // Local only: never sent to a peer. All zero when unknown (a peer's entry,
  // a tombstone, or a row indexed before these were recorded).
  DiskStamp stamp{};
  bool operator==(const FileMetadata&) const = default;
};

inline constexpr std::string_view kDirectoryHash = "directory";
inline constexpr std::string_view kDeletedHash = "deleted";

struct SharedFolderInfo {
  FolderId folder_id;
  std::string label;
  std::string mode = "sync";  // "sync", or "linked" for a folder link
  bool operator==(const SharedFolderInfo&) const = default;
};

struct Peer {
  PeerId id;
  std::string name;
  std::vector<std::string> addresses;
  std::string public_addr;
  std::string status;           // "connected", "disconnected", "online", or presence text
  std::string connection_type;  // "direct", "holepunch", "relay", "incoming"
  TimePoint last_seen = ZeroTime();
  bool is_paired = false;
  std::vector<SharedFolderInfo> shared_folders;
  bool operator==(const Peer&) const = default;
};

// JSON forms. from_json throws nlohmann::json::exception on a malformed value;
// callers at a boundary catch it and turn it into an Error.
void to_json(nlohmann::json& j, const Folder& f);
void from_json(const nlohmann::json& j, Folder& f);
void to_json(nlohmann::json& j, const FileMetadata& m);
void from_json(const nlohmann::json& j, FileMetadata& m);
void to_json(nlohmann::json& j, const SharedFolderInfo& s);
void from_json(const nlohmann::json& j, SharedFolderInfo& s);
void to_json(nlohmann::json& j, const Peer& p);
void from_json(const nlohmann::json& j, Peer& p);
void to_json(nlohmann::json& j, TransferType t);
void from_json(const nlohmann::json& j, TransferType& t);

}  // namespace core

template <class Tag>
struct std::hash<core::StrongId<Tag>> {
  size_t operator()(const core::StrongId<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};
