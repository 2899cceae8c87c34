/*
 * Opens a path through NATs by sending small UDP datagrams to a peer until the peer is heard.
 * AttemptHolePunch runs the whole sequence: Prepare does a STUN round and stores the local
 * address, then PunchHole binds that address again and alternates between sending due punches and
 * reading answers. The order matters, because the NAT mapping belongs to the local port the STUN
 * round used. Timeouts and cancellation come back as a result with an error text, setup problems
 * as an error.
 */
#include "network/holepunch.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/diag.h"
#include "logging/logging.h"
#include "network/stun_socket.h"

namespace network {
namespace {

using detail::SteadyClock;

// The view is copied because inet_pton needs a null-terminated string. The port is stored in
// network byte order.
core::Result<sockaddr_in> ParseIp4(std::string_view ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const std::string text(ip);
  if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) {
    return core::Fail(core::Errc::kInvalidArgument, "not an IPv4 address: " + text);
  }
  return a;
}

// Sets *err only on failure. A datagram sent short counts as failed too and is reported as
// EMSGSIZE, since errno says nothing then.
bool SendTo(int fd, std::string_view payload, const sockaddr_in& to, int* err) {
  const ssize_t n = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (n == static_cast<ssize_t>(payload.size())) return true;
  *err = n < 0 ? errno : EMSGSIZE;
  return false;
}

}  // namespace

core::Result<StunResult> HolePuncher::Prepare(std::stop_token stop) {
  // The STUN round waits on the network, so it runs before the lock.
  auto r = stun_.DiscoverPublicAddress(stop);
  if (!r) return r;
  auto local = ParseIp4(r->local_ip, r->local_port);
  if (!local) return std::unexpected(std::move(local.error()));
  auto pub = ParseIp4(r->public_ip, r->public_port);
  if (!pub) return std::unexpected(std::move(pub.error()));
  // Both addresses are stored only after both have parsed, so a failure leaves no half-updated
  // pair.
  std::lock_guard lock(mu_);
  local_addr_ = *local;
  public_addr_ = *pub;
  return r;
}

core::Result<HolePunchResult> HolePuncher::PunchHole(std::stop_token stop,
                                                     SteadyClock::time_point deadline,
                                                     std::string_view target_text) {
  auto target = detail::ResolveUdp4(target_text);
  if (!target) return core::WrapFail(std::move(target.error()), "invalid remote address");

  auto fd = detail::OpenUdp4();
  if (!fd) return core::WrapFail(std::move(fd.error()), "failed to create UDP socket");
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  {
    std::lock_guard lock(mu_);
    if (local_addr_) bind_to = *local_addr_;
  }
  // Reusable: the port is the one the STUN round just released, and the
  // node's public-address query may hold it for a moment too.
  if (auto bound = detail::BindReusable(fd->get(), ntohl(bind_to.sin_addr.s_addr),
                                        ntohs(bind_to.sin_port));
      !bound) {
    return core::WrapFail(std::move(bound.error()), "failed to create UDP socket");
  }
  // Asked after the bind, so the reported address holds the real port even when the kernel chose
  // it.
  auto local = detail::LocalAddr(fd->get());
  if (!local) return core::WrapFail(std::move(local.error()), "failed to create UDP socket");
  auto waker = detail::StopWaker::Create(stop);
  if (!waker) return core::WrapFail(std::move(waker.error()), "failed to create UDP socket");

  const std::string target_str = detail::AddrText(*target);
  const auto start = SteadyClock::now();
  const auto limit_at = start + options_.limit;
  int sent = 0;
  HolePunchResult result;
  result.local_addr = detail::AddrText(*local);

  for (;;) {
    // Punches fall due on a fixed schedule from the start; any that a slow
    // wake-up delayed are sent now, but none after the punch's own limit.
    const auto now = SteadyClock::now();
    // Punch number n is due at start + n * interval. With the defaults the first goes out at 200
    // ms and the 49th at 9.8 s, just inside the 10 s limit. A wake-up at 650 ms after one punch
    // sends the second and third at once.
    while (sent < options_.max_sends && start + (sent + 1) * options_.interval <= now &&
           start + (sent + 1) * options_.interval <= limit_at) {
      // Counted before sending, so a failed send uses up its slot and can't hold the loop here.
      ++sent;
      int err = 0;
      if (!SendTo(fd->get(), kPunchPayload, *target, &err)) {
        // A send error is only noted, because a later punch may still get through.
        core::Diag("NAT: Punch send error: {}", core::ErrnoError(err, "write").message);
      } else if (sent % 10 == 1) {
        // Keeps the log short: with 49 punches only numbers 1, 11, 21, 31 and 41 are noted.
        core::Diag("NAT: Sent punch packet {} to {}", sent, target_str);
      }
    }
    // The punch's own limit is tested first, so its message wins when both times have passed.
    if (now >= limit_at) {
      result.error = "hole punch timeout";
      return result;
    }
    if (now >= deadline) {
      result.error = "deadline exceeded";
      return result;
    }
    auto wake_at = std::min(limit_at, deadline);
    // After the last punch only the limit, the deadline, a stop request or incoming data ends the
    // wait.
    if (sent < options_.max_sends) {
      wake_at = std::min(wake_at, start + (sent + 1) * options_.interval);
    }
    auto w = detail::WaitReadable(fd->get(), **waker, wake_at);
    if (!w) {
      result.error = w.error().message;
      return result;
    }
    if (*w == detail::Wait::kStopped) {
      result.error = "cancelled";
      return result;
    }
    // The wait ran out, so the outer loop sends what is due and checks the time again.
    if (*w != detail::Wait::kReadable) continue;

    // Drain what is queued; each datagram is judged on its own.
    for (;;) {
      std::array<char, 64> buf{};
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      // MSG_TRUNC makes recvfrom return the datagram's full length even if it didn't fit. That
      // lets the check below refuse one longer than 64 bytes instead of judging its first part.
      const ssize_t n = ::recvfrom(fd->get(), buf.data(), buf.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;  // drained, or an ICMP error from an earlier punch
      if (from_len != sizeof(from) || !detail::SameAddr(from, *target)) continue;
      const std::string_view got(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size()));
      if (static_cast<size_t>(n) > buf.size() || (got != kPunchPayload && got != kAckPayload)) {
        continue;
      }
      core::Diag("NAT: Received {} from {}", got, target_str);
      if (got == kPunchPayload) {
        // The other side's punch got through: both logs show the meeting.
        logging::Log(logging::kInfo, "NAT", "Answered hole punch from {}", target_str);
      }
      int err = 0;
      // An acknowledgement goes out for either payload. Success rests on having heard the peer, so
      // a failed send here doesn't undo it.
      if (!SendTo(fd->get(), kAckPayload, from, &err)) {
        core::Diag("NAT: Punch send error: {}", core::ErrnoError(err, "write").message);
      }
      result.success = true;
      result.remote_addr = target_str;
      // Ownership of the socket moves into the result; on the timeout and cancel paths it is
      // closed when fd goes out of scope.
      result.conn = std::move(*fd);
      return result;
    }
  }
}

core::Result<HolePunchResult> AttemptHolePunch(const StunClient::Options& stun,
                                               std::stop_token stop,
                                               SteadyClock::time_point deadline,
                                               std::string_view target,
                                               const HolePunchOptions& options) {
  HolePuncher puncher(StunClient(stun), options);
  if (auto prepared = puncher.Prepare(stop); !prepared) {
    return core::WrapFail(std::move(prepared.error()), "failed to prepare hole punch");
  }
  auto result = puncher.PunchHole(stop, deadline, target);
  // Only an unusable target or socket ends here; a punch that timed out carries on and is logged
  // below.
  if (!result) return result;
  // The race dials TCP at the answering address; the UDP socket is done.
  (void)result->conn.Close("close punch socket");  // a UDP close has nothing to report
  if (result->success) {
    logging::Log(logging::kInfo, "NAT", "Hole punch successful to {}", target);
  } else {
    logging::Log(logging::kDebug, "NAT", "Hole punch failed to {}: {}", target, result->error);
  }
  return result;
}

}  // namespace network
