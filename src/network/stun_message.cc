#include "network/stun_message.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace network::stun {
namespace {

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

constexpr std::array<uint8_t, 4> kCookieBytes = {0x21, 0x12, 0xA4, 0x42};

// `value` is exactly the attribute's value; `xored` selects the XOR form,
// whose IPv6 mask is the cookie followed by the transaction ID. An attribute
// that is too short or of another family is passed over, not fatal: a later
// one may still describe us.
std::optional<MappedAddress> ReadAddress(std::span<const uint8_t> value, bool xored, const TransactionId& id,
                        Family want) {
  if (value.size() < 8) return std::nullopt;
  const uint8_t family = value[1];
  if (family != static_cast<uint8_t>(want) ||
      (family != static_cast<uint8_t>(Family::kIPv4) &&
       family != static_cast<uint8_t>(Family::kIPv6))) {
    return std::nullopt;
  }
  uint16_t port = Get16(value, 2);
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);

  std::array<uint8_t, 16> mask{};
  std::copy(kCookieBytes.begin(), kCookieBytes.end(), mask.begin());
  std::copy(id.begin(), id.end(), mask.begin() + 4);

  const bool v6 = family == static_cast<uint8_t>(Family::kIPv6);
  const size_t addr_len = v6 ? 16 : 4;
  if (value.size() < 4 + addr_len) return std::nullopt;
  std::array<uint8_t, 16> raw{};
  for (size_t i = 0; i < addr_len; ++i) {
    raw[i] = static_cast<uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, raw.data(), text, sizeof(text)) == nullptr) {
    return std::nullopt;
  }
  return MappedAddress{static_cast<Family>(family), text, port};
}

}  // namespace

std::array<uint8_t, kHeaderSize> BuildBindingRequest(const TransactionId& id) {
  std::array<uint8_t, kHeaderSize> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xFF;
  // m[2..3]: length 0, no attributes.
  std::copy(kCookieBytes.begin(), kCookieBytes.end(), m.begin() + 4);
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

ParseOutcome ParseBindingResponse(std::span<const uint8_t> datagram, const TransactionId& expected,
                                  Family want) {
  if (datagram.size() < kHeaderSize) return {"STUN response too short", {}};
  const uint16_t type = Get16(datagram, 0);
  if (type != kBindingSuccess) {
    char text[64];
    std::snprintf(text, sizeof(text), "unexpected STUN message type: 0x%04x", type);
    return {text, {}};
  }
  if (Get32(datagram, 4) != kMagicCookie) return {"invalid magic cookie", {}};
  if (!std::equal(expected.begin(), expected.end(), datagram.begin() + 8)) {
    return {"transaction ID mismatch", {}};
  }

  // A declared length beyond the datagram is not trusted: the walk ends at
  // whichever comes first.
  const size_t end = std::min(kHeaderSize + Get16(datagram, 2), datagram.size());
  std::optional<MappedAddress> plain;
  std::optional<MappedAddress> xored;
  size_t pos = kHeaderSize;
  while (end - pos >= 4) {
    const uint16_t attr = Get16(datagram, pos);
    const size_t len = Get16(datagram, pos + 2);
    const size_t value_at = pos + 4;
    if (len > end - value_at) break;
    const auto value = datagram.subspan(value_at, len);
    if (attr == kAttrXorMappedAddress && !xored) {
      xored = ReadAddress(value, true, expected, want);
    } else if (attr == kAttrMappedAddress && !plain) {
      plain = ReadAddress(value, false, expected, want);
    }
    if (xored) break;
    // Values are padded to a multiple of four; padding cut off by the end
    // of the message simply ends the walk.
    const size_t padded = (len + 3) & ~size_t{3};
    if (padded > end - value_at) break;
    pos = value_at + padded;
  }
  if (xored) return {{}, *xored};
  if (plain) return {{}, *plain};
  return {"no mapped address in STUN response", {}};
}

}  // namespace network::stun
