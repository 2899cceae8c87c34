/*
 * Serves the pairing endpoints: issuing a PIN, redeeming one, listing paired devices and removing
 * one. Calls to the discovery server or a peer go through the function objects in the deps, and a
 * request must first take a slot from a shared counter, so slow answers tie up a bounded number of
 * threads. Redeeming a PIN checks the device named in the reply before storing it. Removing a
 * device signals the peer, queues a notice for the background thread, deletes the stored rows and
 * then tells the connection manager.
 */
#include "api/peers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "api/detail/json_body.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "logging/logging.h"
#include "state/devices.h"

namespace api {

namespace {

constexpr std::string_view kPairing = "PAIRING";
// How long a PIN is taken to be open when the server does not say.
constexpr int64_t kDefaultPinSeconds = 300;

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The doubled braces make a JSON object with the single key "error"; a lone pair in braces would
// become a two-element array instead.
Response JsonErrorReply(http::status status, std::string message) {
  return detail::JsonLine(status, Json{{"error", std::move(message)}});
}

// The discovery server is as untrusted as any peer: the device it names
// must carry a well-formed ID and a key that can later check that device's
// certificate, or the row stored would pair this node with nothing real.
bool PlausibleDevice(std::string_view device_id, std::string_view public_key) {
  // The ID is checked first because it is cheap; the key then has to decode and come out at
  // exactly the public key length, so a truncated key is refused as well as bad Base64.
  if (!core::IsUuidText(device_id)) return false;
  auto key = crypto::Base64Decode(public_key);
  return key && key->size() == crypto::kPublicKeySize;
}

}  // namespace

std::string DiscoveryHttpBase(const config::Config& cfg) {
  return discovery::HttpBaseUrl(config::GetEffectiveDiscoveryServer(cfg));
}

// A slot among the requests allowed to wait on the outside at once; empty
// when all are taken.
class PeerEndpoints::OutsideCall {
 public:
  static std::optional<OutsideCall> Take(std::atomic<int>& in_flight, int limit) {
    // fetch_add returns the count before this request, so with a limit of 2 the requests that see
    // 0 and 1 get in, and one that sees 2 takes its increment back. Adding first and checking
    // afterwards keeps two threads from both claiming the last slot, which a separate load and
    // store would allow.
    if (in_flight.fetch_add(1) >= limit) {
      in_flight.fetch_sub(1);
      return std::nullopt;
    }
    return OutsideCall(in_flight);
  }
  // The source is left null so that its destructor releases nothing. Take needs this: the
  // temporary it returns is moved into the optional and then destroyed, which would otherwise give
  // the slot back while the caller still counts on it.
  OutsideCall(OutsideCall&& o) noexcept : in_flight_(std::exchange(o.in_flight_, nullptr)) {}
  OutsideCall(const OutsideCall&) = delete;
  OutsideCall& operator=(const OutsideCall&) = delete;
  OutsideCall& operator=(OutsideCall&&) = delete;
  ~OutsideCall() {
    if (in_flight_ != nullptr) in_flight_->fetch_sub(1);
  }

 private:
  explicit OutsideCall(std::atomic<int>& in_flight) : in_flight_(&in_flight) {}
  std::atomic<int>* in_flight_;
};

namespace {

Response Busy() {
  Response r = JsonErrorReply(http::status::service_unavailable,
                              "Busy talking to the discovery server or a peer, try again shortly");
  // Retry-After is counted in seconds.
  r.set(http::field::retry_after, "2");
  return r;
}

}  // namespace

// A configured queue size of 0 is raised to 1. The thread starts in the last initializer, when the
// deps, the counters and the queue it reads already exist.
PeerEndpoints::PeerEndpoints(PeerDeps deps)
    : deps_(std::move(deps)),
      notices_(deps_.notice_queue > 0 ? deps_.notice_queue : 1),
      notifier_([this](std::stop_token stop) { SendNotices(stop); }) {}

PeerEndpoints::~PeerEndpoints() {
  // The order matters: the thread is joined before unsent_ is read and the queue is drained, so
  // nothing else is popping or counting. If the thread took one notice after the stop and three
  // more were waiting, the total logged is 4.
  notifier_.request_stop();
  if (notifier_.joinable()) notifier_.join();
  size_t dropped = unsent_.load();
  while (notices_.TryPop()) ++dropped;
  if (dropped > 0) {
    logging::Warn(kPairing, "Dropped {} unsent unpair notices to the discovery server at shutdown",
                  dropped);
  }
}

void PeerEndpoints::Register(Router& router) {
  router.Handle(http::verb::post, "/api/devices/generate-pin", Access::kToken,
                [this](const Request& req) { return GeneratePin(req); });
  router.Handle(http::verb::post, "/api/devices/pair", Access::kToken,
                [this](const Request& req) { return PairWithPin(req); });
  router.Handle(http::verb::get, "/api/devices", Access::kToken,
                [this](const Request& req) { return ListDevices(req); });
  router.Handle(http::verb::delete_, "/api/devices/{id}", Access::kToken,
                [this](const Request& req) { return RemoveDevice(req); });
  // "{id}" never matches an empty segment; this route answers for it.
  router.Handle(http::verb::delete_, "/api/devices/", Access::kToken,
                [this](const Request& req) { return RemoveDevice(req); });
}

DiscoveryCaller PeerEndpoints::Caller() const {
  // One copy of the configuration supplies every field, so a concurrent rename or server change
  // cannot mix old and new values in one request.
  const config::Config cfg = deps_.config->Get();
  return {deps_.discovery_base.empty() ? DiscoveryHttpBase(cfg) : deps_.discovery_base,
          cfg.device_id, cfg.device_name, cfg.public_key};
}

Response PeerEndpoints::GeneratePin(const Request&) {
  const DiscoveryCaller caller = Caller();
  logging::Info(kPairing, "Generating PIN via discovery server: {}", caller.base_url);
  // The slot is held until the handler returns, which covers the whole call to the discovery
  // server.
  auto slot = OutsideCall::Take(outside_calls_, deps_.max_outside_calls);
  if (!slot) return Busy();

  auto reply = deps_.register_pin(caller);
  if (!reply) {
    std::string message = fmt::format("Failed to connect to discovery server at {}: {}",
                                      caller.base_url, reply.error().message);
    logging::Error(kPairing, "{}", message);
    return JsonErrorReply(http::status::internal_server_error, std::move(message));
  }
  if (reply->status != 200) {
    std::string message = fmt::format("Discovery server returned {}: {}", reply->status,
                                      detail::Excerpt(reply->body));
    logging::Error(kPairing, "{}", message);
    return JsonErrorReply(http::status::internal_server_error, std::move(message));
  }
  // With exceptions turned off, malformed text parses to a discarded value; that is not an object,
  // so the check below handles it together with a missing or non-string PIN.
  Json grant = Json::parse(reply->body, nullptr, false);
  if (!grant.is_object() || !grant.contains("pin") || !grant["pin"].is_string()) {
    std::string message =
        fmt::format("Invalid response from discovery server: {}", detail::Excerpt(reply->body));
    logging::Error(kPairing, "{}", message);
    return JsonErrorReply(http::status::internal_server_error, std::move(message));
  }
  if (deps_.pin_issued) {
    int64_t expires = core::ToUnixSeconds(core::Clock::now()) + kDefaultPinSeconds;
    // Only an integer expiresAt replaces the default. A string or a fraction is ignored, and the
    // PIN is then taken to lapse 300 seconds from now.
    if (auto it = grant.find("expiresAt"); it != grant.end() && it->is_number_integer()) {
      expires = it->get<int64_t>();
    }
    deps_.pin_issued(expires);
  }
  // The PIN itself stays out of the log: whoever reads the log could pair
  // with this device while it is open.
  logging::Info(kPairing, "Generated PIN via discovery server at {}", caller.base_url);
  // Re-encoded with its keys in alphabetical order, whatever the server's.
  return detail::JsonLine(http::status::ok, grant);
}

Response PeerEndpoints::PairWithPin(const Request& req) {
  auto body = detail::DecodeBodyObject(req.msg.body());
  std::optional<std::string> pin;
  if (body) pin = detail::TextField(*body, "pin");
  if (!pin) return JsonError(http::status::bad_request, "Invalid request body");
  // The length is checked before a slot is taken, so a five-character PIN is answered at once and
  // never reaches the discovery server.
  if (pin->size() != 6) return JsonError(http::status::bad_request, "Invalid PIN format");

  const DiscoveryCaller caller = Caller();
  auto slot = OutsideCall::Take(outside_calls_, deps_.max_outside_calls);
  if (!slot) return Busy();
  auto reply = deps_.redeem_pin(caller, *pin);
  // The slot is given back as soon as the answer is in, because the parsing and database work
  // below wait on nobody outside.
  slot.reset();
  if (!reply) {
    logging::Error(kPairing, "Error calling discovery server: {}", reply.error().message);
    return JsonError(http::status::internal_server_error, "Failed to connect to discovery server");
  }
  // A 404 is the one status blamed on the PIN and so answered as a bad request; any other status
  // except 200 is reported as a server error.
  if (reply->status == 404) return JsonError(http::status::bad_request, "Invalid or expired PIN");
  if (reply->status != 200) {
    logging::Error(kPairing, "Discovery server error: {}", detail::Excerpt(reply->body));
    return JsonError(http::status::internal_server_error, "Discovery server error");
  }

  // A reply that does not decode leaves every field empty.
  const Json j = Json::parse(reply->body, nullptr, false);
  auto str = [&](const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                  : std::string();
  };
  const std::string device_id = str("deviceId"), name = str("name"), key = str("publicKey");
  // Checked before the general validation, so that entering this device's own PIN gets its own
  // message and never stores the node as its own peer.
  if (device_id == caller.device_id) {
    return JsonError(http::status::bad_request, "Cannot pair with yourself");
  }
  if (!PlausibleDevice(device_id, key)) {
    logging::Error(kPairing, "Discovery server error: reply names no valid device: {}",
                   detail::Excerpt(reply->body));
    return JsonError(http::status::internal_server_error, "Discovery server error");
  }

  state::Devices devices(*deps_.db);
  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  // The row is stored before the paired callback runs further down, so the callback is not told of
  // a device that failed to be saved.
  if (auto r = devices.Pair({core::PeerId(device_id), name, key, now}); !r) {
    logging::Error(kPairing, "Error adding paired device: {}", r.error().message);
    return JsonError(http::status::internal_server_error, "Failed to add device");
  }
  logging::Info(kPairing, "Instant pairing complete with {} ({})", name, device_id);
  if (deps_.paired) deps_.paired(core::PeerId(device_id));
  OrderedJson out;
  out["deviceId"] = device_id;
  out["deviceName"] = name;
  out["message"] = fmt::format("Successfully paired with {}!", name);
  out["status"] = "paired";
  return detail::JsonLine(http::status::ok, out);
}

Response PeerEndpoints::ListDevices(const Request&) {
  // A failed read is answered as an error, while no paired devices gives an empty array; the
  // dashboard can tell the two apart.
  auto list = state::Devices(*deps_.db).List();
  if (!list) {
    logging::Error(kPairing, "Failed to list devices: {}", list.error().message);
    return JsonError(http::status::internal_server_error, "Failed to list devices");
  }
  OrderedJson out = OrderedJson::array();
  for (const state::DeviceRecord& d : *list) {
    OrderedJson j;
    j["peerId"] = d.peer_id.str();
    j["name"] = d.name;
    j["publicKey"] = d.public_key;
    // Zero stands for an unset time, here and for lastSeen, and the key is then left out rather
    // than shown as 1970.
    if (d.paired_at != 0) j["pairedAt"] = d.paired_at;
    j["status"] = d.status;
    if (d.last_seen_at != 0) j["lastSeen"] = d.last_seen_at;
    out.push_back(std::move(j));
  }
  return detail::JsonLine(http::status::ok, out);
}

Response PeerEndpoints::RemoveDevice(const Request& req) {
  const std::string id = req.Param("id");
  if (id.empty()) return JsonError(http::status::bad_request, "Device ID required");
  const core::PeerId peer(id);

  if (deps_.unpair_peer) {
    // The slot is taken before anything is changed, so a 503 leaves the device paired and the
    // request can simply be repeated. It is released at the end of this block, before the database
    // is touched.
    auto slot = OutsideCall::Take(outside_calls_, deps_.max_outside_calls);
    if (!slot) return Busy();
    // A failed signal is only logged and the removal goes on; otherwise a device that is offline
    // for good could never be removed.
    if (auto r = deps_.unpair_peer(peer); !r) {
      logging::Error(kPairing, "Failed to send unpair signal to {} (peer might be offline): {}",
                     id, r.error().message);
    } else {
      logging::Info(kPairing, "Sent unpair signal to {}", id);
    }
  }

  // TryPush does not wait for room, so a full queue costs the notice but not the removal. The
  // caller's details are captured now, so the notice carries the identity and server in force at
  // removal, even if the configuration changes before it is sent.
  if (!notices_.TryPush({Caller(), peer})) {
    logging::Error(kPairing,
                   "Failed to notify discovery server about unpair: too many notices waiting");
  }

  // The device, its shares, its offers and its links go together: a
  // failure half way would leave shares with a device that no longer exists.
  if (auto r = state::Devices(*deps_.db).Unpair(peer, state::PendingOffers::kForget); !r) {
    logging::Error(kPairing, "Failed to remove device {}: {}", id, r.error().message);
    return JsonError(http::status::internal_server_error, "Failed to remove device");
  }
  // Reached only once the stored rows are gone; when the database step fails, the handler has
  // already returned and the connection manager keeps the peer.
  if (deps_.remove_peer) deps_.remove_peer(peer);
  logging::Info(kPairing, "Removed device {}", id);
  return Response{http::status::no_content, 11};
}

void PeerEndpoints::SendNotices(std::stop_token stop) {
  while (true) {
    // Blocks until a notice arrives or stop is requested; an empty result means there is nothing
    // left to take, and the thread ends.
    std::optional<Notice> notice = notices_.Pop(stop);
    if (!notice) return;
    // Pop still hands out a waiting notice once stop is asked: shutdown
    // does not wait for notices that have not started.
    if (stop.stop_requested()) {
      // This notice has already left the queue, so the destructor's drain cannot see it; counting
      // it here keeps the logged total right.
      unsent_.fetch_add(1);
      return;
    }
    // An exception that escaped the thread's function would end the whole process through
    // std::terminate, so each failure is logged and the loop moves on to the next notice.
    try {
      auto reply = deps_.send_unpair_notice(notice->caller, notice->target);
      if (!reply) {
        logging::Error(kPairing, "Failed to notify discovery server about unpair: {}",
                       reply.error().message);
      } else if (reply->status == 200) {
        logging::Info(kPairing, "Notified discovery server about unpairing {}",
                      notice->target.str());
      } else {
        logging::Error(kPairing, "Discovery server unpair notification failed with status {}",
                       reply->status);
      }
    } catch (const std::exception& e) {
      logging::Error(kPairing, "Failed to notify discovery server about unpair: {}", e.what());
    } catch (...) {
      logging::Error(kPairing, "Failed to notify discovery server about unpair: unknown failure");
    }
  }
}

}  // namespace api
