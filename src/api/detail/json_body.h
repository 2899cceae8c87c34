// Request bodies and JSON replies shared by the device and status endpoints.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"

namespace api::detail {

// A request body as a JSON object whose keys are matched without regard to
// case, as the dashboard and scripts have always been allowed to. "null"
// counts as an empty object; anything else that is no object is refused.
inline std::optional<std::map<std::string, nlohmann::json>> DecodeBodyObject(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::map<std::string, nlohmann::json> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::nullopt;
  for (auto& [k, v] : j.items()) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    out[key] = v;  // with keys differing only in case, the last one wins
  }
  return out;
}

// The text field `lower_key` of a decoded body: absent and null read as "";
// nullopt when it holds another JSON type, which makes the body invalid.
inline std::optional<std::string> TextField(const std::map<std::string, nlohmann::json>& obj,
                                            const std::string& lower_key) {
  auto it = obj.find(lower_key);
  if (it == obj.end() || it->second.is_null()) return std::string();
  if (!it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// 200-style JSON reply that ends with a line feed, the form the device and
// status endpoints answer in.
template <class Json>
Response JsonLine(http::status status, const Json& value) {
  Response r = JsonReply(status, value);
  r.body() += '\n';
  return r;
}

// An outside party's text (a discovery server's reply body) cut to a length
// fit for a log line or an error message.
inline std::string Excerpt(std::string_view text, size_t max = 512) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...";
}

}  // namespace api::detail
