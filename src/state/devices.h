// Paired devices and what this node shares with them: the `devices`,
// `folder_shares`, `folder_links` and `pending_shares` tables. Every query
// of those tables lives here.
//
// Thread safety: a Devices is a handle over a DB and may be used from any
// number of threads at once, as the DB may.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/state.h"

namespace state {

struct PairedDevice {
  core::PeerId peer_id;
  std::string name;
  std::string public_key;  // Base64, as exchanged at pairing
  int64_t paired_at = 0;   // unix seconds
};

// A `devices` row as the device list shows it.
struct DeviceRecord {
  core::PeerId peer_id;
  std::string name;
  std::string public_key;
  int64_t paired_at = 0;     // unix seconds; 0 when unknown
  std::string status;        // "paired" for every device this node pairs
  int64_t last_seen_at = 0;  // unix seconds; 0 when unknown
  bool operator==(const DeviceRecord&) const = default;
};

// What forgetting a device does with the folders it offered and this node
// has not accepted yet.
enum class PendingOffers {
  kKeep,    // the peer asked to be forgotten; its offers may still be of use
  kForget,  // the user removed the device; nothing of it stays
};

// A folder as one peer sees it in a share listing.
struct SharedFolderSummary {
  std::string id;  // the ID the peer uses to ask for it
  std::string label;
  int64_t file_count = 0;  // live files and directories
  int64_t total_size = 0;  // bytes of the live entries
};

// A folder this node syncs with one peer, with the ID the peer knows it by:
// our own ID for a folder we share, the peer's ID for a link.
struct PeerFolder {
  core::Folder local;
  std::string remote_id;
};

// A folder a peer offered that this node has not accepted yet.
struct PendingShare {
  std::string remote_folder_id;
  core::PeerId peer_id;
  std::string peer_name;
  std::string label;
  int64_t file_count = 0;
  int64_t total_size = 0;
  int64_t discovered_at = 0;  // unix seconds
};

// A local folder that is the counterpart of a peer's folder.
struct FolderLink {
  core::FolderId local_id;
  std::string remote_id;
  core::PeerId peer_id;
  std::string peer_name;     // "" when unknown
  std::string remote_label;  // "" when unknown
  int64_t created_at = 0;    // unix seconds
};

// A pending share taken up as a folder of this node.
struct AcceptedShare {
  // The folder as it is filed here: its ID, the label it gets when new, and
  // the directory it syncs into.
  core::Folder folder;
  core::PeerId peer;
  // The offer's folder ID as the caller named it; "" names no offer.
  std::string offered_id;
  int64_t now = 0;  // unix seconds: shared_at and created_at
};
// Which write of an accept failed; the whole accept was rolled back.
enum class AcceptStep { kFolder, kShare, kLink, kOffer };
struct AcceptError {
  AcceptStep step;
  core::Error error;
};

struct DeviceFolder {
  std::string folder_id;
  std::string label;
  std::string mode;  // a share's permission, or "linked"
};
struct DeviceFolders {
  core::PeerId id;
  std::string name;
  std::vector<DeviceFolder> folders;
};

class Devices {
 public:
  // REQUIRES: `db` outlives the handle.
  explicit Devices(DB& db) : db_(&db) {}

  // --- devices ---------------------------------------------------------------

  // The public key (Base64 text) stored at pairing; empty when the device
  // is not paired.
  core::Result<std::optional<std::string>> PublicKey(const core::PeerId& peer);
  core::Result<bool> IsPaired(const core::PeerId& peer);
  // The name stored at pairing; empty when the device is not paired.
  core::Result<std::optional<std::string>> Name(const core::PeerId& peer);
  // Pairs the device: a new row, or for one already known its name, key
  // and status ("paired") replaced and both its pairing and last-seen times
  // set to `paired_at`. Concurrent calls for one device: the later wins.
  core::Result<void> Pair(const PairedDevice& device);
  // Forgets the device with its shares and links (and, as asked, its
  // pending offers), all or nothing. Returns whether it was paired.
  core::Result<bool> Unpair(const core::PeerId& peer,
                            PendingOffers offers = PendingOffers::kKeep);
  // Every device row in table order. Rows without a status are left out:
  // they were never completed by a pairing.
  core::Result<std::vector<DeviceRecord>> List();

  // --- shares and links ------------------------------------------------------

  // Shares our folder with the peer; sharing it again keeps the first time.
  core::Result<void> Share(const core::FolderId& folder, const core::PeerId& peer,
                           int64_t shared_at);
  // Shares our folder with the peer as of `shared_at`; sharing it again
  // renews the time.
  core::Result<void> ShareAt(const core::FolderId& folder, const core::PeerId& peer,
                             int64_t shared_at);
  // Stops sharing our folder with the peer (a link between them stays).
  // Returns whether it was shared.
  core::Result<bool> Unshare(const core::FolderId& folder, const core::PeerId& peer);
  // The peers our folder is shared with or linked to, each once, in no
  // particular order.
  core::Result<std::vector<core::PeerId>> FolderPeers(const core::FolderId& folder);
  // Every link, in table order.
  core::Result<std::vector<FolderLink>> Links();
  // Links our folder to the peer's folder in place of sharing it with that
  // peer, all or nothing: the link is added (an existing one gets the new
  // peer name and label, keeping its time) and the share is dropped.
  // Returns whether a share was dropped.
  core::Result<bool> LinkInsteadOfShare(const FolderLink& link);
  // Our folder linked to the remote folder ID `remote`: the caller's own
  // link first, any other peer's link to that ID as the fallback. Only id
  // and local path are filled in.
  core::Result<std::optional<core::Folder>> LinkedFolder(std::string_view remote,
                                                         const core::PeerId& caller);
  // Whether our folder is shared with, or linked to, the peer.
  core::Result<bool> MayAccess(const core::FolderId& folder, const core::PeerId& peer);
  // What the peer may sync: our folders shared with it (by our ID), then
  // folders linked to it (by its ID), each ID once.
  core::Result<std::vector<SharedFolderSummary>> SharedWith(const core::PeerId& peer);
  // The folders this node syncs with the peer, links first, each local
  // folder once.
  core::Result<std::vector<PeerFolder>> FoldersWith(const core::PeerId& peer);
  // Our folder as a share listing shows it (our ID, its label, live entries
  // and their bytes); empty when there is no such folder.
  core::Result<std::optional<SharedFolderSummary>> FolderSummary(const core::FolderId& folder);

  // --- offers ----------------------------------------------------------------

  // When the peer offers a folder with the ID of our own folder that we
  // already share with it, both sides chose each other: links the two,
  // refreshes the share and drops any pending offer, all or nothing.
  // Returns whether it linked; false leaves everything as it was.
  core::Result<bool> LinkMutualShare(const PendingShare& offer);
  // Takes up an offer, all or nothing: files the folder (an existing one
  // with that ID keeps its label and moves to the new path), shares it with
  // the peer when the peer is a paired device, links it to the peer's folder
  // of the same ID (renewing the time of an existing link) and drops the
  // offer. Returns whether it was shared.
  std::expected<bool, AcceptError> AcceptShare(const AcceptedShare& accept);
  // The offers still open: those neither linked to an existing folder of
  // ours nor filed under their own ID, in table order.
  core::Result<std::vector<PendingShare>> OpenPendingShares();
  // Records the offer, or refreshes the one already recorded.
  core::Result<void> RecordPendingShare(const PendingShare& offer);
  // Drops the peer's offers of folders other than `still_offered` (all of
  // them when it is empty). Returns how many went.
  core::Result<int64_t> DropPendingSharesExcept(const core::PeerId& peer,
                                                const std::vector<std::string>& still_offered);

  // Drops the peer's offers of folders other than `still_offered` that were
  // last seen before `seen_before` (unix seconds). Returns the dropped
  // folder IDs.
  core::Result<std::vector<std::string>> DropStalePendingShares(
      const core::PeerId& peer, const std::vector<std::string>& still_offered,
      int64_t seen_before);

  // --- the peer list ---------------------------------------------------------

  // Every paired device with what it syncs: our folders shared with it
  // (mode = the share's permission) and folders linked to it (mode
  // "linked"), in table order.
  core::Result<std::vector<DeviceFolders>> DevicesWithFolders();

 private:
  DB* db_;
};

}  // namespace state
