/*
 * Turns the JSON file into a Config record and back, repairing gaps on the way in. Load reads the
 * text, Decode maps keys to fields, and Complete fills in secrets, keys, paths and certificate
 * files. Text that Decode rejects, or a record without its required fields, is moved aside and
 * CreateDefault starts a new identity. Failing to read, move aside or first save the file is
 * returned as an error, while later repair failures are only reported through core::Diag.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/diag.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "util/util.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // POSIX does not promise a terminator when the name is cut short, so the last byte of the zeroed
  // buffer is kept out of the call's reach.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
    return std::string(kDefaultDeviceName);
  }
  return buf;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True only for ENOENT: any other failure of the existence check counts as
// "there", so an unreadable certificate is never silently replaced.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

core::Error TypeError(std::string_view key, std::string_view want) {
  return core::Error{core::Errc::kCorrupt,
                     fmt::format("value of \"{}\" is not {}", key, want)};
}

// A JSON null leaves `out` as it was, so in a fresh record the field keeps its default and counts
// as absent in later checks.
core::Result<void> ReadString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(TypeError(key, "a string"));
  out = v.get<std::string>();
  return {};
}

core::Result<void> ReadBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(TypeError(key, "a boolean"));
  out = v.get<bool>();
  return {};
}

// Accepts whole numbers within int64_t. The parser stores non-negative integers as unsigned, so 3
// takes the unsigned branch and -3 the signed one; 3.0 is a floating-point number and is refused.
core::Result<void> ReadInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    // Checked before the cast: 9223372036854775808 fits uint64_t but is one above INT64_MAX and
    // would turn negative.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(TypeError(key, "an integer in range"));
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) return std::unexpected(TypeError(key, "an integer"));
  out = v.get<int64_t>();
  return {};
}

// Unlike in the scalar readers, null here empties the list. A null element becomes an empty
// string, so ["a", null] gives two entries.
core::Result<void> ReadStrings(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return std::unexpected(TypeError(key, "a list of strings"));
  std::vector<std::string> items;
  for (const Json& e : v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      return std::unexpected(TypeError(key, "a list of strings"));
    }
  }
  out = std::move(items);
  return {};
}

// Moves an unusable file out of the way so that whatever it held (the old
// identity, the password hash) can still be recovered by hand.
core::Result<void> MoveAside(const fs::path& path) {
  const std::string base =
      fmt::format("{}.corrupt-{}", path.string(), core::ToUnixSeconds(core::Clock::now()));
  std::string target = base;
  // rename silently replaces an existing target, so a free name is searched for first. With
  // config.json.corrupt-1700000000 taken, the next tries end in -1, then -2; a name that cannot be
  // examined counts as taken.
  for (int n = 1; !Missing(target); ++n) target = fmt::format("{}-{}", base, n);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return std::unexpected(core::ErrnoError(errno, "keep unusable configuration"));
  }
  core::Diag("Kept the unusable configuration file as {}", target);
  return {};
}

// Writes both PEM files when either is missing, or when they no longer belong
// to the configured identity (another device ID or key pair). A matching pair
// is left untouched.
void EnsureCertificate(const Config& cfg) {
  const bool missing = Missing(cfg.cert_path) || Missing(cfg.key_path);
  if (missing) {
    core::Diag("TLS certificate or key missing. Generating new self-signed certificate...");
  } else {
    auto cert = util::ReadFile(cfg.cert_path);
    auto key = util::ReadFile(cfg.key_path);
    auto keys = crypto::LoadKeypair(cfg.public_key, cfg.private_key);
    // Without readable files or a usable key pair there is nothing to compare
    // against; leave the files for the peer service to report.
    if (!cert || !key || !keys) return;
    if (crypto::CertificateMatches(*cert, *key, cfg.device_id, *keys)) return;
    core::Diag(
        "TLS certificate does not match the device identity. Generating new self-signed "
        "certificate...");
  }
  auto keys = crypto::LoadKeypair(cfg.public_key, cfg.private_key);
  if (!keys) {
    core::Diag("Failed to load keypair for certificate generation: {}", keys.error().message);
    return;
  }
  auto pem = crypto::GenerateTlsCertificate(*keys, cfg.device_id);
  if (!pem) {
    core::Diag("Failed to generate TLS certificate: {}", pem.error().message);
    return;
  }
  bool ok = true;
  if (auto w = util::WriteFileAtomic(cfg.cert_path, pem->certificate, 0644); !w) {
    core::Diag("Failed to write certificate file: {}", w.error().message);
    ok = false;
  }
  if (auto w = util::WriteFileAtomic(cfg.key_path, pem->private_key, 0600); !w) {
    core::Diag("Failed to write key file: {}", w.error().message);
    ok = false;
  }
  if (ok) core::Diag("Generated and saved new self-signed TLS certificate.");
}

// Fills gaps in `cfg` and saves it if a field changed. The order matters: key pair and paths must
// be set before EnsureCertificate, which reads them. Writing new certificate files alone does not
// cause a save, as the record holds only their paths.
void Complete(const fs::path& path, Config& cfg) {
  bool changed = false;
  if (cfg.jwt_secret.empty()) {
    cfg.jwt_secret = crypto::NewUuidV4();
    changed = true;
  }
  // The two halves belong together, so one missing half replaces both. If generation fails,
  // whatever is there stays and `changed` is not set here, so the next Load tries again.
  if (cfg.public_key.empty() || cfg.private_key.empty()) {
    auto keys = crypto::GenerateKeypair();
    if (!keys) {
      core::Diag("Failed to generate keypair: {}", keys.error().message);
    } else {
      cfg.public_key = keys->PublicKeyString();
      cfg.private_key = keys->PrivateKeyString();
      core::Diag("Generated new Ed25519 keypair for device identity.");
      changed = true;
    }
  }
  const fs::path dir = path.parent_path();
  if (cfg.cert_path.empty()) {
    cfg.cert_path = (dir / "cert.pem").string();
    changed = true;
  }
  if (cfg.key_path.empty()) {
    cfg.key_path = (dir / "key.pem").string();
    changed = true;
  }
  EnsureCertificate(cfg);
  if (cfg.max_concurrent_downloads == 0) {
    cfg.max_concurrent_downloads = 1;
    changed = true;
  }
  // The record is usable without its persisted copy; a failed save only means
  // the repairs are made again next time.
  if (!changed) return;
  if (auto saved = Save(path, cfg); !saved) {
    core::Diag("Could not save the repaired configuration: {}", saved.error().message);
  }
}

// Saves before calling Complete, so failing to create the file is an error and no certificate is
// generated for an identity that was never stored. Complete then fills the still empty PEM paths
// and saves again; a failure there is only reported.
core::Result<Config> CreateDefault(const fs::path& path) {
  Config cfg;
  cfg.device_id = crypto::NewUuidV4();
  cfg.device_name = HostName();
  cfg.discovery_server = std::string(kDefaultDiscoveryServer);
  cfg.discovery_fallbacks = {std::string(kFallbackDiscoveryServer)};
  cfg.jwt_secret = crypto::NewUuidV4();
  cfg.max_concurrent_downloads = 1;
  if (auto keys = crypto::GenerateKeypair(); !keys) {
    core::Diag("Warning: Failed to generate keypair: {}", keys.error().message);
  } else {
    cfg.public_key = keys->PublicKeyString();
    cfg.private_key = keys->PrivateKeyString();
  }
  if (auto saved = Save(path, cfg); !saved) return std::unexpected(saved.error());
  Complete(path, cfg);
  return cfg;
}

}  // namespace

std::string Encode(const Config& cfg) {
  Json j = Json::object();
  j["deviceID"] = cfg.device_id;
  j["deviceName"] = cfg.device_name;
  j["discoveryServer"] = cfg.discovery_server;
  if (!cfg.custom_discovery_server.empty()) j["customDiscoveryServer"] = cfg.custom_discovery_server;
  if (!cfg.discovery_fallbacks.empty()) j["discoveryFallbacks"] = cfg.discovery_fallbacks;
  j["passwordHash"] = cfg.password_hash;
  j["jwtSecret"] = cfg.jwt_secret;
  j["publicKey"] = cfg.public_key;
  j["privateKey"] = cfg.private_key;
  j["certPath"] = cfg.cert_path;
  j["keyPath"] = cfg.key_path;
  j["startOnBoot"] = cfg.start_on_boot;
  j["startMinimized"] = cfg.start_minimized;
  j["minimizeToTray"] = cfg.minimize_to_tray;
  j["maxConcurrentDownloads"] = cfg.max_concurrent_downloads;
  // A list that is set but empty is written as [] and read back as an empty list, which keeps "ask
  // none" apart from the absent key that means the built-in list.
  if (cfg.stun_servers) j["stun_servers"] = *cfg.stun_servers;
  // With the default strict handler dump throws on invalid UTF-8, which a host name used as
  // device_name could contain; `replace` writes U+FFFD instead.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

core::Result<Config> Decode(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // Deliberately not e.what(): it quotes the text around the error.
    return core::Fail(core::Errc::kCorrupt, fmt::format("invalid JSON near byte {}", e.byte));
  }
  Config cfg;
  // A file holding just null decodes to a default record, which Load then finds incomplete and
  // replaces.
  if (j.is_null()) return cfg;
  if (!j.is_object()) {
    return core::Fail(core::Errc::kCorrupt,
                      fmt::format("a JSON {} is not a configuration", j.type_name()));
  }
  // Entries are applied in file order, so of two spellings such as "deviceID" and "DEVICEID" the
  // later non-null string wins. The literals compared below must be lowercase, or they could never
  // match.
  for (const auto& [raw_key, v] : j.items()) {
    const std::string key = Lower(raw_key);
    core::Result<void> r;
    if (key == "deviceid") r = ReadString(v, "deviceID", cfg.device_id);
    else if (key == "devicename") r = ReadString(v, "deviceName", cfg.device_name);
    else if (key == "discoveryserver") r = ReadString(v, "discoveryServer", cfg.discovery_server);
    else if (key == "customdiscoveryserver")
      r = ReadString(v, "customDiscoveryServer", cfg.custom_discovery_server);
    else if (key == "discoveryfallbacks")
      r = ReadStrings(v, "discoveryFallbacks", cfg.discovery_fallbacks);
    else if (key == "passwordhash") r = ReadString(v, "passwordHash", cfg.password_hash);
    else if (key == "jwtsecret") r = ReadString(v, "jwtSecret", cfg.jwt_secret);
    else if (key == "publickey") r = ReadString(v, "publicKey", cfg.public_key);
    else if (key == "privatekey") r = ReadString(v, "privateKey", cfg.private_key);
    else if (key == "certpath") r = ReadString(v, "certPath", cfg.cert_path);
    else if (key == "keypath") r = ReadString(v, "keyPath", cfg.key_path);
    else if (key == "startonboot") r = ReadBool(v, "startOnBoot", cfg.start_on_boot);
    else if (key == "startminimized") r = ReadBool(v, "startMinimized", cfg.start_minimized);
    else if (key == "minimizetotray") r = ReadBool(v, "minimizeToTray", cfg.minimize_to_tray);
    else if (key == "maxconcurrentdownloads")
      r = ReadInt(v, "maxConcurrentDownloads", cfg.max_concurrent_downloads);
    else if (key == "stun_servers") {
      // null reads as "not set": the built-in list.
      if (v.is_null()) {
        cfg.stun_servers.reset();
      } else {
        std::vector<std::string> servers;
        r = ReadStrings(v, "stun_servers", servers);
        if (r) cfg.stun_servers = std::move(servers);
      }
    }
    if (!r) return std::unexpected(r.error());
  }
  return cfg;
}

core::Result<Config> Load(const fs::path& path) {
  if (auto made = util::MakeDirs(path.parent_path().empty() ? "." : path.parent_path(), 0755);
      !made) {
    return std::unexpected(made.error());
  }
  auto content = util::ReadFile(path);
  if (!content) {
    // Absence alone leads to a new file here. Another read failure, such as a permission error, is
    // returned, since creating a default then would give up an identity that still exists.
    if (content.error().code != core::Errc::kNotFound) return std::unexpected(content.error());
    core::Diag("Configuration file not found. Creating a new one.");
    return CreateDefault(path);
  }
  auto cfg = Decode(*content);
  if (!cfg) {
    core::Diag("Configuration file is corrupted. Recreating. Error: {}", cfg.error().message);
    if (auto moved = MoveAside(path); !moved) return std::unexpected(moved.error());
    return CreateDefault(path);
  }
  // Complete has no repair for these three. A missing or null key leaves its field empty, so it
  // ends up here as well.
  if (cfg->device_id.empty() || cfg->device_name.empty() || cfg->discovery_server.empty()) {
    core::Diag("Configuration is incomplete or invalid. Recreating.");
    if (auto moved = MoveAside(path); !moved) return std::unexpected(moved.error());
    return CreateDefault(path);
  }
  Complete(path, *cfg);
  return cfg;
}

core::Result<void> Save(const fs::path& path, const Config& cfg) {
  return util::WriteFileAtomic(path, Encode(cfg), 0600);
}

// With custom server C, default D and fallbacks F1, F2 the result is C, D, F1, F2; without a
// custom server it is D, F1, F2. Duplicates are kept.
std::vector<std::string> GetDiscoveryServers(const Config& cfg) {
  std::vector<std::string> out;
  out.push_back(GetEffectiveDiscoveryServer(cfg));
  if (!cfg.custom_discovery_server.empty() && !cfg.discovery_server.empty()) {
    out.push_back(cfg.discovery_server);
  }
  out.insert(out.end(), cfg.discovery_fallbacks.begin(), cfg.discovery_fallbacks.end());
  return out;
}

std::string GetEffectiveDiscoveryServer(const Config& cfg) {
  return cfg.custom_discovery_server.empty() ? cfg.discovery_server : cfg.custom_discovery_server;
}

// save_mu_ is held from the change to the end of the write. Without it, update A could take its
// snapshot, B change and save, and A then overwrite the file with its older copy. The lock order
// is save_mu_, then mu_.
core::Result<void> SharedConfig::UpdateAndSave(const std::function<void(Config&)>& change) {
  std::lock_guard save_lock(save_mu_);
  Config snapshot;
  {
    // `change` runs under the exclusive lock, so it should be short and must not call Get or
    // UpdateAndSave on this object, since neither mutex is recursive.
    std::unique_lock lock(mu_);
    change(cfg_);
    snapshot = cfg_;
  }
  // The file is written outside mu_ so readers never wait on the disk.
  return Save(path_, snapshot);
}

}  // namespace config
