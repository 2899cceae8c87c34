/*
 * Makes the pairing server's HTTP calls. Each public call builds a small JSON body and hands it to
 * Post with its path and default timeout; Post parses the joined URL, dumps the body and blocks
 * the calling thread until the reply or a failure. HttpBaseUrl derives the base these calls take
 * from the WebSocket URL.
 */
#include "discovery/pin.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discovery/detail/transport.h"

namespace discovery {

namespace {

// Matches anywhere in the text, not just at its start, and leaves it unchanged when there is no
// match.
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

core::Result<HttpReply> Post(std::string_view base, std::string_view path,
                             const nlohmann::json& body, std::chrono::milliseconds default_timeout,
                             const HttpCallOptions& options) {
  // Base and path are joined as they stand, so the base should not end in a slash. A URL that does
  // not parse fails here, before anything is sent.
  auto url = ParseUrl(fmt::format("{}{}", base, path));
  if (!url) return core::WrapFail(std::move(url.error()), "discovery url");
  // nlohmann::json keeps object keys sorted, which is the order the server
  // expects them in.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return detail::HttpPostJson(*url, text, options.timeout.value_or(default_timeout),
                              options.ca_file);
}

}  // namespace

std::string HttpBaseUrl(std::string_view ws_url) {
  std::string s(ws_url);
  ReplaceFirst(s, "ws://", "http://");
  ReplaceFirst(s, "wss://", "https://");
  // Only an exact "/ws" ending is cut; "/ws/" stays.
  if (s.ends_with("/ws")) s.resize(s.size() - 3);
  return s;
}

core::Result<HttpReply> RegisterPin(std::string_view base, std::string_view device_id,
                                    std::string_view name, std::string_view public_key,
                                    const HttpCallOptions& options) {
  // The order of this list does not matter, because json sorts the keys before Post dumps them.
  nlohmann::json body{{"deviceId", device_id}, {"name", name}, {"publicKey", public_key}};
  return Post(base, "/api/pin/register", body, kRegisterPinTimeout, options);
}

core::Result<HttpReply> RedeemPin(std::string_view base, std::string_view pin,
                                  std::string_view requester_id, std::string_view requester_name,
                                  std::string_view requester_public_key,
                                  const HttpCallOptions& options) {
  nlohmann::json body{{"pin", pin},
                      {"requesterId", requester_id},
                      {"requesterName", requester_name},
                      {"requesterPublicKey", requester_public_key}};
  return Post(base, "/api/pin/pair", body, kRedeemPinTimeout, options);
}

core::Result<HttpReply> SendUnpairNotice(std::string_view base, std::string_view requester_id,
                                         std::string_view requester_name,
                                         std::string_view target_peer_id,
                                         const HttpCallOptions& options) {
  nlohmann::json body{{"requesterId", requester_id},
                      {"requesterName", requester_name},
                      {"targetPeerId", target_peer_id}};
  return Post(base, "/api/unpair", body, kUnpairNoticeTimeout, options);
}

}  // namespace discovery
