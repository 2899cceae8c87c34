/*
 * Turns what the discovery client reports into stored device pairings and performs the PIN
 * exchange over HTTP. Start assembles the client options, builds the link and launches three
 * threads, each draining one client queue until its Pop yields nothing. Pairings arrive in two
 * ways, as queue events or as the direct reply to PairWithPin; both pass the same check of ID and
 * key before they are stored, and the callback follows only then. RegisterPin links the two sides:
 * it obtains a PIN over HTTP and tells the client until when a pairing may be expected.
 */
#include "node/discovery_link.h"

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "core/types.h"
#include "crypto/crypto.h"
#include "discovery/pin.h"
#include "logging/logging.h"

namespace node {

namespace {

constexpr std::string_view kPairing = "PAIRING";

}  // namespace

core::Result<std::unique_ptr<DiscoveryLink>> DiscoveryLink::Start(const config::Config& cfg,
                                                                  state::Devices devices,
                                                                  DiscoveryLinkOptions options) {
  // A non-empty list in the options replaces the configured one entirely; the two are not merged.
  std::vector<std::string> servers =
      options.servers.empty() ? config::GetDiscoveryServers(cfg) : options.servers;
  if (servers.empty()) return core::Fail(core::Errc::kInvalidArgument, "no discovery server");
  discovery::ClientOptions co;
  co.server_url = servers.front();
  // Relies on the empty check above. With servers a, b, c the client gets a as its server and b, c
  // as fallbacks; with a alone the fallback list is empty.
  co.fallback_urls.assign(servers.begin() + 1, servers.end());
  co.self_info = {cfg.device_id, cfg.device_name, options.addresses, ""};
  // With either key missing the client is built without a keypair; with both present but
  // unloadable, Start fails.
  if (!cfg.public_key.empty() && !cfg.private_key.empty()) {
    auto keys = crypto::LoadKeypair(cfg.public_key, cfg.private_key);
    if (!keys) return core::WrapFail(std::move(keys.error()), "discovery identity");
    co.keypair = *keys;
  }
  co.ca_file = options.ca_file;
  // Assigned only when set, so the client's own default stays otherwise.
  if (options.heartbeat_interval) co.heartbeat_interval = *options.heartbeat_interval;
  if (options.backoff_unit) co.backoff_unit = *options.backoff_unit;
  auto client = std::make_unique<discovery::Client>(std::move(co));
  // Plain new because the constructor is private to make_unique. The HTTP base comes from the
  // first server alone, so PIN calls go there whichever fallbacks the client was given.
  std::unique_ptr<DiscoveryLink> link(new DiscoveryLink(
      cfg, devices, discovery::HttpBaseUrl(servers.front()), options.ca_file, std::move(client),
      std::move(options.on_peer_update), std::move(options.on_paired)));
  // A server that is down now is retried in the background; the client has
  // logged why this attempt failed.
  (void)link->client_->Start();
  // The threads keep a raw pointer to the link. It stays valid when the unique_ptr is moved to the
  // caller, and Stop joins them before the members go.
  link->pairings_ = std::jthread([l = link.get()](std::stop_token s) { l->ConsumePairings(s); });
  link->unpairs_ = std::jthread([l = link.get()](std::stop_token s) { l->ConsumeUnpairs(s); });
  link->peers_ = std::jthread([l = link.get()](std::stop_token s) { l->ConsumePeers(s); });
  return link;
}

DiscoveryLink::DiscoveryLink(const config::Config& cfg, state::Devices devices,
                             std::string http_base, std::string ca_file,
                             std::unique_ptr<discovery::Client> client,
                             std::function<void(const discovery::PeerUpdatePayload&)> on_peer_update,
                             std::function<void(const core::PeerId&)> on_paired)
    : device_id_(cfg.device_id),
      device_name_(cfg.device_name),
      public_key_(cfg.public_key),
      http_base_(std::move(http_base)),
      ca_file_(std::move(ca_file)),
      devices_(devices),
      client_(std::move(client)),
      on_peer_update_(std::move(on_peer_update)),
      on_paired_(std::move(on_paired)) {}

namespace {

// The server is as untrusted as any peer: a device it names must carry a
// well-formed ID and a key that can later check that device's certificate.
core::Result<void> CheckPairedDevice(std::string_view device_id, std::string_view public_key) {
  if (!core::IsUuidText(device_id)) {
    return core::Fail(core::Errc::kPeer, "device id is not a UUID");
  }
  auto key = crypto::Base64Decode(public_key);
  // The length is checked on the decoded bytes, not on the text, so well-formed Base64 of the
  // wrong size is refused too.
  if (!key || key->size() != crypto::kPublicKeySize) {
    return core::Fail(core::Errc::kPeer, "public key is not a Base64 Ed25519 key");
  }
  return {};
}

}  // namespace

DiscoveryLink::~DiscoveryLink() { Stop(); }

// Joins the consumers, so it must not be called from a callback running on one of them: that
// thread would wait for itself. On a second call no thread is joinable and the joins are skipped.
void DiscoveryLink::Stop() {
  client_->Close();
  for (std::jthread* t : {&pairings_, &unpairs_, &peers_}) {
    t->request_stop();
    if (t->joinable()) t->join();
  }
}

void DiscoveryLink::ConsumePairings(std::stop_token stop) {
  while (auto ev = client_->PairingEvents().Pop(stop)) {
    // An event naming this device itself is dropped, so the node never stores itself as a peer
    // here.
    if (ev->device_id == device_id_) continue;
    logging::Info(kPairing, "Received pairing from {} ({})", ev->name, ev->device_id);
    if (auto ok = CheckPairedDevice(ev->device_id, ev->public_key); !ok) {
      logging::Error(kPairing, "Failed to add paired device: {}", ok.error().message);
      // A bad event costs only itself; the loop goes on with the next one.
      continue;
    }
    state::PairedDevice device{core::PeerId(ev->device_id), ev->name, ev->public_key,
                               core::ToUnixSeconds(core::Clock::now())};
    if (auto r = devices_.Pair(device); !r) {
      logging::Error(kPairing, "Failed to add paired device: {}", r.error().message);
      continue;
    }
    logging::Info(kPairing, "Successfully paired with {}", ev->name);
    if (on_paired_) on_paired_(device.peer_id);
  }
}

void DiscoveryLink::ConsumeUnpairs(std::stop_token stop) {
  while (auto ev = client_->UnpairEvents().Pop(stop)) {
    // Three outcomes: an error is logged, true means a device was removed, and false passes
    // silently.
    auto r = devices_.Unpair(core::PeerId(ev->unpaired_by_id));
    if (!r) {
      logging::Error("UNPAIR", "Failed to remove device {}: {}", ev->unpaired_by_id,
                     r.error().message);
    } else if (*r) {
      logging::Info("UNPAIR", "Removed device {} ({}) at its request", ev->unpaired_by_name,
                    ev->unpaired_by_id);
    }
  }
}

void DiscoveryLink::ConsumePeers(std::stop_token stop) {
  while (auto ev = client_->PeerEvents().Pop(stop)) {
    logging::Info("DISCOVERY", "Peer update: {} ({}) is {}", ev->name, ev->id, ev->status);
    // The payload is a local of this loop, so the callback must copy what it wants to keep. While
    // it runs, later presence updates wait, but pairings and unpairings have their own threads.
    if (on_peer_update_) on_peer_update_(*ev);
  }
}

core::Result<std::string> DiscoveryLink::RegisterPin() {
  logging::Info(kPairing, "Generating PIN via discovery server: {}", http_base_);
  auto reply = discovery::RegisterPin(http_base_, device_id_, device_name_, public_key_,
                                      {.ca_file = ca_file_, .timeout = std::nullopt});
  if (!reply) return core::WrapFail(std::move(reply.error()), "register pin");
  if (reply->status != 200) {
    return core::Fail(core::Errc::kPeer, fmt::format("register pin: discovery server returned {}: {}",
                                                     reply->status, reply->body));
  }
  // Parsing with exceptions off turns malformed JSON into a discarded value, which then fails the
  // is_object test.
  const auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (!j.is_object() || !j.contains("pin") || !j["pin"].is_string()) {
    return core::Fail(core::Errc::kPeer, "register pin: invalid response from discovery server");
  }
  // Fallback of 300 seconds from now, in Unix seconds: at 1700000000 it gives 1700000300. A
  // missing or non-integer expiresAt leaves it in force.
  int64_t expires = core::ToUnixSeconds(core::Clock::now()) + 300;
  if (auto it = j.find("expiresAt"); it != j.end() && it->is_number_integer()) {
    expires = it->get<int64_t>();
  }
  // Done before the PIN is returned, so the client already expects the pairing when the caller can
  // first pass the PIN on.
  client_->ExpectPairing(expires);
  const std::string pin = j["pin"].get<std::string>();
  logging::Info(kPairing, "Generated PIN via discovery server at {}", http_base_);
  return pin;
}

// Stores the device straight from the HTTP reply, without waiting for a pairing event. It runs on
// the caller's thread, so on_paired may be called here and on the pairing consumer at the same
// time.
core::Result<PinPairing> DiscoveryLink::PairWithPin(const std::string& pin) {
  auto reply = discovery::RedeemPin(http_base_, pin, device_id_, device_name_, public_key_,
                                    {.ca_file = ca_file_, .timeout = std::nullopt});
  if (!reply) return core::WrapFail(std::move(reply.error()), "pair with pin");
  // Kept apart from the other statuses so that a caller can tell a wrong PIN from a server
  // failure.
  if (reply->status == 404) return core::Fail(core::Errc::kNotFound, "Invalid or expired PIN");
  if (reply->status != 200) {
    return core::Fail(core::Errc::kPeer,
                      fmt::format("pair with pin: discovery server error: {}", reply->body));
  }
  const auto j = nlohmann::json::parse(reply->body, nullptr, false);
  // Gives an empty string for a missing or non-string field, and for every field when the body is
  // not a JSON object. The contains test must precede the lookup, since indexing a const object
  // with an absent key is undefined.
  auto str = [&](const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>()
                                                              : std::string();
  };
  PinPairing p{str("deviceId"), str("name"), str("publicKey")};
  // Also catches an unparsable body, whose fields all read as empty.
  if (p.device_id.empty()) return core::Fail(core::Errc::kPeer, "pair with pin: no device in reply");
  if (p.device_id == device_id_) return core::Fail(core::Errc::kInvalidArgument, "Cannot pair with yourself");
  if (auto ok = CheckPairedDevice(p.device_id, p.public_key); !ok) {
    return core::WrapFail(std::move(ok.error()), "pair with pin");
  }
  state::PairedDevice device{core::PeerId(p.device_id), p.name, p.public_key,
                             core::ToUnixSeconds(core::Clock::now())};
  if (auto r = devices_.Pair(device); !r) return core::WrapFail(std::move(r.error()), "add paired device");
  logging::Info(kPairing, "Instant pairing complete with {} ({})", p.name, p.device_id);
  if (on_paired_) on_paired_(device.peer_id);
  return p;
}

}  // namespace node
