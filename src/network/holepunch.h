// UDP hole punching towards a peer's public address. A punch proves that the
// peer answers on UDP and from which address; the punched socket carries no
// data (the caller dials TCP at the answering address).
//
// Both sides send "TESSARY_PUNCH" to each other's public address; whoever
// hears the other answers "TESSARY_ACK". Only datagrams from the target's own
// ip and port count: anyone else who sprays datagrams at our port is neither
// answered nor believed.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "network/stun.h"

namespace network {

inline constexpr std::string_view kPunchPayload = "TESSARY_PUNCH";
inline constexpr std::string_view kAckPayload = "TESSARY_ACK";

struct HolePunchOptions {
  std::chrono::milliseconds interval{200};  // between punches, the first one after one interval
  int max_sends = 49;
  std::chrono::milliseconds limit{10'000};  // the punch's own time limit
};

// A failed punch is a result without `success`, not an error.
struct HolePunchResult {
  bool success = false;
  std::string local_addr;   // "ip:port" of the punching socket
  std::string remote_addr;  // "ip:port" the answer came from
  core::UniqueFd conn;      // the punching socket on success, owned by the result
  std::string error;        // "hole punch timeout", "deadline exceeded" or "cancelled"
};

// Lives for one punch. Not for concurrent use: Prepare, then PunchHole, from
// one thread; the punch is stopped through its stop_token.
class HolePuncher {
 public:
  explicit HolePuncher(StunClient stun, HolePunchOptions options = {})
      : stun_(std::move(stun)), options_(options) {}

  // Learns the public and local address with one STUN round. The asking
  // socket is closed by then, so the punch can bind its local port again and
  // reuse the NAT mapping the server just saw.
  core::Result<StunResult> Prepare(std::stop_token stop = {});

  // Punches `target` ("ip:port") until it answers, the punch's own limit
  // passes, `deadline` passes or `stop` is requested. Errors only for an
  // unusable target or socket.
  core::Result<HolePunchResult> PunchHole(std::stop_token stop,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::string_view target);

 private:
  const StunClient stun_;
  const HolePunchOptions options_;
  std::mutex mu_;
  // Guarded by mu_; set by Prepare.
  std::optional<sockaddr_in> local_addr_;
  std::optional<sockaddr_in> public_addr_;
};

// The connection race's first fallback: a fresh STUN round and one punch.
// Logs the outcome in category "NAT". The socket of a successful result is
// already closed: the caller uses only `remote_addr`.
core::Result<HolePunchResult> AttemptHolePunch(const StunClient::Options& stun,
                                               std::stop_token stop,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::string_view target,
                                               const HolePunchOptions& options = {});

}  // namespace network
