/*
 * Issues and redeems pairing PINs and counts failed guesses per address. Two maps mirror each
 * other, PIN to entry and device to PIN, so each insertion or removal must touch both. The
 * throttle's Blocked only reads the count; a guess counts once the caller reports it through
 * RecordFailure.
 */
#include "server/discovery/pins.h"

#include "server/discovery/wire.h"

namespace discovery_server {

core::Result<std::pair<std::string, int64_t>> PinBook::Issue(const std::string& device_id, std::string name,
                                                             std::string public_key, int64_t now) {
  // Dropping the device's old PIN first frees its slot, so at 100000 outstanding a device can
  // still replace its own.
  if (auto old = by_device_.find(device_id); old != by_device_.end()) {
    by_pin_.erase(old->second);
    by_device_.erase(old);
  }
  if (by_pin_.size() >= kMaxOutstanding) Purge(now);
  // Well below the million possible PINs, so the draw below ends quickly.
  if (by_pin_.size() >= kMaxOutstanding) {
    return core::Fail(core::Errc::kInternal, "too many outstanding PINs");
  }
  std::string pin;
  do {
    pin = RandomPin();
  } while (by_pin_.contains(pin));
  int64_t expires = now + lifetime_s_;
  by_pin_[pin] = PinEntry{device_id, std::move(name), std::move(public_key), expires};
  by_device_[device_id] = pin;
  return std::pair{pin, expires};
}

std::optional<PinEntry> PinBook::Redeem(const std::string& pin, int64_t now) {
  auto it = by_pin_.find(pin);
  if (it == by_pin_.end()) return std::nullopt;
  PinEntry e = std::move(it->second);
  by_pin_.erase(it);
  by_device_.erase(e.device_id);
  // Checked after removal, so a late attempt also clears the entry. Issued at 1000 with a lifetime
  // of 300, a PIN works at 1299 but not at 1300.
  if (now >= e.expires_at) return std::nullopt;
  return e;
}

void PinBook::Purge(int64_t now) {
  for (auto it = by_pin_.begin(); it != by_pin_.end();) {
    if (now >= it->second.expires_at) {
      by_device_.erase(it->second.device_id);
      it = by_pin_.erase(it);
    } else {
      ++it;
    }
  }
}

bool GuessThrottle::Blocked(const std::string& address, int64_t now) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  // Times are appended in order, so the oldest is in front. A failure at 1000 counts until 1599
  // and is dropped at 1600.
  auto& q = it->second;
  while (!q.empty() && q.front() <= now - kWindowS) q.pop_front();
  return q.size() >= kMaxFailures;
}

void GuessThrottle::RecordFailure(const std::string& address, int64_t now) {
  auto& q = failures_[address];
  q.push_back(now);
  // Only the newest kMaxFailures matter for the decision.
  while (q.size() > kMaxFailures) q.pop_front();
}

void GuessThrottle::Purge(int64_t now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& q = it->second;
    while (!q.empty() && q.front() <= now - kWindowS) q.pop_front();
    // Addresses with no recent failure are erased, or the map would keep growing.
    it = q.empty() ? failures_.erase(it) : std::next(it);
  }
}

}  // namespace discovery_server
