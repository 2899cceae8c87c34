/*
 * Decides whether the Host header of a request names this machine. HostName reduces the header to
 * a bare lower-case name or address, and HostAllowed compares that with localhost, the local
 * addresses and the machine name. LocalAddresses and MachineName read such values from the system;
 * HostAllowed takes them as arguments and makes no system calls itself.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "api/detail/auth.h"

namespace api::detail {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<boost::asio::ip::address> ParseAddress(const std::string& s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return a;
}

// Checks the form, not the range: up to five digits, and none at all also passes, so "host:" is
// accepted.
bool ValidPort(std::string_view p) {
  if (p.size() > 5) return false;
  return std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

// Turns "[::1]:8080" into "::1" and "LocalHost.:80" into "localhost"; a malformed or empty host
// gives nullopt.
std::optional<std::string> HostName(std::string_view v) {
  std::string_view host;
  if (v.starts_with('[')) {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" close is 4, so three characters are taken and ":8080" remains for the port
    // check.
    host = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !ValidPort(rest.substr(1)))) return std::nullopt;
    // Only an address goes in brackets.
    if (!ParseAddress(std::string(host)) || !ParseAddress(std::string(host))->is_v6()) return std::nullopt;
  } else {
    size_t colon = v.find(':');
    if (colon != std::string_view::npos && v.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;  // a bare IPv6 address is not a valid Host value
    }
    host = v.substr(0, colon);
    if (colon != std::string_view::npos && !ValidPort(v.substr(colon + 1))) return std::nullopt;
  }
  // Drops the root dot of a fully qualified name so that it compares equal; a lone "." becomes
  // empty and is refused next.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return Lower(host);
}

bool HostAllowed(std::optional<std::string_view> host_header, bool http10,
                 const std::vector<boost::asio::ip::address>& local_addresses, std::string_view machine_name) {
  // HTTP/1.0 does not require a Host header, while HTTP/1.1 does.
  if (!host_header) return http10;
  auto host = HostName(*host_header);
  if (!host) return false;
  if (*host == "localhost" || host->ends_with(".localhost")) return true;
  // An address is settled in this branch and is never compared with the machine name.
  if (auto addr = ParseAddress(*host)) {
    if (IsLoopback(*addr)) return true;
    auto same = [&](const boost::asio::ip::address& l) {
      if (l == *addr) return true;
      // A link-local address arrives without its zone; compare the bytes.
      return l.is_v6() && addr->is_v6() && l.to_v6().to_bytes() == addr->to_v6().to_bytes();
    };
    return std::any_of(local_addresses.begin(), local_addresses.end(), same);
  }
  std::string machine = Lower(machine_name);
  // Without this, an empty machine name would let the host ".local" match below.
  if (machine.empty()) return false;
  return *host == machine || *host == machine + ".local";
}

std::vector<boost::asio::ip::address> LocalAddresses() {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, which leaves HostAllowed with loopback as the only addresses it
  // accepts.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address, and its entry then holds null.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied unswapped.
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // Built from the bytes alone, so the scope id of a link-local address is not kept.
      out.emplace_back(boost::asio::ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

std::string MachineName() {
  std::array<char, 256> buf{};
  // Holding back one byte of the zeroed buffer keeps the name terminated even if it is cut short.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

}  // namespace api::detail
