// The text forms of the discovery protocol: envelopes {"type","payload"},
// checks of what clients send, and the fast path for "relay_data", which is
// most of the bytes the server moves and is never built into a DOM.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace discovery_server {

using Json = nlohmann::json;

// Lowercase or uppercase hexadecimal UUID text, 36 characters with hyphens at
// 8, 13, 18 and 23.
bool IsDeviceId(std::string_view s);
// Only characters of the standard Base64 alphabet and "=". Says nothing about
// padding; the receiving node decodes strictly.
bool IsBase64Text(std::string_view s);
// Session and request IDs are echoed into messages built by concatenation:
// 1..64 printable ASCII characters other than '"' and '\'.
bool IsSafeId(std::string_view s);

// A "relay_data" message of the plain shape {"type":"relay_data","payload":
// {"sessionId":"..","data":".."}} (members in any order, whitespace allowed,
// no escapes in any string). Anything else yields nullopt and the caller
// falls back to the full parser.
struct RelayDataView {
  std::string_view session_id;
  std::string_view data;
};
std::optional<RelayDataView> ScanRelayData(std::string_view message);

// REQUIRES: IsSafeId(session_id) and IsBase64Text(data), so nothing needs
// escaping.
std::string RelayDataMessage(std::string_view session_id, std::string_view data);

// {"type":type,"payload":payload}. Invalid UTF-8 is replaced, never thrown.
std::string Envelope(std::string_view type, const Json& payload);

// Parses without exceptions; nullopt unless the text is an object whose
// "type" is a string and whose "payload" (when present) is an object.
struct Message {
  std::string type;
  Json payload;  // an object (empty when absent)
};
std::optional<Message> ParseMessage(std::string_view text);

// The string member `key` of `obj`, or nullopt when absent or not a string.
std::optional<std::string> StringMember(const Json& obj, const char* key);

// Hexadecimal text of `bytes` bytes from the CSPRNG.
std::string RandomHex(size_t bytes);
// A uniformly distributed six-digit decimal text, "000000".."999999".
std::string RandomPin();

}  // namespace discovery_server
