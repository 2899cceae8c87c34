/*
 * Works on addresses as text: a host is cut out of its port form, parsed by inet_pton and judged
 * by its leading bytes, so no name is resolved here. The ranking and the dialling filter share the
 * two parsers, and both treat an IPv4-mapped IPv6 address as the IPv4 address inside it. The
 * back-off table and the freshness filter stand apart from that. No state is kept between calls,
 * so they need neither an order nor a lock.
 */
#include "network/manager_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace network {
namespace {

bool ParseV4(const std::string& host, std::array<uint8_t, 4>& out) {
  return inet_pton(AF_INET, host.c_str(), out.data()) == 1;
}

bool ParseV6(const std::string& host, std::array<uint8_t, 16>& out) {
  return inet_pton(AF_INET6, host.c_str(), out.data()) == 1;
}

int V4Priority(const std::array<uint8_t, 4>& a) {
  if (a[0] == 127) return 1;
  if (a[0] == 192 && a[1] == 168) return 10;
  if (a[0] == 10) return 20;
  // The mask keeps the upper four bits, so 172.16 to 172.31 match: 31 & 0xF0 is 16, but 32 & 0xF0
  // is 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return 30;
  if (a[0] == 169 && a[1] == 254) return 80;
  return 50;
}

}  // namespace

std::string SplitHost(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  // front() needs a non-empty text, which the ':' found above guarantees.
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return "";
    }
    return std::string(address.substr(1, close - 1));
  }
  const size_t colon = address.rfind(':');
  // More than one colon without brackets is an IPv6 literal, not host:port.
  if (address.substr(0, colon).find(':') != std::string_view::npos) return "";
  return std::string(address.substr(0, colon));
}

std::string PublicHost(std::string_view public_addr) {
  const size_t colon = public_addr.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(public_addr);
  return std::string(public_addr.substr(0, colon));
}

bool IsIpLiteral(std::string_view host) {
  const std::string h(host);
  std::array<uint8_t, 4> v4{};
  std::array<uint8_t, 16> v6{};
  return ParseV4(h, v4) || ParseV6(h, v6);
}

int AddressPriority(std::string_view address) {
  const std::string host = SplitHost(address);
  std::array<uint8_t, 4> v4{};
  if (ParseV4(host, v4)) return V4Priority(v4);
  std::array<uint8_t, 16> v6{};
  // What is no IP literal after the split, such as a host name, sorts last.
  if (!ParseV6(host, v6)) return 100;
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    return V4Priority({v6[12], v6[13], v6[14], v6[15]});
  }
  return 90;
}

std::vector<std::string> PrioritizeAddresses(std::vector<std::string> addresses) {
  if (addresses.size() < 2) return addresses;
  // The sort is stable, so addresses of equal priority keep the order the caller gave them.
  std::stable_sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
    return AddressPriority(a) < AddressPriority(b);
  });
  return addresses;
}

std::string DialTarget(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = fmt::format("[{}]", host);
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::chrono::milliseconds ReconnectDelay(int attempt, std::chrono::milliseconds unit) {
  static constexpr std::array<int, 6> kSteps = {1, 2, 4, 8, 16, 30};
  // A negative attempt would index before the table. With a unit of 1000 ms, attempt 0 waits 1 s,
  // attempt 3 waits 8 s, and 5 or more wait 30 s.
  if (attempt < 0) attempt = 0;
  const int step = attempt < static_cast<int>(kSteps.size()) ? kSteps[attempt] : kSteps.back();
  return unit * step;
}

std::vector<std::string> FreshAddresses(
    const std::vector<std::string>& addresses,
    const std::map<std::string, std::chrono::steady_clock::time_point>& last_seen) {
  std::vector<std::string> fresh;
  for (const auto& a : addresses) {
    if (last_seen.contains(a)) fresh.push_back(a);
  }
  return fresh.empty() ? addresses : fresh;
}

bool IsRoutableAddress(std::string_view host) {
  const std::string h(host);
  std::array<uint8_t, 4> v4{};
  if (ParseV4(h, v4)) {
    if (v4[0] == 127 || v4[0] == 0) return false;
    if (v4[0] == 169 && v4[1] == 254) return false;
    // This also covers the broadcast address 255.255.255.255.
    if (v4[0] >= 224) return false;  // multicast and reserved
    return true;
  }
  std::array<uint8_t, 16> v6{};
  if (!ParseV6(h, v6)) return false;
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<uint8_t, 16> kAny{};
  if (v6 == kLoopback || v6 == kAny) return false;
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    return IsRoutableAddress(fmt::format("{}.{}.{}.{}", v6[12], v6[13], v6[14], v6[15]));
  }
  if (v6[0] == 0xFF) return false;                          // multicast
  // The mask compares the top ten bits, so fe80 to febf is refused.
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace network
