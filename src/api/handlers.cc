/*
 * Serves the health check, login, settings update and configuration read, and binds them to their
 * routes. A request body passes through DecodeObject and then Field for each known key; if either
 * refuses it, the answer is 400 and nothing has changed. Login trades a password for a signed
 * token, which the settings and configuration routes require. The handlers share one SharedConfig:
 * they read from a local copy and write through UpdateAndSave.
 */
#include <algorithm>
#include <cctype>

#include "api/detail/handlers.h"
#include "logging/logging.h"

namespace api::detail {
namespace {

using Json = nlohmann::json;

// A request body as a JSON object whose keys are matched without regard to
// case, as the dashboard and scripts have always been allowed to. "null"
// counts as an empty object; anything else that is no object is refused.
std::optional<std::map<std::string, Json>> DecodeObject(const std::string& body) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  // An empty body is malformed too, so it is refused, unlike the text null.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::map<std::string, Json> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::nullopt;
  // The object iterates in byte order of its keys, not in the order sent: of "newPassword" and
  // "newpassword", the second is seen last.
  for (auto& [k, v] : j.items()) {
    std::string key = k;
    // Field looks keys up exactly as given, so its callers must pass them in lower case.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // With keys differing only in case, the last one wins.
    out[key] = v;
  }
  return out;
}

// Reads an optional field: absent and null leave `out` unset; a value of
// another JSON type makes the whole body invalid.
template <class T>
bool Field(const std::map<std::string, Json>& obj, const std::string& key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->second.is_null()) return true;
  const Json& v = it->second;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
  } else {
    if (!v.is_number_integer()) return false;
    // Non-negative integers are parsed as unsigned. Without this bound 9223372036854775808 would
    // pass the integer test and turn negative when read as int64_t.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  }
  out = v.get<T>();
  return true;
}

// The body is checked before the throttle, so a malformed request gets 400 and does not count as a
// failed login.
Response Login(const Request& req, config::SharedConfig& shared, LoginThrottle& throttle) {
  auto body = DecodeObject(req.msg.body());
  std::optional<std::string> password;
  if (!body || !Field(*body, "password", password)) return TextError(http::status::bad_request, "Invalid request body");

  // Asked before the password is looked at: while a wait is running, even the right password gets
  // 429, and no hash is computed.
  if (auto wait = throttle.Wait(req.peer, std::chrono::steady_clock::now())) {
    Response r = TextError(http::status::too_many_requests, "Too many failed login attempts, try again later");
    // Rounds up to the whole seconds Retry-After needs: 1500 becomes (1500 + 999) / 1000 = 2, and
    // 1 becomes 1 rather than 0, which would invite an immediate retry.
    r.set(http::field::retry_after, std::to_string((wait->count() + 999) / 1000));
    return r;
  }

  // One snapshot serves both the password check and the signing, so a settings change in between
  // cannot mix two configurations.
  const config::Config cfg = shared.Get();
  const std::string pw = password.value_or("");
  bool ok = false;
  if (!cfg.password_hash.empty()) {
    // With no password set, a non-empty one matches neither branch; ok stays false and the attempt
    // counts as a failure. The refusal of an empty one below returns early and is not counted.
    ok = CheckPassword(pw, cfg.password_hash);
  } else if (pw.empty()) {
    // A fresh node has no password; the empty one may only open it from
    // this machine, or anyone who can reach the port would own it.
    if (!EmptyPasswordAllowed(cfg.password_hash, req.peer)) {
      logging::Warn("API", "Refused empty-password login from {}: no password is set", req.peer.to_string());
      return TextError(http::status::unauthorized,
                       "Invalid password: set a password on this machine before logging in from another");
    }
    ok = true;
  }
  if (!ok) {
    throttle.Failed(req.peer, std::chrono::steady_clock::now());
    return TextError(http::status::unauthorized, "Invalid password");
  }
  throttle.Succeeded(req.peer);

  auto token = IssueToken(cfg, core::Clock::now());
  if (!token) {
    logging::Error("API", "Failed to sign token: {}", token.error().message);
    return TextError(http::status::internal_server_error, "Internal server error");
  }
  Response r{http::status::ok, 11};
  r.set(http::field::content_type, "application/json");
  r.body() = Json{{"token", *token}}.dump() + "\n";
  return r;
}

// Changes just the fields that were sent; absent and null ones keep their stored values. All
// fields are read first, so a single one of the wrong type refuses the whole request.
Response UpdateSettings(const Request& req, config::SharedConfig& shared) {
  auto body = DecodeObject(req.msg.body());
  std::optional<std::string> device_name, new_password, custom_server;
  std::optional<bool> start_on_boot, start_minimized, minimize_to_tray;
  std::optional<int64_t> max_downloads;
  if (!body || !Field(*body, "devicename", device_name) || !Field(*body, "newpassword", new_password) ||
      !Field(*body, "customdiscoveryserver", custom_server) || !Field(*body, "startonboot", start_on_boot) ||
      !Field(*body, "startminimized", start_minimized) || !Field(*body, "minimizetotray", minimize_to_tray) ||
      !Field(*body, "maxconcurrentdownloads", max_downloads)) {
    return TextError(http::status::bad_request, "Invalid request body");
  }

  // Hashed before anything changes, so a refused password leaves the whole
  // record as it was.
  std::optional<std::string> hash;
  // An empty new password means no change, so this route cannot remove a password once set.
  if (new_password && !new_password->empty()) {
    auto h = HashPassword(*new_password);
    if (!h) {
      logging::Warn("API", "Failed to hash password: {}", h.error().message);
      return TextError(http::status::internal_server_error, "Failed to hash password");
    }
    hash = std::move(*h);
  }

  auto saved = shared.UpdateAndSave([&](config::Config& c) {
    // An empty name is ignored, so the stored one cannot be blanked here.
    if (device_name && !device_name->empty()) c.device_name = *device_name;
    if (hash) c.password_hash = *hash;
    if (custom_server) c.custom_discovery_server = *custom_server;  // "" clears it
    if (start_on_boot) c.start_on_boot = *start_on_boot;
    if (start_minimized) c.start_minimized = *start_minimized;
    if (minimize_to_tray) c.minimize_to_tray = *minimize_to_tray;
    // Zero and negative values are stored as 1.
    if (max_downloads) c.max_concurrent_downloads = std::max<int64_t>(*max_downloads, 1);
  });
  if (!saved) {
    logging::Error("API", "Failed to save configuration: {}", saved.error().message);
    return TextError(http::status::internal_server_error, "Failed to save configuration");
  }
  Response r{http::status::ok, 11};
  r.body() = R"({"status":"ok"})";
  return r;
}

// Builds the reply field by field, so the password hash and the token secret stay out of it; a new
// Config field appears only once it is added here.
Response GetConfig(const config::SharedConfig& shared) {
  const config::Config c = shared.Get();
  nlohmann::ordered_json j;
  j["deviceName"] = c.device_name;
  j["startOnBoot"] = c.start_on_boot;
  j["startMinimized"] = c.start_minimized;
  j["minimizeToTray"] = c.minimize_to_tray;
  if (!c.custom_discovery_server.empty()) j["customDiscoveryServer"] = c.custom_discovery_server;
  j["maxConcurrentDownloads"] = c.max_concurrent_downloads;
  Response r{http::status::ok, 11};
  r.set(http::field::content_type, "application/json");
  // Bytes that are not valid UTF-8, in a device name for instance, become replacement characters;
  // the default handler would throw.
  r.body() = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

}  // namespace

// The time claim lies 24 * 3600 = 86400 seconds after `now`: a token issued at 1000 carries 87400.
core::Result<std::string> IssueToken(const config::Config& cfg, core::TimePoint now) {
  return SignToken(cfg.jwt_secret, Claims{cfg.device_id, core::ToUnixSeconds(now) + 24 * 3600});
}

// The handlers capture cfg and throttle by reference, so both must outlive the last request the
// router serves.
void RegisterCoreRoutes(Router& router, config::SharedConfig& cfg, LoginThrottle& throttle) {
  router.Handle(http::verb::get, "/health", Access::kPublic, [](const Request&) {
    Response r{http::status::ok, 11};
    r.set(http::field::content_type, "application/json");
    r.body() = R"({"status":"ok"})";
    return r;
  });
  router.Handle(http::verb::post, "/api/login", Access::kPublic,
                [&cfg, &throttle](const Request& req) { return Login(req, cfg, throttle); });
  router.Handle(http::verb::post, "/api/settings", Access::kToken,
                [&cfg](const Request& req) { return UpdateSettings(req, cfg); });
  router.Handle(http::verb::get, "/api/config", Access::kToken,
                [&cfg](const Request&) { return GetConfig(cfg); });
}

}  // namespace api::detail
