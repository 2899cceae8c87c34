#include "sync/plan.h"

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <set>
#include <utility>

#include "logging/logging.h"

namespace sync_engine {
namespace {

constexpr std::string_view kLog = "SYNC";

constexpr std::string_view kReasonNewLocalFile = "New local file (active push)";

// Peer entries that passed the path policy, by path. Views into the caller's
// remote index, which outlives the planning.
using PeerEntries = std::map<std::string_view, const core::FileMetadata*>;

// A peer may send sub-second times; the local index has whole seconds, so a
// peer's 10.0000005 is later than a local 10.
struct Instant {
  int64_t seconds;
  int32_t nanos;
  auto operator<=>(const Instant&) const = default;
};

Instant At(const core::FileMetadata& m) { return {m.modified, m.modified_nanos}; }

bool Later(const core::FileMetadata& a, const core::FileMetadata& b) { return At(a) > At(b); }

std::string TimeText(const core::FileMetadata& m) {
  if (m.modified_nanos == 0) return fmt::format("{}", m.modified);
  return fmt::format("{}.{:09}", m.modified, m.modified_nanos);
}

std::string_view HashPrefix(std::string_view hash) { return hash.substr(0, 8); }

bool InCooldown(const PlanChecks& c, std::string_view rel) {
  return c.in_cooldown && c.in_cooldown(rel);
}
bool LocalFileExists(const PlanChecks& c, std::string_view rel) {
  return !c.local_file_exists || c.local_file_exists(rel);
}
// The part of the path policy that needs no disk: no empty, ".", ".." or
// absolute path, no NUL. It holds whatever checks the caller passed, so no
// plan ever names a path that climbs out of the folder.
bool LexicallySafe(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool PathAllowed(const PlanChecks& c, std::string_view rel) {
  const bool checked = !c.path_allowed || c.path_allowed(rel);
  return checked && LexicallySafe(rel);
}

const core::FileMetadata* Find(const PeerEntries& peer, std::string_view path) {
  auto it = peer.find(path);
  return it == peer.end() ? nullptr : it->second;
}

// Whoever runs the op may take the path from the op or from the entry;
// pinning the entry's path to the checked key means an entry filed under a
// safe path cannot smuggle in a different one.
// `l` is the local entry the decision was made against (null: no row); the
// op carries it so that whoever runs it replaces only that version.
SyncOp FromRemote(Action action, std::string_view path, std::string reason,
                  const core::FileMetadata& r, const core::FileMetadata* l,
                  std::string source = {}) {
  SyncOp op{action,
            std::string(path),
            std::move(reason),
            r,
            l != nullptr ? std::optional<core::FileMetadata>(*l) : std::nullopt,
            std::move(source)};
  op.remote_meta->relative_path = op.relative_path;
  return op;
}

SyncOp FromLocal(Action action, std::string_view path, std::string reason,
                 const core::FileMetadata& l, std::string source = {}) {
  return {action, std::string(path), std::move(reason), std::nullopt, l, std::move(source)};
}

// Content hash -> a live, non-directory file holding it, from the maps or,
// when the caller gave one, from its lookup over the whole index.
class ByHash {
 public:
  // Over the maps: the first path in index order that `usable` accepts.
  template <class Entries, class Get>
  ByHash(const Entries& entries, Get get, const std::function<bool(std::string_view)>& usable) {
    for (const auto& [path, value] : entries) {
      const core::FileMetadata& m = get(value);
      if (m.is_deleted || m.is_directory || map_.contains(m.version_hash)) continue;
      if (usable(path)) map_.emplace(m.version_hash, std::string(path));
    }
  }
  ByHash(PlanChecks::FindByHash find, std::function<bool(std::string_view)> usable)
      : find_(std::move(find)), usable_(std::move(usable)) {}

  // Contents known from the maps (none with a lookup).
  size_t size() const { return map_.size(); }

  std::optional<std::string> Find(std::string_view hash) const {
    if (find_) return find_(hash, usable_);
    auto it = map_.find(hash);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> map_;
  PlanChecks::FindByHash find_;
  std::function<bool(std::string_view)> usable_;
};

// The rows for a live peer entry with no live local counterpart: copy the
// content from a local file when we have it, else fetch it unless the path
// was just transferred.
void PlanNewRemote(std::string_view path, const core::FileMetadata& r,
                   const core::FileMetadata* l,
                   const ByHash& local_by_hash, const PlanChecks& checks,
                   std::vector<SyncOp>& plan) {
  if (!r.is_directory) {
    if (auto source = local_by_hash.Find(r.version_hash)) {
      plan.push_back(FromRemote(Action::kLocalCopy, path, "Local copy detected", r, l,
                                std::move(*source)));
      return;
    }
  }
  if (InCooldown(checks, path)) {
    logging::Debug(kLog, "Skipping download of '{}' - path is in cooldown", path);
    return;
  }
  plan.push_back(FromRemote(Action::kDownload, path, "New file", r, l));
}

// Pass A: decisions driven by the peer's entries.
void PlanFromRemote(const Index& local, const PeerEntries& peer, const ByHash& local_by_hash,
                    const PlanChecks& checks, std::vector<SyncOp>& plan) {
  for (const auto& [path, rp] : peer) {
    const core::FileMetadata& r = *rp;
    auto lit = local.find(std::string(path));
    const core::FileMetadata* l = lit == local.end() ? nullptr : &lit->second;

    if (r.is_deleted) {
      // A local tombstone or live file that is as new as the deletion is
      // pass B's business.
      if (l != nullptr && !l->is_deleted && Later(r, *l)) {
        plan.push_back(FromRemote(Action::kDelete, path, "Remote deletion is newer", r, l));
      }
      continue;
    }

    if (l != nullptr && !l->is_deleted) {
      // Directories are "directory" on both sides by construction; checking
      // the flags keeps an odd hash from a peer from turning an existing
      // directory into an operation.
      if (l->version_hash == r.version_hash || (l->is_directory && r.is_directory)) continue;
      if (Later(r, *l)) {
        if (InCooldown(checks, path)) {
          logging::Debug(kLog, "Skipping download of '{}' - path is in cooldown (hash mismatch)",
                         path);
        } else {
          plan.push_back(FromRemote(Action::kDownload, path, "Remote is newer", r, l));
        }
      } else if (Later(*l, r)) {
        SyncOp op = FromLocal(Action::kUpload, path, "Local is newer (active push)", *l);
        // The peer's version, which a push may send only the changes over.
        if (!r.is_directory) {
          op.remote_meta = r;
          op.remote_meta->relative_path = op.relative_path;
        }
        plan.push_back(std::move(op));
      } else {
        plan.push_back(FromRemote(Action::kConflict, path, "Simultaneous edit", r, l));
      }
      continue;
    }

    if (l != nullptr) {  // local tombstone
      if (Later(*l, r)) {
        logging::Debug(kLog,
                       "Skipping download of '{}' - local deletion is newer (local: {}, "
                       "remote: {})",
                       path, TimeText(*l), TimeText(r));
        continue;
      }
      logging::Debug(kLog, "Will download '{}' - remote is newer than local deletion", path);
    }
    PlanNewRemote(path, r, l, local_by_hash, checks, plan);
  }
}

// Pass B: decisions driven by the local entries.
void PlanFromLocal(const Index& local, const PeerEntries& peer,
                   const std::set<std::string_view>& refused, const ByHash& remote_by_hash,
                   std::vector<SyncOp>& plan) {
  for (const auto& [path, l] : local) {
    // The peer named this path in a way we refuse to act on; answering it
    // with an upload would still be acting on it.
    if (refused.contains(path)) continue;
    const core::FileMetadata* r = Find(peer, path);

    if (l.is_deleted) {
      if (r == nullptr) {
        logging::Debug(kLog, "Local tombstone '{}' - remote doesn't have this file", path);
      } else if (!r->is_deleted) {
        if (Later(l, *r)) {
          logging::Info(kLog, "Generating push_delete for '{}' (local: {}, remote: {})", path,
                        TimeText(l), TimeText(*r));
          plan.push_back(FromLocal(Action::kPushDelete, path, "Local deletion (active push)", l));
        } else {
          logging::Debug(kLog,
                         "Skipping push_delete for '{}' - remote is newer (local: {}, "
                         "remote: {})",
                         path, TimeText(l), TimeText(*r));
        }
      }
      continue;
    }

    if (r == nullptr) {
      if (!l.is_directory) {
        if (auto source = remote_by_hash.Find(l.version_hash)) {
          logging::Info(kLog, "Detected rename: '{}' -> '{}' (hash {} already on remote)",
                        *source, path, HashPrefix(l.version_hash));
          std::string reason = fmt::format("Rename from {}", *source);
          plan.push_back(
              FromLocal(Action::kPushRename, path, std::move(reason), l, std::move(*source)));
          continue;
        }
      }
      logging::Info(kLog, "Uploading '{}' (hash: {}) - NOT in remoteByHash (len={})", path,
                    HashPrefix(l.version_hash), remote_by_hash.size());
      plan.push_back(FromLocal(Action::kUpload, path, std::string(kReasonNewLocalFile), l));
    } else if (r->is_deleted && Later(l, *r)) {
      plan.push_back(
          FromLocal(Action::kUpload, path, "Restoring deleted file (local is newer)", l));
    }
  }
}

// The copies of a plan run side by side with its uploads, downloads and
// conflict handling, and before its deletions. A peer file that any other
// operation is about may therefore not hold the expected content when the
// peer copies it, so such a rename ships the file instead. A push_delete of
// the source is the ordinary move and is safe: it runs after the copy.
// Demoting keeps each operation's path, so the set of paths the plan is
// about does not change and one pass settles every rename.
void DemoteUnsafeRenames(const PeerEntries& peer, bool looked_up, std::vector<SyncOp>& plan) {
  std::set<std::string_view> touched;
  for (const SyncOp& op : plan) {
    if (op.action != Action::kPushDelete) touched.insert(op.relative_path);
  }
  for (SyncOp& op : plan) {
    if (op.action != Action::kPushRename) continue;
    const core::FileMetadata* source = Find(peer, op.local_source);
    // A source found by the caller's lookup and not among the changed
    // entries is, by that lookup, a live file with this content.
    const bool same_content =
        source != nullptr ? !source->is_deleted && !source->is_directory &&
                                source->version_hash == op.local_meta->version_hash
                          : looked_up;
    if (same_content && !touched.contains(op.local_source)) continue;
    logging::Info(kLog, "Uploading '{}' instead of renaming from '{}' - the source is not stable",
                  op.relative_path, op.local_source);
    op.action = Action::kUpload;
    op.reason = kReasonNewLocalFile;
    op.local_source.clear();
  }
}

}  // namespace

std::string_view ToString(Action a) {
  switch (a) {
    case Action::kDownload:
      return "download";
    case Action::kUpload:
      return "upload";
    case Action::kDelete:
      return "delete";
    case Action::kPushDelete:
      return "push_delete";
    case Action::kConflict:
      return "conflict";
    case Action::kLocalCopy:
      return "local_copy";
    case Action::kPushRename:
      return "push_rename";
  }
  return "unknown";
}

std::vector<SyncOp> ComputeSyncPlan(const Index& local, const Index& remote,
                                    const PlanChecks& checks) {
  PeerEntries peer;
  std::set<std::string_view> refused;
  for (const auto& [path, r] : remote) {
    const bool allowed = PathAllowed(checks, path);
    if (allowed && checks.ignored && checks.ignored(path)) {
      refused.insert(path);
      continue;
    }
    if (allowed) {
      peer.emplace(path, &r);
      continue;
    }
    // The text came from the peer: escaped and cut short so it cannot forge
    // or flood log lines.
    logging::Warn(kLog, "Ignoring remote entry with unsafe path {:?}",
                  std::string_view(path).substr(0, 256));
    refused.insert(path);
  }

  auto local_usable = [&checks](std::string_view rel) { return LocalFileExists(checks, rel); };
  // A peer path is a rename source only where the peer's entry would be
  // planned at all.
  auto remote_usable = [&checks](std::string_view rel) {
    return PathAllowed(checks, rel) && !(checks.ignored && checks.ignored(rel));
  };
  const ByHash local_by_hash =
      checks.local_by_hash
          ? ByHash(checks.local_by_hash, local_usable)
          : ByHash(local, [](const core::FileMetadata& m) -> const core::FileMetadata& { return m; },
                   local_usable);
  const ByHash remote_by_hash =
      checks.remote_by_hash
          ? ByHash(checks.remote_by_hash, remote_usable)
          : ByHash(peer,
                   [](const core::FileMetadata* m) -> const core::FileMetadata& { return *m; },
                   [](std::string_view) { return true; });

  std::vector<SyncOp> plan;
  PlanFromRemote(local, peer, local_by_hash, checks, plan);
  PlanFromLocal(local, peer, refused, remote_by_hash, plan);
  DemoteUnsafeRenames(peer, static_cast<bool>(checks.remote_by_hash), plan);
  return plan;
}

}  // namespace sync_engine
