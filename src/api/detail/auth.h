// Pieces of the control API's security checks, kept apart so each decision
// can be tested on its own with the inputs injected.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/error.h"
#include "core/time.h"

namespace api::detail {

inline std::string_view Sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

// --- Tokens (JWT, HS256 only) ---------------------------------------------

struct Claims {
  std::string device_id;
  int64_t exp = 0;  // Unix seconds
};

// header {"alg":"HS256","typ":"JWT"}, payload {"deviceId","exp"}.
// Fails for an empty secret: a token under an empty key proves nothing.
core::Result<std::string> SignToken(std::string_view secret, const Claims& claims);

// Accepts only three Base64url parts whose header names alg "HS256", whose
// HMAC-SHA256 under `secret` matches (compared in constant time), and whose
// time claims hold at `now` (exp in the past or nbf in the future reject; a
// missing exp does not). An empty secret accepts nothing.
core::Result<void> VerifyToken(std::string_view secret, std::string_view token, core::TimePoint now);

// The token a request carries: the Authorization header less a leading
// "Bearer ", else the query parameter "token"; "" when there is none.
std::string RequestToken(const Request& req);

// --- Password --------------------------------------------------------------

// bcrypt ("$2b$") at `cost`. Refuses passwords longer than 72 bytes or
// holding a NUL byte, which bcrypt would silently cut short.
core::Result<std::string> HashPassword(std::string_view password, int cost = 10);
// Constant-time comparison of the recomputed hash.
bool CheckPassword(std::string_view password, const std::string& hash);

// Whether the empty password may log in: only while no password is set and
// only for a client on this machine's loopback.
bool EmptyPasswordAllowed(const std::string& password_hash, const boost::asio::ip::address& peer);

bool IsLoopback(const boost::asio::ip::address& a);

// --- Login slowdown --------------------------------------------------------

class LoginThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit LoginThrottle(LoginThrottleOptions options) : options_(options) {}

  // How long `client` must still wait before its password is looked at;
  // nullopt when it may try now.
  std::optional<std::chrono::milliseconds> Wait(const boost::asio::ip::address& client,
                                                TimePoint now);
  void Failed(const boost::asio::ip::address& client, TimePoint now);
  void Succeeded(const boost::asio::ip::address& client);

 private:
  struct Entry {
    int failures = 0;
    TimePoint last_failure;
  };
  static std::string Key(const boost::asio::ip::address& a);
  std::chrono::milliseconds DelayLocked(const Entry& e) const;

  const LoginThrottleOptions options_;
  std::mutex mu_;
  std::map<std::string, Entry> clients_;  // guarded by mu_
};

// --- Host check (DNS rebinding) -------------------------------------------

// The host part of a Host header value: brackets and port removed, lower
// case, one trailing dot dropped. nullopt for a malformed value.
std::optional<std::string> HostName(std::string_view host_header);

// Whether a request naming `host_header` may be served: the value must name
// a loopback name ("localhost", "*.localhost") or address, an address in
// `local_addresses`, or `machine_name` (bare or with ".local"). An absent
// header is allowed only from HTTP/1.0 clients (`http10`), which predate it;
// browsers always send one.
bool HostAllowed(std::optional<std::string_view> host_header, bool http10,
                 const std::vector<boost::asio::ip::address>& local_addresses,
                 std::string_view machine_name);

// Every address of this machine's interfaces, and its host name.
std::vector<boost::asio::ip::address> LocalAddresses();
std::string MachineName();

// --- Request targets -------------------------------------------------------

// Percent-decoding; '+' stays '+' unless `plus_is_space` (query strings).
std::string PercentDecode(std::string_view s, bool plus_is_space);
// The request target with the value of every query parameter whose decoded
// name is "token" replaced by "REDACTED", for the request log.
std::string RedactTarget(std::string_view target);

}  // namespace api::detail
