/*
 * Turns the protocol's payload structs into JSON text and back. On the way out, ToJson builds an
 * ordered payload, which EncodeMessage wraps with its type and dumps. On the way in, ParseEnvelope
 * splits the text into type and payload, and the Decode function that fits the type fills the
 * struct. The decoders read members through small helpers that turn a missing or wrong-typed
 * member into an empty value, so only ParseEnvelope reports a failure. No state is kept between
 * calls.
 */
#include "discovery/messages.h"

#include <fmt/format.h>

namespace discovery {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An absent list becomes null while an empty one becomes [], and StrList maps these back to absent
// and to a present empty list, so the difference survives a round trip.
ordered_json Strings(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return ordered_json(*v);
}

// Missing, wrong-typed and truly empty members all give an empty text, so a caller cannot tell
// them apart. The type is checked before get, which would throw on a mismatch.
std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t Int(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this branch has to come first. Past INT64_MAX a plain cast would wrap to a negative
  // number; 9223372036854775808 gives 0 instead.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  // Fractions and exponent forms are floating point to the parser, so 1.5 and 1e3 both end here as
  // 0.
  return 0;
}

bool Bool(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  // Only a JSON true counts; 1 and "true" give false, so a malformed answer does not read as
  // accepted.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A list is taken only when every element is a text; anything else leaves
// the field absent rather than half-filled.
std::optional<std::vector<std::string>> StrList(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const json& e : *it) {
    // One bad element drops the whole list: ["a", 1] comes back absent, while [] comes back as a
    // present, empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// ordered_json keeps members in the order they are first assigned, so the order of these
// statements is the order on the wire. The same holds for the other overloads that assign member
// by member.
ordered_json ToJson(const RegisterPayload& p) {
  ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["addresses"] = Strings(p.addresses);
  // Leaving the member out loses nothing, because Str reads a missing member as an empty text.
  if (!p.public_addr.empty()) j["publicAddr"] = p.public_addr;
  return j;
}

ordered_json ToJson(const PeerUpdatePayload& p) {
  ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["addresses"] = Strings(p.addresses);
  if (!p.public_addr.empty()) j["publicAddr"] = p.public_addr;
  j["status"] = p.status;
  return j;
}

ordered_json ToJson(const AllPeersPayload& p) {
  // Starting from object() makes an empty peer list {} rather than null. If an ID occurs twice,
  // the later entry replaces the earlier one's value but keeps its place.
  ordered_json peers = ordered_json::object();
  for (const auto& [id, peer] : p.peers) peers[id] = ToJson(peer);
  ordered_json j;
  j["peers"] = std::move(peers);
  return j;
}

ordered_json ToJson(const HeartbeatPayload& p) { return ordered_json{{"timestamp", p.timestamp}}; }

ordered_json ToJson(const AuthChallengePayload& p) {
  return ordered_json{{"challenge", p.challenge}};
}

ordered_json ToJson(const AuthResponsePayload& p) {
  ordered_json j;
  j["deviceId"] = p.device_id;
  j["publicKey"] = p.public_key;
  j["signature"] = p.signature;
  j["timestamp"] = p.timestamp;
  return j;
}

ordered_json ToJson(const RelayRequestPayload& p) {
  ordered_json j;
  j["targetPeerId"] = p.target_peer_id;
  j["sessionId"] = p.session_id;
  return j;
}

ordered_json ToJson(const RelayResponsePayload& p) {
  ordered_json j;
  j["sessionId"] = p.session_id;
  j["accepted"] = p.accepted;
  return j;
}

ordered_json ToJson(const RelayDataPayload& p) {
  ordered_json j;
  j["sessionId"] = p.session_id;
  j["data"] = p.data;
  return j;
}

ordered_json ToJson(const RelayClosePayload& p) { return ordered_json{{"sessionId", p.session_id}}; }

ordered_json ToJson(const RelayErrorPayload& p) {
  ordered_json j;
  j["sessionId"] = p.session_id;
  j["error"] = p.error;
  return j;
}

ordered_json ToJson(const RelayConnectedPayload& p) {
  ordered_json j;
  j["sessionId"] = p.session_id;
  j["peerId"] = p.peer_id;
  j["peerName"] = p.peer_name;
  return j;
}

ordered_json ToJson(const ConnectionRequestPayload& p) {
  ordered_json j;
  j["requesterId"] = p.requester_id;
  j["requesterName"] = p.requester_name;
  j["requestId"] = p.request_id;
  j["targetPeerId"] = p.target_peer_id;
  j["addresses"] = Strings(p.addresses);
  j["publicAddr"] = p.public_addr;
  return j;
}

ordered_json ToJson(const ConnectionResponsePayload& p) {
  ordered_json j;
  j["requestId"] = p.request_id;
  j["requesterId"] = p.requester_id;
  j["accepted"] = p.accepted;
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

ordered_json ToJson(const UnpairPayload& p) { return ordered_json{{"targetPeerId", p.target_peer_id}}; }

ordered_json ToJson(const UnpairEventPayload& p) {
  ordered_json j;
  j["unpairedById"] = p.unpaired_by_id;
  j["unpairedByName"] = p.unpaired_by_name;
  return j;
}

ordered_json ToJson(const PairingEvent& p) {
  ordered_json j;
  j["deviceId"] = p.device_id;
  j["name"] = p.name;
  j["publicKey"] = p.public_key;
  return j;
}

std::string EncodeMessage(std::string_view type, const ordered_json& payload) {
  ordered_json j;
  j["type"] = type;
  j["payload"] = payload;
  // Replacing invalid UTF-8 keeps dump() from throwing on odd peer names.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Parsing without exceptions yields a discarded value for bad text, which becomes an error here. A
// missing type is no failure: it stays empty, and the caller has to deal with that.
core::Result<Envelope> ParseEnvelope(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return core::Fail(core::Errc::kPeer, "invalid JSON text");
  }
  if (!j.is_object()) {
    return core::Fail(core::Errc::kPeer,
                      fmt::format("message is a JSON {}, not an object", j.type_name()));
  }
  Envelope e;
  if (auto it = j.find("type"); it != j.end()) {
    if (!it->is_string()) {
      return core::Fail(core::Errc::kPeer,
                        fmt::format("message type is a JSON {}, not a string", it->type_name()));
    }
    e.type = it->get<std::string>();
  }
  // Moving avoids copying a large payload; j is local and not read again. Without the member the
  // payload stays null, which the decoders turn into empty fields.
  if (auto it = j.find("payload"); it != j.end()) e.payload = std::move(*it);
  return e;
}

// The values fill the struct by position, here and in the decoders below that return a braced
// list. Reordering two text fields in a struct would still compile but swap their contents, so
// change both together.
RegisterPayload DecodeRegister(const json& j) {
  return {Str(j, "id"), Str(j, "name"), StrList(j, "addresses"), Str(j, "publicAddr")};
}

PeerUpdatePayload DecodePeerUpdate(const json& j) {
  return {Str(j, "id"), Str(j, "name"), StrList(j, "addresses"), Str(j, "publicAddr"),
          Str(j, "status")};
}

AllPeersPayload DecodeAllPeers(const json& j) {
  AllPeersPayload out;
  if (!j.is_object()) return out;
  auto it = j.find("peers");
  if (it == j.end() || !it->is_object()) return out;
  // json, unlike ordered_json, sorts its keys, so peers come out in ascending ID order whatever
  // the order in the text. The ID is the object key, not the peer's own "id" member, and a peer
  // that is not an object still gets an entry with empty fields.
  for (const auto& [id, peer] : it->items()) out.peers.emplace_back(id, DecodePeerUpdate(peer));
  return out;
}

HeartbeatPayload DecodeHeartbeat(const json& j) { return {Int(j, "timestamp")}; }

AuthChallengePayload DecodeAuthChallenge(const json& j) { return {Str(j, "challenge")}; }

AuthResponsePayload DecodeAuthResponse(const json& j) {
  return {Str(j, "deviceId"), Str(j, "publicKey"), Str(j, "signature"), Int(j, "timestamp")};
}

AuthSuccessPayload DecodeAuthSuccess(const json& j) {
  AuthSuccessPayload out;
  if (!j.is_object()) return out;
  // Str is not used here because it would merge a missing token with an empty one; "" counts as
  // present.
  if (auto it = j.find("udpToken"); it != j.end() && it->is_string()) {
    out.udp_token = it->get<std::string>();
  }
  return out;
}

RelayRequestPayload DecodeRelayRequest(const json& j) {
  return {Str(j, "targetPeerId"), Str(j, "sessionId")};
}

RelayDataPayload DecodeRelayData(const json& j) { return {Str(j, "sessionId"), Str(j, "data")}; }

RelayClosePayload DecodeRelayClose(const json& j) { return {Str(j, "sessionId")}; }

RelayErrorPayload DecodeRelayError(const json& j) { return {Str(j, "sessionId"), Str(j, "error")}; }

RelayConnectedPayload DecodeRelayConnected(const json& j) {
  return {Str(j, "sessionId"), Str(j, "peerId"), Str(j, "peerName")};
}

ConnectionRequestPayload DecodeConnectionRequest(const json& j) {
  return {Str(j, "requesterId"), Str(j, "requesterName"), Str(j, "requestId"),
          Str(j, "targetPeerId"), StrList(j, "addresses"), Str(j, "publicAddr")};
}

ConnectionResponsePayload DecodeConnectionResponse(const json& j) {
  return {Str(j, "requestId"), Str(j, "requesterId"), Bool(j, "accepted"), Str(j, "error")};
}

UnpairPayload DecodeUnpair(const json& j) { return {Str(j, "targetPeerId")}; }

UnpairEventPayload DecodeUnpairEvent(const json& j) {
  return {Str(j, "unpairedById"), Str(j, "unpairedByName")};
}

PairingEvent DecodePairingEvent(const json& j) {
  return {Str(j, "deviceId"), Str(j, "name"), Str(j, "publicKey")};
}

// Challenge "abc", device "dev1" and time 1700 give "abcdev11700". Any separator or padding would
// change the signed bytes and so the signature.
std::string SignedText(std::string_view challenge, std::string_view device_id,
                       int64_t unix_seconds) {
  return fmt::format("{}{}{}", challenge, device_id, unix_seconds);
}

int ReconnectDelaySeconds(int k) {
  static constexpr int kDelays[] = {1, 2, 4, 8, 16};
  // Attempt 4 waits 16 seconds and attempt 5 already 30; a negative k also gets 30. The bound 5 is
  // the table's length and must change with it.
  if (k >= 0 && k < 5) return kDelays[k];
  return 30;
}

}  // namespace discovery
