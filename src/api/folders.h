// The folder endpoints of the control API: local folders (add, list, browse
// the disk for one, rename, forget), shares with peers, and the folders peers
// offered (list, accept as a new folder, link to an existing one).
//
// Every route needs a token. Handlers work on the state database directly;
// what reaches beyond it (watching, scanning, syncing, telling peers,
// refreshing the dashboard) goes through the function objects of
// FolderDeps, which the composition root fills in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "core/types.h"
#include "state/devices.h"
#include "state/state.h"
#include "tracking/scanner.h"
#include "tracking/watcher.h"

namespace api {

struct FolderDeps {
  state::DB* db = nullptr;  // required
  // A folder added or accepted is watched and scanned at once; either may
  // be null.
  tracking::Watcher* watcher = nullptr;
  tracking::Scanner* scanner = nullptr;
  // Starts a sync of the folder with the peers it is synced with (the sync
  // loops' TriggerSyncForFolder). May be empty.
  std::function<void(const core::FolderId&)> trigger_sync;
  // Tells a connected peer at once that a folder is now shared with it (the
  // sync loops' NotifyPeerOfPendingShare). May be empty.
  std::function<void(const core::PeerId&, const core::FolderId&)> notify_peer;
  // Rebuilds the dashboard state and sends it to every client. May be empty.
  std::function<void()> refresh_state;
  // Where a folder accepted under a relative path goes (the dashboard's
  // default "./<label>"); empty means the user's home directory.
  std::filesystem::path default_parent;
};

// Owns the routes' background work (the scan after an add, the sync shortly
// after an accept, peer notices and the state refresh after a share): two
// workers over a bounded queue, joined on destruction. Work that finds the
// queue full is dropped with a warning; the sync loops' periodic rounds
// catch up on it.
class FolderEndpoints {
 public:
  explicit FolderEndpoints(FolderDeps deps);
  ~FolderEndpoints();  // drops queued work, waits for running work
  FolderEndpoints(const FolderEndpoints&) = delete;
  FolderEndpoints& operator=(const FolderEndpoints&) = delete;

  // Adds every folder route. REQUIRES: before the server starts; *this
  // outlives the server's last request (stop the server first).
  void Register(Router& router);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The name a folder gets under the default parent when all the caller gave
// was a label that came from a peer: one path element that is never ".",
// "..", hidden or empty and holds no separator or control character, at
// most 255 bytes of valid UTF-8.
std::string FolderNameFromLabel(std::string_view label);
// The offers still open, as the dashboard lists them.
nlohmann::ordered_json PendingSharesJson(const std::vector<state::PendingShare>& pending);

}  // namespace api
