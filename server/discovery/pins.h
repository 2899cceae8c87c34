// Pairing PINs and the throttle on guessing them. Time is passed in (Unix
// seconds), so both are plain data with no clock of their own.
//
// Thread safety: none; owned by the hub on the server's I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"

namespace discovery_server {

struct PinEntry {
  std::string device_id;
  std::string name;
  std::string public_key;
  int64_t expires_at = 0;
};

class PinBook {
 public:
  static constexpr size_t kMaxOutstanding = 100000;

  explicit PinBook(int64_t lifetime_s) : lifetime_s_(lifetime_s) {}

  // A fresh PIN for the device; an earlier PIN of the same device lapses.
  // Fails only when kMaxOutstanding unexpired PINs exist.
  core::Result<std::pair<std::string, int64_t>> Issue(const std::string& device_id, std::string name,
                                                       std::string public_key, int64_t now);
  // Single use: a found PIN is gone afterwards. Expired PINs are not found.
  std::optional<PinEntry> Redeem(const std::string& pin, int64_t now);
  void Purge(int64_t now);
  size_t size() const { return by_pin_.size(); }

 private:
  const int64_t lifetime_s_;
  std::unordered_map<std::string, PinEntry> by_pin_;
  std::unordered_map<std::string, std::string> by_device_;  // device ID -> PIN
};

// At most kMaxFailures failed redemptions per client address within
// kWindowS seconds.
class GuessThrottle {
 public:
  static constexpr size_t kMaxFailures = 10;
  static constexpr int64_t kWindowS = 600;

  bool Blocked(const std::string& address, int64_t now);
  void RecordFailure(const std::string& address, int64_t now);
  void Purge(int64_t now);

 private:
  std::unordered_map<std::string, std::deque<int64_t>> failures_;
};

}  // namespace discovery_server
