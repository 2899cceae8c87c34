// Server addresses: the pieces of a ws/wss/http/https URL the client dials,
// where its UDP heartbeat goes, and which proxy (if any) a dial goes
// through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace discovery {

struct Url {
  std::string scheme;  // lower case: "ws", "wss", "http", "https"
  std::string host;    // without brackets for an IPv6 literal
  std::optional<uint16_t> port;  // only when the URL names one
  std::string target = "/";      // path and query, at least "/"

  bool Secure() const { return scheme == "wss" || scheme == "https"; }
  uint16_t EffectivePort() const { return port ? *port : (Secure() ? 443 : 80); }
  // host or host:port as written, brackets around an IPv6 literal.
  std::string HostHeader() const;
  // host:port with the effective port.
  std::string Authority() const;
};

// Accepts scheme://host[:port][/path][?query] for ws, wss, http and https.
// User info and fragments are refused.
core::Result<Url> ParseUrl(std::string_view text);

// A discovery server's HTTP answer: any status is a value, not an error.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Where the UDP heartbeat goes for a server URL: the URL's host and its port,
// or 443 for wss/https and 80 otherwise when none is given.
struct UdpDestination {
  std::string host;
  uint16_t port = 0;
};
UdpDestination UdpDestinationFor(const Url& url);

// The proxy settings of the environment: https_proxy/HTTPS_PROXY for secure
// URLs, http_proxy/HTTP_PROXY for plain ones, no_proxy/NO_PROXY for hosts
// that are dialled directly (comma separated; "*" for all; an entry matches
// its host and every subdomain; an optional ":port" restricts it).
struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxySettings FromEnvironment();
  // The proxy to dial for `target`, or nothing for a direct connection. A
  // proxy value without a scheme is taken as http://. An unusable value is
  // an error, so a typo never silently bypasses a required proxy.
  core::Result<std::optional<Url>> ProxyFor(const Url& target) const;
};

}  // namespace discovery
