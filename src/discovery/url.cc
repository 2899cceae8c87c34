/*
 * Turns URL text into a checked Url and works out how a server is reached: the headers, the UDP
 * destination and the proxy. ParseUrl is the gate: it lower-cases the scheme and refuses what it
 * can't use, so the helpers behind it only format or compare. ProxyFor picks a setting by the
 * target's security, tests the no-proxy list, and sends the proxy's own address through ParseUrl
 * too. No state is shared; the environment is read only in FromEnvironment.
 */
#include "discovery/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace discovery {

namespace {

// The cast to unsigned char matters: tolower on a negative char value is undefined behaviour.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A colon in a host can only come from an IPv6 literal, so "::1" becomes "[::1]" and a port can
// follow without ambiguity.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
}

// The lower-case name wins. If it is unset or empty the upper-case one is tried, and unset and
// empty both end as an empty string.
std::string Env(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr) return v;
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Walks the comma-separated list and stops at the first entry that covers the target. A malformed
// entry is skipped, so the entries after it still count.
bool NoProxyMatches(std::string_view list, const Url& target) {
  const std::string host = Lower(target.host);
  size_t pos = 0;
  // With "a,b" (size 3) entries start at 0 and 2; the last one sets pos to 4, past the size, which
  // ends the loop.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = Lower(Trim(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port restricts the entry ("[::1]:8080", "host:443").
    std::optional<uint16_t> port;
    std::string name = entry;
    if (!entry.empty() && entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      name = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        uint16_t p = 0;
        auto [ptr, ec] = std::from_chars(entry.data() + close + 2, entry.data() + entry.size(), p);
        if (ec != std::errc()) continue;
        port = p;
      }
    } else if (size_t colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      // Exactly one colon means name and port. "::1" has more than one, so it stays whole as a
      // bare IPv6 address.
      uint16_t p = 0;
      auto [ptr, ec] = std::from_chars(entry.data() + colon + 1, entry.data() + entry.size(), p);
      if (ec != std::errc()) continue;
      port = p;
      name = entry.substr(0, colon);
    }
    if (port && *port != target.EffectivePort()) continue;
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    if (host == name) return true;
    // The character before the suffix must be a dot: "example.com" covers "api.example.com" but
    // not "badexample.com".
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Url::HostHeader() const {
  std::string h = Bracketed(host);
  if (port) h += fmt::format(":{}", *port);
  return h;
}

std::string Url::Authority() const { return fmt::format("{}:{}", Bracketed(host), EffectivePort()); }

core::Result<Url> ParseUrl(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("missing scheme in {:?}", text));
  }
  u.scheme = Lower(text.substr(0, sep));
  if (u.scheme != "ws" && u.scheme != "wss" && u.scheme != "http" && u.scheme != "https") {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("unsupported scheme {:?}", u.scheme));
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) {
    return core::Fail(core::Errc::kInvalidArgument, "fragment not allowed");
  }
  // When there is no path or query, slash is npos, the whole rest is the authority and target
  // keeps its default "/".
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view target = rest.substr(slash);
    // A query straight after the host still needs the root path.
    u.target = target.front() == '?' ? fmt::format("/{}", target) : std::string(target);
  }
  // Only the authority is searched, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return core::Fail(core::Errc::kInvalidArgument, "user info not allowed");
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return core::Fail(core::Errc::kInvalidArgument, "unterminated IPv6 literal");
    }
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::Fail(core::Errc::kInvalidArgument, "bad host");
      port_text = after.substr(1);
      if (port_text.empty()) return core::Fail(core::Errc::kInvalidArgument, "empty port");
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" gives the
    // port text ":1", which is refused below.
    size_t colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return core::Fail(core::Errc::kInvalidArgument, "empty port");
    }
  }
  if (u.host.empty()) return core::Fail(core::Errc::kInvalidArgument, "missing host");
  for (char c : u.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) {
      return core::Fail(core::Errc::kInvalidArgument, "bad character in host");
    }
  }
  // An empty port after a colon was refused above, so empty text here means that the URL names no
  // port.
  if (!port_text.empty()) {
    // Parsed into a wider type so that 70000 is read in full and fails the range check. The end
    // pointer check refuses "80x".
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p > 65535) {
      return core::Fail(core::Errc::kInvalidArgument, fmt::format("invalid port {:?}", port_text));
    }
    u.port = static_cast<uint16_t>(p);
  }
  return u;
}

UdpDestination UdpDestinationFor(const Url& url) { return {url.host, url.EffectivePort()}; }

ProxySettings ProxySettings::FromEnvironment() {
  return {Env("http_proxy", "HTTP_PROXY"), Env("https_proxy", "HTTPS_PROXY"),
          Env("no_proxy", "NO_PROXY")};
}

core::Result<std::optional<Url>> ProxySettings::ProxyFor(const Url& target) const {
  const std::string& value = target.Secure() ? https_proxy : http_proxy;
  // An empty optional means a direct connection, which is a success and not an error.
  if (value.empty() || NoProxyMatches(no_proxy, target)) return std::optional<Url>{};
  std::string text = value.find("://") == std::string::npos ? fmt::format("http://{}", value) : value;
  auto proxy = ParseUrl(text);
  if (!proxy) return core::WrapFail(std::move(proxy.error()), "invalid proxy setting");
  // ParseUrl also accepts ws, wss and https, but a proxy is only usable over plain http.
  if (proxy->scheme != "http") {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("unsupported proxy scheme {:?}", proxy->scheme));
  }
  return std::optional<Url>(std::move(*proxy));
}

}  // namespace discovery
