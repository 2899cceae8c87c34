// Learning this node's public address with a STUN Binding request and
// naming the NAT in front of it from that single answer.
//
// Thread safety: StunClient is immutable after construction and may be used
// from any thread. PublicAddress may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace network {

// Integer values are what peers and the control API see; keep them.
enum class NatType : int {
  kUnknown = 0,
  kNone = 1,  // the public address is our own
  kFullCone = 2,
  kRestrictedCone = 3,
  kPortRestricted = 4,
  kSymmetric = 5,
};

// "Unknown" for 0 and for any value not listed.
std::string_view NatTypeText(int type);
inline std::string_view NatTypeText(NatType type) { return NatTypeText(static_cast<int>(type)); }

// One answer cannot tell the cone kinds apart, so only None, Full Cone and
// Symmetric come out: same ip and port is no NAT, the same port alone a
// port-preserving (cone) NAT, anything else is assumed symmetric.
NatType ClassifyNat(std::string_view mapped_ip, uint16_t mapped_port, std::string_view local_ip,
                    uint16_t local_port);

// Four public servers: two on 19302, two on the standard port 3478.
std::vector<std::string> DefaultStunServers();
inline constexpr std::chrono::milliseconds kDefaultStunTimeout{3000};

struct StunResult {
  std::string public_ip;
  uint16_t public_port = 0;
  std::string local_ip;  // the local end of the socket that asked
  uint16_t local_port = 0;
  NatType nat_type = NatType::kUnknown;
};

class StunClient {
 public:
  struct Options {
    std::vector<std::string> servers = DefaultStunServers();  // "host:port", tried in order
    std::chrono::milliseconds timeout = kDefaultStunTimeout;  // one request and its answer
    // The local UDP port every request is sent from; 0 picks an ephemeral
    // one. A hole punch can only meet at the address this node published
    // when that address is the NAT's mapping of the very port the punch
    // sends from, so the node asks from its peer port and punches from it
    // again. The port is bound with SO_REUSEADDR and released after each
    // request.
    uint16_t local_port = 0;
  };

  StunClient() : StunClient(Options{}) {}
  explicit StunClient(Options options) : options_(std::move(options)) {}

  const Options& options() const { return options_; }

  // The first server that answers well wins; "all STUN servers failed" when
  // none does. A requested stop ends the round at once with kCancelled.
  core::Result<StunResult> DiscoverPublicAddress(std::stop_token stop = {}) const;

  // One Binding request to `server` with a fresh random transaction ID; the
  // answer must arrive before the timeout and pass every check of the parser.
  core::Result<StunResult> Query(std::string_view server, std::stop_token stop = {}) const;

 private:
  const Options options_;
};

// The node's public address as the connection manager keeps it: learnt at
// start, refreshed on request, never cleared. Logs in category "NAT".
class PublicAddress {
 public:
  explicit PublicAddress(StunClient::Options options) : client_(std::move(options)) {}

  // The start-up discovery: a failure is logged, not returned.
  void Discover(std::stop_token stop = {});
  core::Result<void> Refresh(std::stop_token stop = {});

  struct NatInfo {
    std::string public_addr;  // "ip:port", empty before a discovery succeeded
    std::string nat_type;     // NatTypeText
  };
  NatInfo GetNATInfo() const;

 private:
  core::Result<NatInfo> Update(std::stop_token stop);

  const StunClient client_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::string public_addr_;
  NatType nat_type_ = NatType::kUnknown;
};

}  // namespace network
