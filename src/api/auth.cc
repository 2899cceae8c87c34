/*
 * Signs and verifies HS256 tokens, hashes and checks bcrypt passwords, slows down repeated failed
 * logins, and decodes or masks request targets. SignToken and VerifyToken share the Base64url and
 * HMAC helpers, and both compute the MAC over the encoded text. For a login, Wait comes before the
 * password check, and Failed or Succeeded records the outcome after it. LoginThrottle's map,
 * guarded by its mutex, is the one state kept between calls; the other functions work from their
 * arguments.
 */
#include "api/detail/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

namespace api::detail {
namespace {

// A character's position is its 6-bit value, so encoder and decoder both depend on this order.
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string B64UrlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the neighbouring
  // bits of v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64Url[(v >> s) & 63]);
  }
  // One leftover byte gives two characters and two give three, without padding. "M" (0x4D) becomes
  // "TQ": 77 >> 2 is 19, and its low two bits shifted up by four make 16.
  if (in.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
  } else if (in.size() - i == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    out.push_back(kB64Url[(v >> 6) & 63]);
  }
  return out;
}

// Unpadded Base64url only, as tokens are written; anything else fails.
std::optional<std::string> B64UrlDecode(std::string_view in) {
  // A single character left over from groups of four carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = kB64Url.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits simply shift out of the top of acc; at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // "TQ" collects 12 bits, yields 0x4D and leaves four zero bits. "TR" yields the same byte but
    // leaves 0001, which the check after the loop refuses.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so each token has exactly one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns the raw MAC, not hex, or an empty string on failure; both callers must test for empty
// before using it.
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

core::Error Unauthorized(std::string m) { return core::Error{core::Errc::kPermission, std::move(m)}; }

}  // namespace

core::Result<std::string> SignToken(std::string_view secret, const Claims& claims) {
  if (secret.empty()) return core::Fail(core::Errc::kInvalidArgument, "sign token: empty secret");
  // The ordered type writes the members in the order they are assigned here.
  nlohmann::ordered_json payload;
  payload["deviceId"] = claims.device_id;
  payload["exp"] = claims.exp;
  std::string signing_input =
      B64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + B64UrlEncode(payload.dump());
  // The MAC covers both encoded parts and the dot between them, exactly the text that VerifyToken
  // cuts out before the second dot.
  std::string mac = HmacSha256(secret, signing_input);
  if (mac.empty()) return core::Fail(core::Errc::kInternal, "sign token: hmac failed");
  return signing_input + "." + B64UrlEncode(mac);
}

core::Result<void> VerifyToken(std::string_view secret, std::string_view token, core::TimePoint now) {
  if (secret.empty()) return std::unexpected(Unauthorized("no token secret"));
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::unexpected(Unauthorized("not a token"));
  size_t d2 = token.find('.', d1 + 1);
  // Exactly two dots are allowed. An empty part gets past this point and has to fail in a later
  // check.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return std::unexpected(Unauthorized("not a token"));
  }
  auto header = B64UrlDecode(token.substr(0, d1));
  auto payload = B64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = B64UrlDecode(token.substr(d2 + 1));
  if (!header || !payload || !sig) return std::unexpected(Unauthorized("bad encoding"));

  // The algorithm is ours to choose, never the token's: only HS256 passes,
  // so "none" or an asymmetric algorithm keyed by the secret cannot sneak in.
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  // A header that is not valid JSON parses to a discarded value, which is no object, so it is
  // refused here too.
  if (!h.is_object() || !h.contains("alg") || h["alg"] != "HS256") {
    return std::unexpected(Unauthorized("algorithm not HS256"));
  }

  // Hashes the token's own text rather than re-encoding the parsed JSON, so member order and
  // spacing cannot change the result.
  std::string expected = HmacSha256(secret, token.substr(0, d2));
  // If the HMAC failed, expected would be empty and would equal an empty signature, hence the
  // first test. The sizes must match before the comparison, which reads expected.size() bytes from
  // both buffers.
  if (expected.empty() || sig->size() != expected.size() ||
      CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(Unauthorized("bad signature"));
  }

  // The claims are parsed only after the signature has matched.
  nlohmann::json p = nlohmann::json::parse(*payload, nullptr, false);
  if (!p.is_object()) return std::unexpected(Unauthorized("bad claims"));
  const int64_t t = core::ToUnixSeconds(now);
  // A token is already expired in the second exp names: with exp 1000 it passes at 999 and fails
  // at 1000. In contrast, nbf 1000 is accepted at 1000. Comparing as double lets fractional times
  // through.
  if (auto it = p.find("exp"); it != p.end()) {
    if (!it->is_number()) return std::unexpected(Unauthorized("bad exp"));
    if (it->get<double>() <= static_cast<double>(t)) return std::unexpected(Unauthorized("expired"));
  }
  if (auto it = p.find("nbf"); it != p.end()) {
    if (!it->is_number()) return std::unexpected(Unauthorized("bad nbf"));
    if (it->get<double>() > static_cast<double>(t)) return std::unexpected(Unauthorized("not yet valid"));
  }
  return {};
}

std::string RequestToken(const Request& req) {
  std::string token;
  if (auto it = req.msg.find(http::field::authorization); it != req.msg.end()) {
    std::string_view v = Sv(it->value());
    // The prefix match is case-sensitive; a value without it is taken whole as the token.
    if (v.starts_with("Bearer ")) v.remove_prefix(7);
    token = std::string(v);
  }
  // Also reached when the header is present but holds nothing after the prefix.
  if (token.empty()) token = req.Query("token").value_or("");
  return token;
}

core::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > 72) return core::Fail(core::Errc::kInvalidArgument, "hash password: longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return core::Fail(core::Errc::kInvalidArgument, "hash password: contains a NUL byte");
  }
  std::array<char, 16> rnd{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(rnd.data()), static_cast<int>(rnd.size())) != 1) {
    return core::Fail(core::Errc::kInternal, "hash password: no random bytes");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), rnd.data(), static_cast<int>(rnd.size()),
                       salt.data(), static_cast<int>(salt.size())) == nullptr) {
    return core::Fail(core::Errc::kInternal, "hash password: no salt");
  }
  // Large scratch area for crypt_r, which must start zeroed. The returned hash points into it.
  crypt_data data{};
  // crypt_r needs a NUL-terminated string, so a copy is made and wiped straight after the call.
  std::string pw(password);
  const char* h = crypt_r(pw.c_str(), salt.data(), &data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // libxcrypt can report failure with a string starting with '*' instead of a null pointer.
  // Storing that as a hash would lock the user out.
  if (h == nullptr || h[0] == '*') return core::Fail(core::Errc::kInternal, "hash password: crypt failed");
  // Copy before the wipe below, which erases the buffer h points into.
  std::string out(h);
  OPENSSL_cleanse(&data, sizeof(data));
  return out;
}

bool CheckPassword(std::string_view password, const std::string& hash) {
  // The same limits as HashPassword; otherwise a longer password could match on its first 72 bytes
  // alone.
  if (password.find('\0') != std::string_view::npos || password.size() > 72) return false;
  crypt_data data{};
  std::string pw(password);
  // The stored hash doubles as the setting: its prefix holds the method, cost and salt, so hashes
  // made at another cost still verify.
  const char* h = crypt_r(pw.c_str(), hash.c_str(), &data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // Equal lengths are established first, because the comparison reads hash.size() bytes from h.
  // The result must be computed before data is wiped.
  bool ok = h != nullptr && h[0] != '*' && std::strlen(h) == hash.size() &&
            CRYPTO_memcmp(h, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(&data, sizeof(data));
  return ok;
}

bool IsLoopback(const boost::asio::ip::address& a) {
  if (a.is_loopback()) return true;
  // An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address, for which the IPv6
  // loopback test is false.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return false;
}

bool EmptyPasswordAllowed(const std::string& password_hash, const boost::asio::ip::address& peer) {
  return password_hash.empty() && IsLoopback(peer);
}

// --- LoginThrottle ---------------------------------------------------------

std::string LoginThrottle::Key(const boost::asio::ip::address& a) {
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    // One host usually holds a whole /64; counting addresses would let it
    // take a fresh budget per address.
    auto bytes = a.to_v6().to_bytes();
    // Clears the lower 64 bits, so all addresses of one /64 share a key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  // Unwraps mapped addresses, so an IPv4 client has the same key on an IPv4 and a dual-stack
  // socket.
  if (a.is_v6()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// The caller holds mu_, as e lives in clients_. With the default options, 5 failures cost nothing,
// the 6th 1 s, the 7th 2 s, the 11th 32 s, and the 12th would be 64 s but is capped at 60 s.
std::chrono::milliseconds LoginThrottle::DelayLocked(const Entry& e) const {
  int over = e.failures - options_.free_failures;
  if (over <= 0) return std::chrono::milliseconds(0);
  auto d = options_.base_delay;
  // Stopping at max_delay also keeps a large failure count from overflowing d.
  for (int i = 1; i < over && d < options_.max_delay; ++i) d *= 2;
  return std::min(d, options_.max_delay);
}

std::optional<std::chrono::milliseconds> LoginThrottle::Wait(const boost::asio::ip::address& client,
                                                             TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(Key(client));
  if (it == clients_.end()) return std::nullopt;
  // The delay runs from the last failure. Asking does not change the entry, so an early attempt is
  // not counted unless the caller reports it through Failed.
  auto ready = it->second.last_failure + DelayLocked(it->second);
  if (now >= ready) return std::nullopt;
  // Rounds up, so a client that waits the returned time is not still a fraction too early.
  return std::chrono::ceil<std::chrono::milliseconds>(ready - now);
}

void LoginThrottle::Failed(const boost::asio::ip::address& client, TimePoint now) {
  std::lock_guard lock(mu_);
  std::string key = Key(client);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (clients_.size() >= options_.max_clients) {
      // Forget first whoever has been quiet longest past the longest delay,
      // else the oldest failure: memory stays bounded whatever the spread of
      // addresses, at the cost of an early reprieve for the oldest guesser.
      auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
        return a.second.last_failure < b.second.last_failure;
      });
      // The search for the oldest entry is linear, but it runs only when a new client meets a full
      // map.
      clients_.erase(oldest);
    }
    it = clients_.emplace(std::move(key), Entry{}).first;
  } else if (now - it->second.last_failure > 2 * options_.max_delay + std::chrono::minutes(10)) {
    // With the default 60 s maximum this takes more than 12 minutes of quiet; the failure being
    // recorded then counts as the first.
    it->second.failures = 0;  // a long-quiet client starts over
  }
  it->second.failures++;
  it->second.last_failure = now;
}

void LoginThrottle::Succeeded(const boost::asio::ip::address& client) {
  std::lock_guard lock(mu_);
  // Drops the whole entry, so the next failure starts again with the full free allowance.
  clients_.erase(Key(client));
}

// --- Request targets -------------------------------------------------------

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hexadecimal, else the '%' is copied as it stands: "%41"
    // becomes "A" (4 * 16 + 1 = 65), while "%4" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string RedactTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Separators are restored even around empty parts, so "a&&b" comes out unchanged.
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    // Only this copy is decoded for the comparison; the log keeps the name as sent. "to%6ben=abc"
    // is recognised and written "to%6ben=REDACTED".
    std::string name = PercentDecode(part.substr(0, eq), true);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "token") {
      // Without an '=' the whole part is the name, so a bare "token" also becomes
      // "token=REDACTED".
      out.append(part.substr(0, eq)).append("=REDACTED");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace api::detail
