// The discovery protocol's JSON messages: one WebSocket text message is an
// object {"type": ..., "payload": {...}}. Encoders write a payload's members
// in the protocol's fixed order; decoders are lenient (a missing or
// wrong-typed member leaves its field empty, unknown members are ignored) and
// never throw, because every byte here comes from a server we do not trust.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace discovery {

// Text of the "status" member of a presence update.
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";

struct RegisterPayload {
  std::string id;
  std::string name;
  std::optional<std::vector<std::string>> addresses;  // absent is written as null
  std::string public_addr;                            // left out when empty
  bool operator==(const RegisterPayload&) const = default;
};

struct PeerUpdatePayload {
  std::string id;
  std::string name;
  std::optional<std::vector<std::string>> addresses;
  std::string public_addr;  // left out when empty
  std::string status;
  bool operator==(const PeerUpdatePayload&) const = default;
};

struct AllPeersPayload {
  std::vector<std::pair<std::string, PeerUpdatePayload>> peers;  // by peer ID
};

struct HeartbeatPayload {
  int64_t timestamp = 0;
};

struct AuthChallengePayload {
  std::string challenge;
};

struct AuthResponsePayload {
  std::string device_id;
  std::string public_key;  // Base64
  std::string signature;   // Base64
  int64_t timestamp = 0;
};

struct AuthSuccessPayload {
  std::optional<std::string> udp_token;  // only when the member is a text
};

struct RelayRequestPayload {
  std::string target_peer_id;
  std::string session_id;
};

struct RelayResponsePayload {
  std::string session_id;
  bool accepted = false;
};

struct RelayDataPayload {
  std::string session_id;
  std::string data;  // standard Base64
  bool operator==(const RelayDataPayload&) const = default;
};

struct RelayClosePayload {
  std::string session_id;
  bool operator==(const RelayClosePayload&) const = default;
};

struct RelayErrorPayload {
  std::string session_id;
  std::string error;
  bool operator==(const RelayErrorPayload&) const = default;
};

struct RelayConnectedPayload {
  std::string session_id;
  std::string peer_id;
  std::string peer_name;
  bool operator==(const RelayConnectedPayload&) const = default;
};

struct ConnectionRequestPayload {
  std::string requester_id;
  std::string requester_name;
  std::string request_id;
  std::string target_peer_id;
  std::optional<std::vector<std::string>> addresses;
  std::string public_addr;  // always written
  bool operator==(const ConnectionRequestPayload&) const = default;
};

struct ConnectionResponsePayload {
  std::string request_id;
  std::string requester_id;
  bool accepted = false;
  std::string error;  // left out when empty
  bool operator==(const ConnectionResponsePayload&) const = default;
};

struct UnpairPayload {
  std::string target_peer_id;
};

struct UnpairEventPayload {
  std::string unpaired_by_id;
  std::string unpaired_by_name;
  bool operator==(const UnpairEventPayload&) const = default;
};

struct PairingEvent {
  std::string device_id;
  std::string name;
  std::string public_key;
  bool operator==(const PairingEvent&) const = default;
};

// ---- Encoding (members in protocol order) ----------------------------------

nlohmann::ordered_json ToJson(const RegisterPayload& p);
nlohmann::ordered_json ToJson(const PeerUpdatePayload& p);
nlohmann::ordered_json ToJson(const AllPeersPayload& p);
nlohmann::ordered_json ToJson(const HeartbeatPayload& p);
nlohmann::ordered_json ToJson(const AuthChallengePayload& p);
nlohmann::ordered_json ToJson(const AuthResponsePayload& p);
nlohmann::ordered_json ToJson(const RelayRequestPayload& p);
nlohmann::ordered_json ToJson(const RelayResponsePayload& p);
nlohmann::ordered_json ToJson(const RelayDataPayload& p);
nlohmann::ordered_json ToJson(const RelayClosePayload& p);
nlohmann::ordered_json ToJson(const RelayErrorPayload& p);
nlohmann::ordered_json ToJson(const RelayConnectedPayload& p);
nlohmann::ordered_json ToJson(const ConnectionRequestPayload& p);
nlohmann::ordered_json ToJson(const ConnectionResponsePayload& p);
nlohmann::ordered_json ToJson(const UnpairPayload& p);
nlohmann::ordered_json ToJson(const UnpairEventPayload& p);
nlohmann::ordered_json ToJson(const PairingEvent& p);

// {"type": type, "payload": payload} as compact text.
std::string EncodeMessage(std::string_view type, const nlohmann::ordered_json& payload);

template <class Payload>
std::string Encode(std::string_view type, const Payload& p) {
  return EncodeMessage(type, ToJson(p));
}

// ---- Decoding (lenient, never throws) --------------------------------------

struct Envelope {
  std::string type;       // empty when the member is missing
  nlohmann::json payload;  // null when missing
};

// Fails only for text that is not a JSON object or whose "type" member is
// present but not a text.
core::Result<Envelope> ParseEnvelope(std::string_view text);

// Each takes whatever the "payload" member held, object or not.
RegisterPayload DecodeRegister(const nlohmann::json& j);
PeerUpdatePayload DecodePeerUpdate(const nlohmann::json& j);
AllPeersPayload DecodeAllPeers(const nlohmann::json& j);
HeartbeatPayload DecodeHeartbeat(const nlohmann::json& j);
AuthChallengePayload DecodeAuthChallenge(const nlohmann::json& j);
AuthResponsePayload DecodeAuthResponse(const nlohmann::json& j);
AuthSuccessPayload DecodeAuthSuccess(const nlohmann::json& j);
RelayRequestPayload DecodeRelayRequest(const nlohmann::json& j);
RelayDataPayload DecodeRelayData(const nlohmann::json& j);
RelayClosePayload DecodeRelayClose(const nlohmann::json& j);
RelayErrorPayload DecodeRelayError(const nlohmann::json& j);
RelayConnectedPayload DecodeRelayConnected(const nlohmann::json& j);
ConnectionRequestPayload DecodeConnectionRequest(const nlohmann::json& j);
ConnectionResponsePayload DecodeConnectionResponse(const nlohmann::json& j);
UnpairPayload DecodeUnpair(const nlohmann::json& j);
UnpairEventPayload DecodeUnpairEvent(const nlohmann::json& j);
PairingEvent DecodePairingEvent(const nlohmann::json& j);

// ---- Small rules -----------------------------------------------------------

// The text a node signs to answer a challenge: challenge, device ID and the
// decimal Unix time, with nothing between them.
std::string SignedText(std::string_view challenge, std::string_view device_id,
                       int64_t unix_seconds);

// The nominal wait before reconnection attempt k (0-based), in seconds:
// 1, 2, 4, 8, 16, then 30 for every later attempt.
int ReconnectDelaySeconds(int k);

}  // namespace discovery
