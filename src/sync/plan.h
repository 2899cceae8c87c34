// The sync plan: given this node's index of a folder and a peer's index of
// the same folder, the list of operations that leaves both sides with the
// newest version of every path (last writer wins on modification times,
// tombstones carrying deletion times, equal content never moved twice).
//
// Planning is pure: it reads the two maps and asks three questions through
// PlanChecks, and touches nothing else. Executing a plan is a separate step.
//
// Thread safety: ComputeSyncPlan keeps no state; concurrent calls are safe as
// long as the check functions are.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

// Not `sync`: glibc's <unistd.h> declares ::sync(), and a namespace of that
// name cannot live beside it at global scope.
namespace sync_engine {

enum class Action { kDownload, kUpload, kDelete, kPushDelete, kConflict, kLocalCopy, kPushRename };

// "download", "upload", "delete", "push_delete", "conflict", "local_copy",
// "push_rename".
std::string_view ToString(Action a);

struct SyncOp {
  Action action;
  std::string relative_path;
  std::string reason;
  // The peer's entry (download, delete, conflict, local_copy; an upload
  // over a live file of the peer's). Its relative_path is always equal to
  // `relative_path` above.
  std::optional<core::FileMetadata> remote_meta;
  // A copy of the local entry (upload, push_delete, push_rename). For the
  // peer-driven operations, the local entry at `relative_path` the decision
  // was made against; none when the index had no row there.
  std::optional<core::FileMetadata> local_meta;
  // local_copy: the local file to copy from. push_rename: the PEER's path to
  // copy from. Empty otherwise.
  std::string local_source;
};

// The plan's only view of the world outside the two indexes. An unset
// function takes the answer that holds nothing back: not in cooldown, file
// exists, path allowed. A path that is empty, absolute, holds a NUL or an
// empty, "." or ".." element is refused whatever path_allowed says.
struct PlanChecks {
  // Was the path transferred too recently to be downloaded again?
  std::function<bool(std::string_view rel)> in_cooldown;
  // Can the folder root joined with `rel` be examined now? Asked only for
  // live local files that could serve as a local copy source.
  std::function<bool(std::string_view rel)> local_file_exists;
  // The shared path policy, asked for every path of the peer's index; false
  // means the path is unsafe and the peer's entry is ignored.
  std::function<bool(std::string_view rel)> path_allowed;
  // This node's ignore rules: a peer entry they keep out of the folder is
  // left out of the plan quietly, as if the peer had not sent it, and a
  // local entry at that path is not pushed over it.
  std::function<bool(std::string_view rel)> ignored;

  // When the maps hold only some paths (the changed ones), the content
  // lookups cannot come from them. Each answers the first path in path
  // order of a live file (no directory) with content `hash` that `usable`
  // accepts, searching the whole index of its side; when unset, the plan
  // searches its own maps.
  using FindByHash = std::function<std::optional<std::string>(
      std::string_view hash, const std::function<bool(std::string_view rel)>& usable)>;
  FindByHash local_by_hash;
  FindByHash remote_by_hash;
};

// Relative path -> entry, tombstones and directories included.
using Index = std::map<std::string, core::FileMetadata>;

// The operations for one folder and one peer: those driven by the peer's
// entries first, then those driven by the local entries. Every path of
// `remote` refused (lexically or by checks.path_allowed) is left out of the plan entirely
// (logged at WARN), and no operation is about such a path. A push_rename
// names as its source only a peer path that holds the same content and that
// no other operation of the plan is about, a push_delete excepted (deletions
// run after the copies); otherwise the file is uploaded instead.
std::vector<SyncOp> ComputeSyncPlan(const Index& local, const Index& remote,
                                    const PlanChecks& checks);

}  // namespace sync_engine
