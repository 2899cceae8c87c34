// What the discovery server keeps across restarts, in SQLite (WAL) under the
// data directory: each device's bound public key and last name, the pairings
// made through this server, and notices waiting for a device to come back.
//
// Thread safety: none; the server calls it from its one I/O thread. Every
// call is one short statement or transaction on a local file.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace discovery_server {

struct Notice {
  std::string type;     // "pairing_complete" or "unpair_event"
  std::string payload;  // the JSON payload object, as text
};

class Store {
 public:
  // Notices kept per device; the oldest go first.
  static constexpr size_t kMaxNoticesPerDevice = 100;

  // Creates the directory and the database "discovery.db" in it.
  static core::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The Base64 key bound to the device, if any.
  core::Result<std::optional<std::string>> BoundKey(const std::string& device_id);
  // Binds only when no key is bound yet; returns the key bound afterwards, so
  // a caller racing another connection of the same ID sees the winner.
  core::Result<std::string> BindKey(const std::string& device_id, const std::string& public_key);
  core::Result<void> SetName(const std::string& device_id, const std::string& name);
  core::Result<std::string> Name(const std::string& device_id);

  // Pairings are unordered; each is stored once.
  core::Result<void> AddPairing(const std::string& a, const std::string& b);
  // True when a pairing was there.
  core::Result<bool> RemovePairing(const std::string& a, const std::string& b);
  core::Result<std::vector<std::pair<std::string, std::string>>> AllPairings();

  // Queues a notice; a notice of the same type from the same sender
  // (dedup_key) replaces the older one, and beyond kMaxNoticesPerDevice the
  // oldest is dropped.
  core::Result<void> QueueNotice(const std::string& target, const Notice& notice,
                                 const std::string& dedup_key);
  // Returns and deletes the device's notices, oldest first.
  core::Result<std::vector<Notice>> TakeNotices(const std::string& target);

 private:
  class Stmt;
  explicit Store(sqlite3* db) : db_(db) {}
  core::Result<void> Exec(const char* sql);
  core::Error DbError(std::string_view context) const;

  sqlite3* db_;
};

}  // namespace discovery_server
