// Moves file contents between this node and one peer: fetching (a whole-file
// stream for new files, blocks reused from the old file or a leftover
// temporary file otherwise), pushing, and asking the peer to delete or to
// copy one of its own files. Nothing fetched replaces a file before its
// SHA-256 matches the expected version hash.
//
// Thread safety: calls for different paths may run at once; writers of one
// target path are serialised through the shared path locks.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/types.h"
#include "p2p/tessary.grpc.pb.h"
#include "state/state.h"
#include "tracking/rules.h"
#include "tracking/served.h"
#include "tracking/staged.h"
#include "tracking/stats.h"
#include "tracking/temp_files.h"

namespace sync_engine {

inline constexpr std::string_view kCategory = "SYNC";

// What one peer's software is known to speak beyond the base protocol,
// learned from its answers and shared by everything that talks to it. A
// peer that speaks only the base protocol never sets these, so every
// extension is used only after the peer has shown it understands it.
struct PeerFeatures {
  // Its index exchange answer carried a sequence-numbered index: it keeps
  // our index between exchanges and takes pushes of changed blocks only.
  std::atomic<bool> extensions{false};
  // It answered a batched file call as unimplemented: use one call per file.
  std::atomic<bool> no_batches{false};
};

// The kind of a failed call: kUnreachable when the peer could not be reached
// (connection lost or refused), kNotFound when it has no such file or
// folder (for us), kPeer for anything else the peer itself answered.
core::Errc PeerErrc(const grpc::Status& s);

// What every piece of one peer's sync shares. All pointers outlive the
// users; `client` is safe for concurrent calls (gRPC stubs are).
struct PeerLink {
  p2p::Tessary::StubInterface* client = nullptr;
  state::DB* db = nullptr;
  tracking::StatsTracker* stats = nullptr;
  tracking::PathLocks* path_locks = nullptr;
  tracking::TempFileRegistry* temp_files = nullptr;  // may be null
  tracking::ServedFiles* served = nullptr;           // may be null; shared with the server
  core::PeerId peer_id;
  std::string peer_name;
  // The folders' ignore rules, shared with the scanner and the server; when
  // null each engine compiles its own.
  tracking::RuleSets* rules = nullptr;
  // Transfers into a path under way on this node (our downloads, the peers'
  // pushes), shared with the server; may be null (no coordination).
  tracking::PathLocks* transfer_claims = nullptr;
  // What the peer speaks beyond the base protocol; may be null (base only).
  PeerFeatures* features = nullptr;
};

// A folder as both sides name it: requests carry `remote_id`, the ID the peer
// resolves (our own ID for a folder we share, the peer's ID for a link).
struct SyncFolder {
  core::Folder local;
  std::string remote_id;
};

class TransferManager {
 public:
  explicit TransferManager(const PeerLink& link) : link_(link) {}

  // Fetches `remote` and puts it in place, unless the local file changed
  // since its index row was read here (then tracking::IsTargetChanged holds
  // for the error and the local file is untouched).
  core::Result<void> SyncFile(const core::FileMetadata& remote, const SyncFolder& folder);
  // The same, replacing only what `base` describes (nullopt: only where no
  // file is).
  core::Result<void> SyncFile(const core::FileMetadata& remote, const SyncFolder& folder,
                              const std::optional<core::FileMetadata>& base);
  core::Result<void> PushFile(const core::FileMetadata& local, const SyncFolder& folder);
  // The same, over `remote`, the peer's live version of the path as its
  // index last showed it (nullopt: none known). Towards a peer that speaks
  // the extensions only the blocks it lacks are sent, the rest taken from
  // that version; if the peer no longer holds it, the file goes whole.
  core::Result<void> PushFile(const core::FileMetadata& local, const SyncFolder& folder,
                              const std::optional<core::FileMetadata>& remote);
  core::Result<void> PushDelete(const core::FileMetadata& local, const SyncFolder& folder);
  core::Result<void> PushRename(const core::FileMetadata& local, const std::string& remote_source,
                                const SyncFolder& folder);

 private:
  // Fill `staged` from the peer; Commit then checks and puts it in place.
  core::Result<void> StreamDownload(const core::FileMetadata& remote, const SyncFolder& folder,
                                    tracking::StagedFile& staged, const std::string& transfer_id);
  core::Result<void> BlockDownload(const core::FileMetadata& remote, const SyncFolder& folder,
                                   tracking::StagedFile& staged, const std::string& transfer_id);
  // Verifies the staged content and, under the path lock, replaces the
  // target if it is still `base`, with the remote entry's times and
  // permission bits, and records it in the index. A target changed since is
  // the error tracking::IsTargetChanged accepts. `lock` is taken here unless
  // it holds the path lock already; it is released before returning.
  core::Result<void> Commit(const core::FileMetadata& remote, const SyncFolder& folder,
                            tracking::StagedFile& staged,
                            const std::optional<core::FileMetadata>& base,
                            std::optional<tracking::PathLocks::Guard>& lock);
  // Pushes only the blocks of the open file `fd` (`size` bytes, described
  // by `msg`) that `remote` lacks. False when that could not be done and
  // nothing changed at the peer: the caller pushes the file whole.
  core::Result<bool> PushChanged(p2p::PushBlockRequest msg, const core::FileMetadata& remote,
                                 int fd, int64_t size, const std::string& id);
  static std::string TransferId(const SyncFolder& folder, const core::FileMetadata& remote);

  const PeerLink link_;
};

}  // namespace sync_engine
