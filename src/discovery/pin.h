// The discovery server's HTTP endpoints for PIN pairing and unpair notices.
// Each call returns the server's status and body as they came (the caller
// decides what a status means); only a failure to get an answer at all is
// an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "discovery/url.h"

namespace discovery {

inline constexpr std::chrono::milliseconds kRegisterPinTimeout{10000};
inline constexpr std::chrono::milliseconds kRedeemPinTimeout{10000};
inline constexpr std::chrono::milliseconds kUnpairNoticeTimeout{5000};

// The HTTP base of a discovery WebSocket URL: the first "ws://" becomes
// "http://", then the first "wss://" becomes "https://", and a trailing
// "/ws" is dropped.
std::string HttpBaseUrl(std::string_view ws_url);

struct HttpCallOptions {
  std::string ca_file;  // as ClientOptions::ca_file
  std::optional<std::chrono::milliseconds> timeout;  // empty: the call's default
};

// POST base + "/api/pin/register" {deviceId, name, publicKey}.
core::Result<HttpReply> RegisterPin(std::string_view base, std::string_view device_id,
                                    std::string_view name, std::string_view public_key,
                                    const HttpCallOptions& options = {});

// POST base + "/api/pin/pair" {pin, requesterId, requesterName,
// requesterPublicKey}.
core::Result<HttpReply> RedeemPin(std::string_view base, std::string_view pin,
                                  std::string_view requester_id, std::string_view requester_name,
                                  std::string_view requester_public_key,
                                  const HttpCallOptions& options = {});

// POST base + "/api/unpair" {requesterId, requesterName, targetPeerId}.
core::Result<HttpReply> SendUnpairNotice(std::string_view base, std::string_view requester_id,
                                         std::string_view requester_name,
                                         std::string_view target_peer_id,
                                         const HttpCallOptions& options = {});

}  // namespace discovery
