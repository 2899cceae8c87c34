/*
 * Checks, scans, parses and builds the protocol's text messages, and draws random text for
 * secrets. A relay message can go through ScanRelayData, which copies nothing, while ParseMessage
 * builds a JSON tree for other shapes. The scanner checks structure, not the characters of its two
 * values, so IsSafeId and IsBase64Text must pass before RelayDataMessage joins them unescaped. No
 * function keeps state between calls.
 */
#include "server/discovery/wire.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"

namespace discovery_server {
namespace {

// Built at compile time and indexed by unsigned byte value; IsBase64Text uses it for the tail that
// fills no whole vector.
constexpr std::array<bool, 256> MakeBase64Table() {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  t['+'] = t['/'] = t['='] = true;
  return t;
}
constexpr std::array<bool, 256> kBase64 = MakeBase64Table();

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor over one message for the relay fast path.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Skips whitespace, then consumes c only on a match. A miss leaves the next character in place,
  // so a loop can try ',' and its caller then '}'.
  bool Eat(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A string without escapes.
  std::optional<std::string_view> String() {
    if (!Eat('"')) return std::nullopt;
    // This may find an escaped quote, but then the backslash lies inside v and the check below
    // rejects the string. On failure the cursor stays inside the string, so callers must give up
    // rather than retry.
    const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
    if (q == nullptr) return std::nullopt;
    size_t end = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
    std::string_view v = s_.substr(i_, end - i_);
    if (std::memchr(v.data(), '\\', v.size()) != nullptr) return std::nullopt;
    i_ = end + 1;
    return v;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsDeviceId(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Groups of 8-4-4-4-12 digits; the UUID's version and variant bits are not checked.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool IsBase64Text(std::string_view s) {
  // Sixteen bytes at a time with GCC vector types: this check runs over
  // every relayed byte, and a byte-wise loop does not vectorise (about
  // 1 GB/s against 5 or more).
  using V = unsigned char __attribute__((vector_size(16)));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  V bad_lanes = {};
  for (; i + 16 <= n; i += 16) {
    V c;
    // memcpy permits a load from any alignment.
    std::memcpy(&c, p + i, 16);
    // Unsigned subtraction wraps, so one comparison tests both ends of a range: 'Z' - 'A' is 25
    // and passes, '@' - 'A' wraps to 255 and fails. A true comparison sets its whole lane to 0xFF.
    V ok = static_cast<V>(static_cast<V>(c - 'A') < 26) | static_cast<V>(static_cast<V>(c - 'a') < 26) |
           static_cast<V>(static_cast<V>(c - '0') < 10) | static_cast<V>(c == '+') | static_cast<V>(c == '/') |
           static_cast<V>(c == '=');
    bad_lanes |= ~ok;
  }
  unsigned char bad = 0;
  // Folds the lanes into one byte, to which the tail loop adds up to 15 leftover bytes. A 40-byte
  // text takes two vector rounds and 8 table lookups; an empty text passes.
  for (int k = 0; k < 16; ++k) bad |= bad_lanes[k];
  for (; i < n; ++i) bad |= static_cast<unsigned char>(!kBase64[p[i]]);
  return bad == 0;
}

bool IsSafeId(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
    // 0x7e).
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The returned views point into message, which must outlive them. A repeated or unknown member
// ends in an else branch and yields nullopt, leaving the decision to the full parser.
std::optional<RelayDataView> ScanRelayData(std::string_view message) {
  Scanner sc(message);
  if (!sc.Eat('{')) return std::nullopt;
  bool have_type = false, have_payload = false;
  RelayDataView out;
  bool have_sid = false, have_data = false;
  // The body runs before a comma is looked for, so an empty object and a trailing comma both fail
  // at String.
  do {
    auto key = sc.String();
    if (!key || !sc.Eat(':')) return std::nullopt;
    if (*key == "type" && !have_type) {
      auto t = sc.String();
      if (!t || *t != "relay_data") return std::nullopt;
      have_type = true;
    } else if (*key == "payload" && !have_payload) {
      if (!sc.Eat('{')) return std::nullopt;
      do {
        auto k = sc.String();
        if (!k || !sc.Eat(':')) return std::nullopt;
        auto v = sc.String();
        if (!v) return std::nullopt;
        if (*k == "sessionId" && !have_sid) {
          out.session_id = *v;
          have_sid = true;
        } else if (*k == "data" && !have_data) {
          out.data = *v;
          have_data = true;
        } else {
          return std::nullopt;
        }
      } while (sc.Eat(','));
      if (!sc.Eat('}')) return std::nullopt;
      have_payload = true;
    } else {
      return std::nullopt;
    }
  } while (sc.Eat(','));
  if (!sc.Eat('}') || !sc.AtEnd()) return std::nullopt;
  // have_payload needs no test here, since the other two flags are set only inside the payload.
  if (!have_type || !have_sid || !have_data) return std::nullopt;
  return out;
}

std::string RelayDataMessage(std::string_view session_id, std::string_view data) {
  static constexpr std::string_view kHead = R"({"type":"relay_data","payload":{"sessionId":")";
  static constexpr std::string_view kMid = R"(","data":")";
  static constexpr std::string_view kTail = R"("}})";
  std::string out;
  // Reserves the exact final length, so the appends need no further allocation.
  out.reserve(kHead.size() + session_id.size() + kMid.size() + data.size() + kTail.size());
  out.append(kHead).append(session_id).append(kMid).append(data).append(kTail);
  return out;
}

// Json keeps its keys sorted, so "payload" precedes "type" in the text; readers must not depend on
// member order.
std::string Envelope(std::string_view type, const Json& payload) {
  Json j = Json::object();
  j["type"] = std::string(type);
  j["payload"] = payload;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Message> ParseMessage(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  Message m;
  m.type = t->get_ref<const std::string&>();
  auto p = j.find("payload");
  // An explicit null counts as absent, so callers get an object either way.
  if (p == j.end() || p->is_null()) {
    m.payload = Json::object();
  } else if (p->is_object()) {
    m.payload = std::move(*p);
  } else {
    return std::nullopt;
  }
  return m;
}

std::optional<std::string> StringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Without a working random source no challenge or token is safe to hand
    // out; carrying on would be worse than stopping.
    std::abort();
  }
  return crypto::HexEncode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

std::string RandomPin() {
  // Rejection sampling: 2^32 is not a multiple of 10^6, so values at or above
  // the largest multiple would favour the low PINs.
  constexpr uint32_t kRange = 1000000;
  // UINT32_MAX % 1000000 is 967295, so the limit is 4294000000. Fewer than one draw in 4000 is
  // repeated.
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  uint32_t v = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  } while (v >= kLimit);
  // Six digits and the terminating NUL need 7 bytes. A remainder of 42 becomes "000042".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % kRange));
  return buf;
}

}  // namespace discovery_server
