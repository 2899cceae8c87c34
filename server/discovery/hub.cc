/*
 * Keeps the live state of a discovery server: which devices are connected, who may see whom, open
 * connection requests and relay sessions. A connection enters through OnOpen, proves its device id
 * in Authenticate, and from then on OnMessage dispatches its messages; OnClosed undoes what it
 * left in the maps. HTTP calls for PINs and unpairing act only for a device that also has a live
 * connection from the same address. Pairings, bound keys, names and undelivered notices go through
 * store_, while pairs_ mirrors the pairings for visibility checks. No method here takes a lock, so
 * calls that touch the maps must not overlap.
 */
#include "server/discovery/hub.h"

#include <algorithm>
#include <chrono>

#include "crypto/crypto.h"
#include "server/discovery/log.h"

namespace discovery_server {
namespace {

// Close codes (RFC 6455).
constexpr uint16_t kCloseNormal = 1000;
// Sent when a client fails authentication or sends something else first.
constexpr uint16_t kClosePolicy = 1008;
// Sent when the store fails while a device key is looked up or bound, so the client can tell a
// server fault from a rejected login.
constexpr uint16_t kCloseInternal = 1011;

// The text is immutable and reference counted, so one serialised message can be queued on many
// connections without a copy for each.
SharedText Text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

SharedText Msg(std::string_view type, const Json& payload) { return Text(Envelope(type, payload)); }

// Counts bytes, not characters, so a multi-byte UTF-8 character at the limit can be cut in the
// middle.
std::string Truncate(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

HttpReply JsonReply(unsigned status, const Json& body) {
  // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler dump would throw
  // on such text, which client input or a cut made by Truncate can produce.
  return HttpReply{status, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}
HttpReply ErrorReply(unsigned status, std::string_view text) {
  return JsonReply(status, Json{{"error", std::string(text)}});
}

// Addresses as a client may state them: a list of short texts, or null.
Json SanitizeAddresses(const Json& payload) {
  // A missing or non-array value gives null, while an array whose entries are all unusable gives
  // an empty array. Entries that are not strings or are too long are skipped and do not count
  // towards kMaxAddresses.
  auto it = payload.find("addresses");
  if (it == payload.end() || !it->is_array()) return nullptr;
  Json out = Json::array();
  for (const Json& a : *it) {
    if (out.size() >= Hub::kMaxAddresses) break;
    if (a.is_string() && a.get_ref<const std::string&>().size() <= Hub::kMaxTextField) out.push_back(a);
  }
  return out;
}

// A missing member reads as an empty string, which callers take to mean "not given".
std::string ShortText(const Json& payload, const char* key) {
  return Truncate(StringMember(payload, key).value_or(""), Hub::kMaxTextField);
}

}  // namespace

// Wall-clock seconds, used for signed timestamps, PINs, throttling and request expiry. The
// now_steady values passed to the connection methods come from another clock and must not be
// compared with these.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Hub::Hub(const Options& options, Store& store)
    : options_(options), store_(store), pins_(options.pin_lifetime_s) {}

// Fills pairs_ from the store. Until this has run, MaySee denies stored pairs unless open_presence
// is set, so it belongs before the first connection. On failure pairs_ is left as it was.
core::Result<void> Hub::Load() {
  auto all = store_.AllPairings();
  if (!all) return core::WrapFail(all.error(), "load pairings");
  for (const auto& [a, b] : *all) AddPairingInMemory(a, b);
  return {};
}

// ---- Connection lifecycle --------------------------------------------------

void Hub::OnOpen(const std::shared_ptr<Conn>& c, int64_t now_steady) {
  // The challenge is part of the text the client must sign. It is emptied after an authentication
  // attempt, and OnMessage treats an empty challenge as a reason to close, so one connection gets
  // a single try.
  c->challenge = RandomHex(32);
  c->last_activity = now_steady;
  c->auth_deadline = now_steady + options_.auth_timeout_s;
  c->Send(Msg("auth_challenge", Json{{"challenge", c->challenge}}), false);
}

// Until authentication succeeds, the only message accepted is one auth_response; the rest close
// the connection. Afterwards malformed or unknown messages are merely ignored. The returned
// verdict is empty except when RelayData finds the receiving side's backlog above the high water
// mark.
Verdict Hub::OnMessage(const std::shared_ptr<Conn>& c, std::string_view text, int64_t now_steady) {
  c->last_activity = now_steady;
  if (!c->authenticated) {
    auto m = ParseMessage(text);
    if (!m || m->type != "auth_response" || c->challenge.empty()) {
      Log(Level::kInfo, "Closing unauthenticated connection from {}: expected auth_response", c->address);
      c->Close(kClosePolicy, "authentication required");
      return {};
    }
    Authenticate(c, m->payload, now_steady);
    return {};
  }
  // Relayed data is most of the traffic; it skips the DOM when it has the
  // plain shape every client sends.
  if (auto rd = ScanRelayData(text)) return RelayData(c, rd->session_id, rd->data);

  auto m = ParseMessage(text);
  if (!m) {
    Log(Level::kDebug, "Ignoring malformed message from {}", c->device_id);
    return {};
  }
  const std::string& type = m->type;
  const Json& p = m->payload;
  if (type == "heartbeat") {
    // Activity was noted above; nothing else to do.
  } else if (type == "register") {
    Register(c, p);
  } else if (type == "relay_request") {
    RelayRequest(c, p);
  } else if (type == "relay_data") {
    // Reached when ScanRelayData did not recognise the text. It ends in the same RelayData call,
    // so both routes apply the same checks; a message lacking either member is dropped without a
    // reply.
    auto sid = StringMember(p, "sessionId");
    auto data = StringMember(p, "data");
    if (sid && data) return RelayData(c, *sid, *data);
  } else if (type == "relay_close") {
    if (auto sid = StringMember(p, "sessionId")) RelayClose(c, *sid);
  } else if (type == "connection_request") {
    ConnectionRequest(c, p);
  } else if (type == "connection_response") {
    ConnectionResponse(c, p);
  } else if (type == "unpair") {
    auto target = StringMember(p, "targetPeerId");
    // A device cannot unpair itself, and a target that is not a well-formed device id is dropped
    // here, before it reaches the store.
    if (target && IsDeviceId(*target) && *target != c->device_id) Unpair(c->device_id, c->name, *target);
  } else {
    // "relay_response", a repeated "auth_response" and unknown types carry
    // nothing the server acts on.
    Log(Level::kDebug, "Ignoring message of type {:.32} from {}", type, c->device_id);
  }
  return {};
}

// Checks the fields from cheap to costly, verifies the signature, then ties the key to the device
// id through the store. Nothing is entered into online_ or udp_tokens_ until all of that has
// passed, so a failed attempt leaves only the connection itself to clean up.
void Hub::Authenticate(const std::shared_ptr<Conn>& c, const Json& p, int64_t /*now_steady*/) {
  auto fail = [&](std::string_view reason) {
    Log(Level::kInfo, "Authentication failed from {}: {}", c->address, reason);
    c->challenge.clear();
    c->Close(kClosePolicy, reason);
  };
  auto id = StringMember(p, "deviceId");
  if (!id || !IsDeviceId(*id)) return fail("invalid device id");
  auto key = crypto::Base64Decode(StringMember(p, "publicKey").value_or(""));
  if (!key || key->size() != crypto::kPublicKeySize) return fail("invalid public key");
  auto sig = crypto::Base64Decode(StringMember(p, "signature").value_or(""));
  if (!sig || sig->size() != crypto::kSignatureSize) return fail("invalid signature");
  auto ts = p.find("timestamp");
  if (ts == p.end() || !ts->is_number_integer()) return fail("invalid timestamp");
  // An unsigned value above INT64_MAX would turn negative in a plain cast. Clamping it keeps it
  // positive, so 2^63 becomes INT64_MAX and the window check below rejects it.
  int64_t t = ts->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(ts->get<uint64_t>(), INT64_MAX))
                                       : ts->get<int64_t>();
  int64_t now = UnixNow();
  if (t < now - kTimestampWindowS || t > now + kTimestampWindowS) return fail("timestamp outside the window");
  // The client must sign exactly these bytes: challenge, device id and decimal timestamp, joined
  // without separators. Challenge "ab", id "X" and timestamp 1700000000 give "abX1700000000". The
  // fresh challenge ties the signature to this connection.
  std::string signed_text = c->challenge + *id + std::to_string(t);
  if (!crypto::VerifySignature(*key, {reinterpret_cast<const uint8_t*>(signed_text.data()), signed_text.size()},
                               *sig)) {
    return fail("bad signature");
  }
  // Encoding the decoded bytes again gives one spelling of the key. The comparison with the bound
  // key below and the one in Vouch both rely on that form.
  std::string canonical = crypto::Base64Encode(*key);
  // A read first: reconnecting devices, the common case, then cost no write.
  auto known = store_.BoundKey(*id);
  core::Result<std::string> bound = known && known->has_value() ? core::Result<std::string>(**known)
                                    : known ? store_.BindKey(*id, canonical)
                                            : core::Result<std::string>(std::unexpected(known.error()));
  if (!bound) {
    Log(Level::kError, "Authentication of {} failed: {}", *id, bound.error().message);
    c->challenge.clear();
    c->Close(kCloseInternal, "internal error");
    return;
  }
  // Applies to a key that was already bound and to the one BindKey returns, so an id stays with
  // the key the store holds for it.
  if (*bound != canonical) return fail("public key does not match the device");

  c->challenge.clear();
  c->authenticated = true;
  c->device_id = *id;
  c->public_key = canonical;
  // A failed read is only logged; the device continues without a name until it registers one or
  // takes over that of its older connection.
  if (auto name = store_.Name(*id)) {
    c->name = std::move(*name);
  } else {
    Log(Level::kWarn, "Reading the name of {} failed: {}", *id, name.error().message);
  }

  if (auto old_it = online_.find(*id); old_it != online_.end() && old_it->second != c) {
    // The newer connection takes over the device's presence as it stands,
    // so others see no offline/online flap; its relay sessions do end.
    std::shared_ptr<Conn> old = old_it->second;
    // Must be set before the old connection is closed: OnClosed looks at it and then neither
    // touches online_ nor broadcasts "offline" for a device that is still present.
    old->replaced = true;
    c->registered = old->registered;
    if (c->name.empty()) c->name = old->name;
    c->addresses = old->addresses;
    c->public_addr = old->public_addr;
    EndSessionsOf(old, "");
    udp_tokens_.erase(old->udp_token);
    Log(Level::kInfo, "Device {} reconnected from {}; closing its older connection", *id, c->address);
    old->Close(kCloseNormal, "replaced by a newer connection");
  }
  online_[*id] = c;
  c->udp_token = RandomHex(16);
  udp_tokens_[c->udp_token] = c;
  c->Send(Msg("auth_success", Json{{"udpToken", c->udp_token}}), false);
  Log(Level::kInfo, "Device {} authenticated from {}", *id, c->address);

  // Notices wait until auth_success has been sent, so the client sees that reply first. If reading
  // them fails, the device stays connected and authenticated.
  auto notices = store_.TakeNotices(*id);
  if (!notices) {
    Log(Level::kError, "Reading queued notices of {} failed: {}", *id, notices.error().message);
    return;
  }
  for (const Notice& n : *notices) {
    // The payload is already JSON text and is spliced in as it stands. Parsing and dumping it
    // again would add nothing, but whoever queues a notice must supply valid JSON.
    c->Send(Text(R"({"type":")" + n.type + R"(","payload":)" + n.payload + "}"), false);
  }
}

// A connection that never authenticated is in none of the maps, so there is nothing to undo. The
// identity checks against c keep a late close from removing entries that belong to a newer
// connection of the same device.
void Hub::OnClosed(const std::shared_ptr<Conn>& c) {
  if (!c->authenticated) return;
  if (auto it = udp_tokens_.find(c->udp_token); it != udp_tokens_.end() && it->second.lock() == c) {
    udp_tokens_.erase(it);
  }
  EndSessionsOf(c, "");
  if (c->replaced) return;
  if (auto it = online_.find(c->device_id); it != online_.end() && it->second == c) online_.erase(it);
  if (c->registered) Broadcast(*c, "offline");
  Log(Level::kInfo, "Device {} disconnected", c->device_id);
}

// Lets a device stay active without WebSocket traffic. A datagram has to be exactly 42 bytes, the
// 10-byte prefix and a 32-character token; others, and unknown tokens, are dropped without an
// answer.
void Hub::OnUdpHeartbeat(std::string_view datagram, int64_t now_steady) {
  static constexpr std::string_view kPrefix = "HEARTBEAT ";
  if (datagram.size() != kPrefix.size() + 32 || !datagram.starts_with(kPrefix)) return;
  auto it = udp_tokens_.find(std::string(datagram.substr(kPrefix.size())));
  if (it == udp_tokens_.end()) return;
  if (auto c = it->second.lock()) c->last_activity = now_steady;
}

// ---- Presence ----------------------------------------------------------------

std::shared_ptr<Conn> Hub::Online(const std::string& id) const {
  auto it = online_.find(id);
  return it == online_.end() ? nullptr : it->second;
}

// Tells only whether the pairing rules allow it, not whether the subject is online or registered.
// Callers check presence separately through Online.
bool Hub::MaySee(const std::string& viewer, const std::string& subject) const {
  if (options_.open_presence) return true;
  auto it = pairs_.find(viewer);
  return it != pairs_.end() && it->second.contains(subject);
}

// Returns the registered connections that id may see, without its own. As pairs_ holds each
// pairing in both directions, the same list also serves as those who may see id, which is how
// Broadcast uses it.
std::vector<std::shared_ptr<Conn>> Hub::VisibleOnline(const std::string& id) const {
  std::vector<std::shared_ptr<Conn>> out;
  if (options_.open_presence) {
    out.reserve(online_.size());
    for (const auto& [other, conn] : online_) {
      if (other != id && conn->registered) out.push_back(conn);
    }
    return out;
  }
  auto it = pairs_.find(id);
  if (it == pairs_.end()) return out;
  for (const std::string& other : it->second) {
    auto conn = Online(other);
    if (conn && conn->registered) out.push_back(std::move(conn));
  }
  return out;
}

Json Hub::PeerJson(const Conn& c, std::string_view status) const {
  Json j = Json::object();
  j["id"] = c.device_id;
  j["name"] = c.name;
  j["addresses"] = c.addresses;
  if (!c.public_addr.empty()) j["publicAddr"] = c.public_addr;
  j["status"] = std::string(status);
  return j;
}

void Hub::Broadcast(const Conn& subject, std::string_view status) {
  auto viewers = VisibleOnline(subject.device_id);
  if (viewers.empty()) return;
  // Built once and shared by all viewers, after the early return, so a device that nobody sees
  // costs no serialising.
  SharedText m = Msg("peer_update", PeerJson(subject, status));
  for (const auto& v : viewers) v->Send(m, false);
}

void Hub::Register(const std::shared_ptr<Conn>& c, const Json& p) {
  auto id = StringMember(p, "id");
  // A device may register only the id it authenticated as; otherwise it could publish addresses
  // under another device's name.
  if (!id || *id != c->device_id) {
    Log(Level::kDebug, "Ignoring register of another ID from {}", c->device_id);
    return;
  }
  c->name = ShortText(p, "name");
  c->addresses = SanitizeAddresses(p);
  c->public_addr = ShortText(p, "publicAddr");
  c->registered = true;
  // An empty name replaces the one in memory but is not written, so the stored name survives for
  // the next connection.
  if (!c->name.empty()) {
    if (auto r = store_.SetName(c->device_id, c->name); !r) {
      Log(Level::kWarn, "Storing the name of {} failed: {}", c->device_id, r.error().message);
    }
  }
  auto visible = VisibleOnline(c->device_id);
  Json peers = Json::object();
  // The reply lists the device itself along with its visible peers, so it is never empty. The
  // others then get a peer_update each, also when a device registers again to change its
  // addresses.
  peers[c->device_id] = PeerJson(*c, "online");
  for (const auto& v : visible) peers[v->device_id] = PeerJson(*v, "online");
  c->Send(Msg("all_peers", Json{{"peers", std::move(peers)}}), false);
  if (!visible.empty()) {
    SharedText m = Msg("peer_update", PeerJson(*c, "online"));
    for (const auto& v : visible) v->Send(m, false);
  }
}

// Both directions are stored, which makes MaySee and VisibleOnline a single lookup from either
// side. Sets ignore duplicates, so pairing twice is harmless.
void Hub::AddPairingInMemory(const std::string& a, const std::string& b) {
  pairs_[a].insert(b);
  pairs_[b].insert(a);
}

void Hub::RemovePairingInMemory(const std::string& a, const std::string& b) {
  for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    auto it = pairs_.find(x);
    if (it == pairs_.end()) continue;
    it->second.erase(y);
    // Drops a device's entry along with its last partner, so pairs_ does not collect empty sets.
    if (it->second.empty()) pairs_.erase(it);
  }
}

// Sends at once if the target has an authenticated connection, registered or not; otherwise the
// notice is queued in the store for TakeNotices at the next login. The dedup key matters only for
// the queued case.
void Hub::Deliver(const std::string& target, const Notice& notice, const std::string& dedup_key) {
  if (auto t = Online(target)) {
    t->Send(Text(R"({"type":")" + notice.type + R"(","payload":)" + notice.payload + "}"), false);
    return;
  }
  if (auto r = store_.QueueNotice(target, notice, dedup_key); !r) {
    Log(Level::kError, "Queueing a {} for {} failed: {}", notice.type, target, r.error().message);
  }
}

void Hub::Unpair(const std::string& requester_id, const std::string& requester_name, const std::string& target) {
  auto removed = store_.RemovePairing(requester_id, target);
  if (!removed) {
    Log(Level::kError, "Removing the pairing {} / {} failed: {}", requester_id, target, removed.error().message);
  }
  // Has to be read before the pairing is removed from memory, since afterwards MaySee would answer
  // false and neither side would be told that the other went "offline".
  bool was_visible = MaySee(requester_id, target);
  RemovePairingInMemory(requester_id, target);
  // Any device may name any ID here; a notice is kept for later only for a
  // device this server has met, so made-up IDs cannot fill the database.
  bool deliverable = Online(target) != nullptr || (removed && *removed);
  if (!deliverable) {
    auto known = store_.BoundKey(target);
    deliverable = known && known->has_value();
  }
  if (deliverable) {
    Json payload = {{"unpairedById", requester_id}, {"unpairedByName", requester_name}};
    Deliver(target, Notice{"unpair_event", payload.dump(-1, ' ', false, Json::error_handler_t::replace)},
            "unpair:" + requester_id);
  }
  Log(Level::kInfo, "Device {} unpaired {}", requester_id, target);
  // With open presence both devices still see each other after unpairing, so an "offline" update
  // would be wrong.
  if (options_.open_presence || !was_visible) return;
  auto a = Online(requester_id), b = Online(target);
  if (a && b && a->registered && b->registered) {
    a->Send(Msg("peer_update", PeerJson(*b, "offline")), false);
    b->Send(Msg("peer_update", PeerJson(*a, "offline")), false);
  }
}

// ---- Connection requests -----------------------------------------------------

void Hub::ForgetRequest(std::unordered_map<std::string, PendingRequest>::iterator it) {
  // Gives the slot back to the connection that asked, if it still exists. The iterator is invalid
  // after this call, so callers copy what they need first.
  if (auto r = it->second.requester.lock(); r && r->pending_requests > 0) --r->pending_requests;
  requests_.erase(it);
}

void Hub::ConnectionRequest(const std::shared_ptr<Conn>& c, const Json& p) {
  auto request_id = StringMember(p, "requestId");
  auto target = StringMember(p, "targetPeerId");
  // Without a usable request id there is nothing a refusal could refer to, so such a message gets
  // no answer.
  if (!request_id || request_id->empty() || request_id->size() > kMaxTextField || !target) return;
  auto refuse = [&](std::string_view error) {
    c->Send(Msg("connection_response", Json{{"requestId", *request_id},
                                            {"requesterId", c->device_id},
                                            {"accepted", false},
                                            {"error", std::string(error)}}),
            false);
  };
  auto t = Online(*target);
  // Offline, not visible and the device itself all yield the same error, so the reply does not
  // reveal which of them applied.
  if (!t || *target == c->device_id || !MaySee(c->device_id, *target)) return refuse("peer not online");
  std::string key = *request_id + '\0' + *target;
  // Done before the limits are checked: a connection at its limit that repeats its own pending
  // request frees that slot first and is not refused for it.
  if (auto old = requests_.find(key); old != requests_.end()) ForgetRequest(old);
  if (c->pending_requests >= kMaxPendingRequestsPerConn || requests_.size() >= kMaxPendingRequests) {
    return refuse("too many pending requests");
  }
  Json fwd = Json::object();
  fwd["requesterId"] = c->device_id;
  fwd["requesterName"] = c->name.empty() ? ShortText(p, "requesterName") : c->name;
  fwd["requestId"] = *request_id;
  fwd["targetPeerId"] = *target;
  fwd["addresses"] = SanitizeAddresses(p);
  fwd["publicAddr"] = ShortText(p, "publicAddr");
  t->Send(Msg("connection_request", fwd), false);
  requests_[key] = PendingRequest{c->device_id, c, UnixNow() + kRequestLifetimeS};
  ++c->pending_requests;
}

void Hub::ConnectionResponse(const std::shared_ptr<Conn>& c, const Json& p) {
  auto request_id = StringMember(p, "requestId");
  if (!request_id) return;
  // The key ends with the responder's own authenticated id, so a device can answer only requests
  // that were addressed to it.
  auto it = requests_.find(*request_id + '\0' + c->device_id);
  if (it == requests_.end()) {
    Log(Level::kDebug, "Dropping a connection_response from {} to no pending request", c->device_id);
    return;
  }
  std::string requester = it->second.requester_id;
  ForgetRequest(it);
  // Looks the requester up by id, not through the stored connection, so the answer still arrives
  // if that device has reconnected in the meantime.
  auto r = Online(requester);
  if (!r) return;
  Json out = Json::object();
  out["requestId"] = *request_id;
  out["requesterId"] = requester;
  auto acc = p.find("accepted");
  // Only a JSON true counts as consent; a missing member, "true" as text or 1 all read as a
  // refusal.
  out["accepted"] = acc != p.end() && acc->is_boolean() && acc->get<bool>();
  std::string error = ShortText(p, "error");
  if (!error.empty()) out["error"] = error;
  r->Send(Msg("connection_response", out), false);
}

// ---- Relay -----------------------------------------------------------------

void Hub::RelayRequest(const std::shared_ptr<Conn>& c, const Json& p) {
  auto sid = StringMember(p, "sessionId");
  auto target = StringMember(p, "targetPeerId");
  auto refuse = [&](std::string_view error) {
    c->Send(Msg("relay_error", Json{{"sessionId", Truncate(sid.value_or(""), kMaxTextField)},
                                    {"error", std::string(error)}}),
            false);
  };
  if (!sid || !IsSafeId(*sid)) return refuse("invalid session id");
  if (sessions_.contains(*sid)) return refuse("session id in use");
  std::shared_ptr<Conn> t = target ? Online(*target) : nullptr;
  if (!t || t == c || !MaySee(c->device_id, *target)) return refuse("peer not online");
  // The limit holds for both ends, since a session takes a place in each one's list; a target that
  // is full refuses even a caller with no sessions.
  if (c->relay_sessions.size() >= kMaxRelaySessionsPerConn || t->relay_sessions.size() >= kMaxRelaySessionsPerConn) {
    return refuse("too many relay sessions");
  }
  sessions_[*sid] = RelaySession{c, t};
  c->relay_sessions.push_back(*sid);
  t->relay_sessions.push_back(*sid);
  c->Send(Msg("relay_connected", Json{{"sessionId", *sid}, {"peerId", t->device_id}, {"peerName", t->name}}), false);
  t->Send(Msg("relay_connected", Json{{"sessionId", *sid}, {"peerId", c->device_id}, {"peerName", c->name}}), false);
  Log(Level::kDebug, "Relay session between {} and {} opened", c->device_id, t->device_id);
}

Verdict Hub::RelayData(const std::shared_ptr<Conn>& c, std::string_view session_id, std::string_view data) {
  auto refuse = [&](std::string_view error) {
    c->Send(Msg("relay_error", Json{{"sessionId", Truncate(std::string(session_id), kMaxTextField)},
                                    {"error", std::string(error)}}),
            false);
    return Verdict{};
  };
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return refuse("unknown session");
  auto a = it->second.a.lock(), b = it->second.b.lock();
  std::shared_ptr<Conn> other;
  if (a == c) {
    other = b;
  } else if (b == c) {
    other = a;
  } else {
    return refuse("not a member of this session");
  }
  if (!IsBase64Text(data)) return refuse("relay data is not base64");
  // The session entry can outlive the other connection, because it does not keep it alive. The
  // leftover entry is removed here and the sender gets the same error as for an id that never
  // existed.
  if (!other) {
    DropSession(it->first);
    return refuse("unknown session");
  }
  size_t backlog = other->RelayBacklog();
  // An empty backlog lets a message of any size through, so one larger than the buffer can still
  // be delivered. With relay_buffer at 1000, 1500 bytes pass when nothing is queued, but 700 bytes
  // on top of 400 end the session.
  if (backlog > 0 && backlog + data.size() > options_.relay_buffer) {
    Log(Level::kInfo, "Relay session of {} and {} ended: buffer full", c->device_id, other->device_id);
    SharedText m = Msg("relay_error", Json{{"sessionId", it->first}, {"error", "relay buffer full"}});
    EndSession(it->first, c, other, m, m);
    return {};
  }
  other->Send(Text(RelayDataMessage(session_id, data)), true);
  // Measured after sending, so the message just queued counts. The verdict names the slow receiver
  // and the session; the data itself has already been accepted.
  if (other->RelayBacklog() > relay_high_water()) return Verdict{other, it->first};
  return {};
}

void Hub::RelayClose(const std::shared_ptr<Conn>& c, const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  auto a = it->second.a.lock(), b = it->second.b.lock();
  if (a != c && b != c) return;
  std::shared_ptr<Conn> other = a == c ? b : a;
  // Only the other side is told; the one that closed gets no confirmation. An unknown session or a
  // caller that is no member is ignored.
  EndSession(session_id, nullptr, other, nullptr, Msg("relay_closed", Json{{"sessionId", session_id}}));
}

// The session may already have ended, or the id may belong to others, by the time this is called;
// in both cases it does nothing. Otherwise both ends receive the same relay_error.
void Hub::EndStalledSession(const std::shared_ptr<Conn>& sender, const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  auto a = it->second.a.lock(), b = it->second.b.lock();
  if (a != sender && b != sender) return;
  std::shared_ptr<Conn> other = a == sender ? b : a;
  Log(Level::kInfo, "Relay session of {} ended: the reader stalled", sender->device_id);
  SharedText m = Msg("relay_error", Json{{"sessionId", session_id}, {"error", "relay buffer full"}});
  EndSession(session_id, sender, other, m, m);
}

void Hub::EndSessionsOf(const std::shared_ptr<Conn>& c, std::string_view error) {
  // A copy is needed because EndSession removes each id from c->relay_sessions while this loop
  // runs.
  std::vector<std::string> ids = c->relay_sessions;
  for (const std::string& sid : ids) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) continue;
    auto a = it->second.a.lock(), b = it->second.b.lock();
    std::shared_ptr<Conn> other = a == c ? b : a;
    if (error.empty()) {
      EndSession(sid, nullptr, other, nullptr, Msg("relay_closed", Json{{"sessionId", sid}}));
    } else {
      SharedText m = Msg("relay_error", Json{{"sessionId", sid}, {"error", std::string(error)}});
      EndSession(sid, c, other, m, m);
    }
  }
}

// Removes the session from the map and both lists before sending anything, so neither message goes
// out while the session still exists. A null connection or null message means that side is not
// notified.
void Hub::EndSession(const std::string& session_id, const std::shared_ptr<Conn>& notify_a,
                     const std::shared_ptr<Conn>& notify_b, SharedText message_a, SharedText message_b) {
  std::string sid = session_id;  // the caller's reference may point into the map
  DropSession(sid);
  if (notify_a && message_a) notify_a->Send(std::move(message_a), false);
  if (notify_b && message_b) notify_b->Send(std::move(message_b), false);
}

void Hub::DropSession(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  for (const auto& w : {it->second.a, it->second.b}) {
    // Both members must lose the id, since the length of this list is what RelayRequest checks
    // against its limit.
    if (auto m = w.lock()) std::erase(m->relay_sessions, session_id);
  }
  sessions_.erase(it);
}

// ---- HTTP ------------------------------------------------------------------

HttpReply Hub::OnHttp(std::string_view method, std::string_view path, std::string_view body,
                      const std::string& address) {
  if (path == "/health") {
    if (method != "GET" && method != "HEAD") return ErrorReply(405, "method not allowed");
    return JsonReply(200, Json{{"status", "ok"}});
  }
  using Handler = HttpReply (Hub::*)(const Json&, const std::string&);
  Handler h = nullptr;
  if (path == "/api/pin/register") h = &Hub::PinRegister;
  else if (path == "/api/pin/pair") h = &Hub::PinPair;
  else if (path == "/api/unpair") h = &Hub::HttpUnpair;
  else return ErrorReply(404, "not found");
  if (method != "POST") return ErrorReply(405, "method not allowed");
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into a 400 reply.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return ErrorReply(400, "malformed body");
  return (this->*h)(j, address);
}

// Ties an HTTP call to a device by requiring an authenticated connection for that id from the same
// address, and the matching key if one is given. On null, reply holds the 403 that the caller must
// return.
std::shared_ptr<Conn> Hub::Vouch(const std::string& device_id, const std::optional<std::string>& public_key,
                                 const std::string& address, HttpReply& reply) {
  auto c = Online(device_id);
  if (!c || c->address != address) {
    reply = ErrorReply(403, "device not connected");
    return nullptr;
  }
  if (public_key) {
    auto key = crypto::Base64Decode(*public_key);
    if (!key || crypto::Base64Encode(*key) != c->public_key) {
      reply = ErrorReply(403, "key mismatch");
      return nullptr;
    }
  }
  return c;
}

HttpReply Hub::PinRegister(const Json& body, const std::string& address) {
  auto id = StringMember(body, "deviceId");
  auto key = StringMember(body, "publicKey");
  // The contains test must come first: operator[] on a const object is undefined for a missing
  // key.
  if (!id || !key || (body.contains("name") && !body["name"].is_string())) return ErrorReply(400, "malformed body");
  HttpReply reply;
  auto c = Vouch(*id, key, address, reply);
  if (!c) return reply;
  std::string name = ShortText(body, "name");
  if (name.empty()) name = c->name;
  auto pin = pins_.Issue(*id, std::move(name), c->public_key, UnixNow());
  if (!pin) {
    Log(Level::kWarn, "PIN for {} refused: {}", *id, pin.error().message);
    return ErrorReply(503, "too many outstanding PINs");
  }
  Log(Level::kInfo, "PIN issued for device {}", *id);
  return JsonReply(200, Json{{"pin", pin->first}, {"expiresAt", pin->second}});
}

HttpReply Hub::PinPair(const Json& body, const std::string& address) {
  int64_t now = UnixNow();
  if (throttle_.Blocked(address, now)) return ErrorReply(429, "too many failed attempts");
  auto pin = StringMember(body, "pin");
  auto id = StringMember(body, "requesterId");
  auto key = StringMember(body, "requesterPublicKey");
  if (!pin || !id || !key || (body.contains("requesterName") && !body["requesterName"].is_string())) {
    return ErrorReply(400, "malformed body");
  }
  HttpReply reply;
  auto c = Vouch(*id, key, address, reply);
  if (!c) return reply;
  // Comes after Vouch, so a caller that is not a connected device never gets to test a PIN. Only a
  // failed redemption counts towards the throttle, not a malformed body or a 403.
  auto entry = pins_.Redeem(*pin, now);
  if (!entry) {
    throttle_.RecordFailure(address, now);
    Log(Level::kInfo, "PIN redemption by {} from {} failed", *id, address);
    return ErrorReply(404, "invalid or expired PIN");
  }
  // Can be checked only now, because the PIN's owner is known from the redeemed entry alone.
  if (entry->device_id == *id) return ErrorReply(400, "cannot pair with yourself");
  if (auto r = store_.AddPairing(entry->device_id, *id); !r) {
    Log(Level::kError, "Storing the pairing {} / {} failed: {}", entry->device_id, *id, r.error().message);
    return ErrorReply(500, "internal error");
  }
  // Memory follows the store, so a failed write leaves no pairing that would vanish at the next
  // Load.
  AddPairingInMemory(entry->device_id, *id);
  Log(Level::kInfo, "Devices {} and {} paired", entry->device_id, *id);

  std::string requester_name = ShortText(body, "requesterName");
  if (requester_name.empty()) requester_name = c->name;
  Json event = {{"deviceId", *id}, {"name", requester_name}, {"publicKey", c->public_key}};
  Deliver(entry->device_id, Notice{"pairing_complete", event.dump(-1, ' ', false, Json::error_handler_t::replace)},
          "pair:" + *id);
  // A new pairing makes two devices visible that were hidden from each other, so each needs an
  // "online" update now. With open presence they could see each other already.
  if (!options_.open_presence) {
    auto owner = Online(entry->device_id);
    if (owner && owner->registered && c->registered) {
      owner->Send(Msg("peer_update", PeerJson(*c, "online")), false);
      c->Send(Msg("peer_update", PeerJson(*owner, "online")), false);
    }
  }
  return JsonReply(200, Json{{"success", true},
                             {"deviceId", entry->device_id},
                             {"name", entry->name},
                             {"publicKey", entry->public_key}});
}

HttpReply Hub::HttpUnpair(const Json& body, const std::string& address) {
  auto id = StringMember(body, "requesterId");
  auto target = StringMember(body, "targetPeerId");
  if (!id || !target || !IsDeviceId(*target) || (body.contains("requesterName") && !body["requesterName"].is_string())) {
    return ErrorReply(400, "malformed body");
  }
  HttpReply reply;
  auto c = Vouch(*id, std::nullopt, address, reply);
  if (!c) return reply;
  if (*target == *id) return ErrorReply(400, "cannot unpair from yourself");
  std::string name = ShortText(body, "requesterName");
  Unpair(*id, name.empty() ? c->name : name, *target);
  return JsonReply(200, Json{{"success", true}});
}

void Hub::Sweep(int64_t now_unix) {
  pins_.Purge(now_unix);
  throttle_.Purge(now_unix);
  for (auto it = requests_.begin(); it != requests_.end();) {
    // Taken first because ForgetRequest erases the current entry; erasing from an unordered_map
    // leaves the other iterators valid. A request whose expiry equals now_unix is already dropped,
    // and its requester is not told.
    auto next = std::next(it);
    if (it->second.expires_at <= now_unix) ForgetRequest(it);
    it = next;
  }
}

}  // namespace discovery_server
