// The node's configuration: one JSON file, "config.json" in the data
// directory, carrying the device identity, discovery servers, dashboard
// credentials, window preferences and the download limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace config {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kDefaultDiscoveryServer = "wss://discovery.tessary.app/ws";
inline constexpr std::string_view kFallbackDiscoveryServer =
    "wss://discovery-fallback.tessary.app/ws";
inline constexpr std::string_view kDefaultDeviceName = "Tessary Node";

// Field order is the key order of the file.
struct Config {
  std::string device_id;
  std::string device_name;
  std::string discovery_server;
  std::string custom_discovery_server;           // omitted from the file when empty
  std::vector<std::string> discovery_fallbacks;  // omitted from the file when empty
  std::string password_hash;
  std::string jwt_secret;
  std::string public_key;   // Ed25519, Base64
  std::string private_key;  // Ed25519 seed + public key, Base64
  std::string cert_path;
  std::string key_path;
  bool start_on_boot = false;
  bool start_minimized = false;
  bool minimize_to_tray = false;
  int64_t max_concurrent_downloads = 0;
  // STUN servers ("host:port") asked for the public address. Absent: the
  // built-in public list; an empty list asks none. Omitted from the file
  // when absent, so files written before the setting existed still load
  // and keep the built-in list.
  std::optional<std::vector<std::string>> stun_servers;

  bool operator==(const Config&) const = default;
};

// Reads `path`, repairing what is missing (token secret, key pair, PEM paths,
// certificate files, download limit) and saving the repairs. A missing,
// corrupted or incomplete file is replaced by a new configuration; a file
// that was there is first moved aside to "config.json.corrupt-<unix time>".
// Fails only when the directory cannot be made, the file cannot be read for
// another reason than its absence, or a new configuration cannot be saved.
core::Result<Config> Load(const std::filesystem::path& path);

// Writes the file durably (temporary file, fsync, rename), mode 0600.
core::Result<void> Save(const std::filesystem::path& path, const Config& cfg);

// The file form: two-space indentation, keys in field order, no final newline.
std::string Encode(const Config& cfg);
// Keys match without regard to case; unknown keys are ignored; a value of the
// wrong JSON type is an error. The error text never quotes the input, which
// holds the private key and the token secret.
core::Result<Config> Decode(std::string_view text);

// The custom server if set, else the default; then the default when a custom
// one is set (and the default is non-empty); then every fallback in order.
std::vector<std::string> GetDiscoveryServers(const Config& cfg);
std::string GetEffectiveDiscoveryServer(const Config& cfg);

// The one configuration record of the process. Many threads read it while the
// settings update writes it, so reads hand out copies taken under a lock.
//
// Thread safety: every member may be called from any thread.
class SharedConfig {
 public:
  SharedConfig(std::filesystem::path path, Config cfg)
      : path_(std::move(path)), cfg_(std::move(cfg)) {}

  Config Get() const {
    std::shared_lock lock(mu_);
    return cfg_;
  }
  // Applies `change` and saves the result; the record changes in memory even
  // when saving fails, as the file is only its persisted copy.
  core::Result<void> UpdateAndSave(const std::function<void(Config&)>& change);

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  Config cfg_;  // guarded by mu_
  std::mutex save_mu_;  // orders saves so the file ends with the latest record
};

}  // namespace config
