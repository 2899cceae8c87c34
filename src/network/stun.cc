/*
 * Sends a STUN Binding request from a UDP socket and turns the answer into a public address and a
 * guess at the NAT. DiscoverPublicAddress tries the configured servers through Query until one
 * succeeds; PublicAddress runs that round in Update and keeps the last success under its lock for
 * GetNATInfo. The stop token is passed down to Query, which acts on it while waiting for the
 * answer, not during name resolution.
 */
#include "network/stun.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <random>

#include "logging/logging.h"
#include "network/stun_message.h"
#include "network/stun_socket.h"

namespace network {

std::string_view NatTypeText(int type) {
  switch (type) {
    case 1: return "None (Public IP)";
    case 2: return "Full Cone";
    case 3: return "Restricted Cone";
    case 4: return "Port Restricted";
    case 5: return "Symmetric";
    default: return "Unknown";
  }
}

NatType ClassifyNat(std::string_view mapped_ip, uint16_t mapped_port, std::string_view local_ip,
                    uint16_t local_port) {
  // The port decides first. With local port 5000, a mapped port of 5000 gives kNone or kFullCone
  // depending on the ip, while a mapped port of 61000 gives kSymmetric even if the ips are equal.
  if (mapped_port == local_port) {
    return mapped_ip == local_ip ? NatType::kNone : NatType::kFullCone;
  }
  return NatType::kSymmetric;
}

std::vector<std::string> DefaultStunServers() {
  return {"stun.l.google.com:19302", "stun1.l.google.com:19302", "stun.cloudflare.com:3478",
          "stun.nextcloud.com:3478"};
}

namespace {

stun::TransactionId RandomTransactionId() {
  // random_device reads the kernel's generator: an off-path host must not be
  // able to predict the ID and forge an answer.
  std::random_device rd;
  stun::TransactionId id{};
  for (size_t i = 0; i < id.size(); i += 4) {
    const uint32_t r = rd();
    // Each draw fills four bytes, lowest byte first, so three draws fill the 12-byte ID:
    // 0x11223344 is stored as 44 33 22 11.
    for (size_t j = 0; j < 4 && i + j < id.size(); ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  return id;
}

core::Error Cancelled() { return core::Error{core::Errc::kCancelled, "cancelled"}; }

}  // namespace

core::Result<StunResult> StunClient::Query(std::string_view server, std::stop_token stop) const {
  auto remote = detail::ResolveUdp4(server);
  if (!remote) return core::WrapFail(std::move(remote.error()), "failed to resolve STUN server");

  auto fd = detail::OpenUdp4();
  if (!fd) return core::WrapFail(std::move(fd.error()), "failed to connect to STUN server");
  // Must come before connect, which would otherwise give the unbound socket an ephemeral port.
  if (options_.local_port != 0) {
    if (auto bound = detail::BindReusable(fd->get(), INADDR_ANY, options_.local_port); !bound) {
      return core::WrapFail(std::move(bound.error()), "failed to connect to STUN server");
    }
  }
  // Connecting a UDP socket sends nothing, but it makes the kernel choose the local ip for this
  // route. LocalAddr relies on that: before it, the socket would report the wildcard address and
  // ClassifyNat could not recognise a public ip as our own.
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*remote), sizeof(*remote)) != 0) {
    return core::WrapFail(core::ErrnoError(errno, "connect"), "failed to connect to STUN server");
  }
  auto local = detail::LocalAddr(fd->get());
  if (!local) return core::WrapFail(std::move(local.error()), "failed to connect to STUN server");
  auto waker = detail::StopWaker::Create(stop);
  if (!waker) return core::WrapFail(std::move(waker.error()), "failed to connect to STUN server");

  // Taken after name resolution, so a slow lookup does not use up the timeout. It is fixed once
  // for the whole loop below, so repeated waits cannot extend it.
  const auto deadline = detail::SteadyClock::now() + options_.timeout;
  const stun::TransactionId id = RandomTransactionId();
  const auto request = stun::BuildBindingRequest(id);
  if (::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return core::WrapFail(core::ErrnoError(errno, "send"), "failed to send STUN request");
  }

  // The socket is connected, so the kernel drops datagrams from anyone but
  // the server; one datagram is the answer, good or bad.
  std::array<uint8_t, stun::kMaxResponseSize> buf{};
  ssize_t n = -1;
  for (;;) {
    auto w = detail::WaitReadable(fd->get(), **waker, deadline);
    if (!w) return core::WrapFail(std::move(w.error()), "failed to read STUN response");
    if (*w == detail::Wait::kStopped) return std::unexpected(Cancelled());
    if (*w == detail::Wait::kDeadline) {
      return core::Fail(core::Errc::kIo, "failed to read STUN response: i/o timeout");
    }
    n = ::recv(fd->get(), buf.data(), buf.size(), 0);
    if (n >= 0) break;
    // Poll can report a datagram that the kernel then discards, for instance on a bad checksum;
    // these codes mean nothing was read, so the loop waits again. Other errors, such as a refused
    // port, end the query without waiting for the deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return core::WrapFail(core::ErrnoError(errno, "read"), "failed to read STUN response");
    }
  }

  const auto parsed = stun::ParseBindingResponse(
      std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), id, stun::Family::kIPv4);
  if (!parsed.ok()) return core::Fail(core::Errc::kPeer, parsed.error);

  StunResult r;
  r.public_ip = parsed.address.ip;
  r.public_port = parsed.address.port;
  r.local_ip = detail::AddrIp(*local);
  r.local_port = ntohs(local->sin_port);
  r.nat_type = ClassifyNat(r.public_ip, r.public_port, r.local_ip, r.local_port);
  return r;
}

core::Result<StunResult> StunClient::DiscoverPublicAddress(std::stop_token stop) const {
  for (const std::string& server : options_.servers) {
    auto r = Query(server, stop);
    if (r) return r;
    // Cancellation ends the round, while any other error moves on to the next server. With the
    // four default servers and 3 seconds each, a round without answers waits up to 12 seconds,
    // plus lookups.
    if (r.error().code == core::Errc::kCancelled) return r;
  }
  return core::Fail(core::Errc::kIo, "all STUN servers failed");
}

core::Result<PublicAddress::NatInfo> PublicAddress::Update(std::stop_token stop) {
  // The network round runs before the lock is taken, so GetNATInfo never waits for it. A failure
  // returns before the stored values are touched, which keeps the previous address.
  auto r = client_.DiscoverPublicAddress(stop);
  if (!r) return std::unexpected(std::move(r.error()));
  NatInfo info{r->public_ip + ":" + std::to_string(r->public_port),
               std::string(NatTypeText(r->nat_type))};
  // Address and type change under one lock, so a reader never sees a mix of two rounds. When
  // updates overlap, the last to get here wins.
  std::unique_lock lock(mu_);
  public_addr_ = info.public_addr;
  nat_type_ = r->nat_type;
  return info;
}

void PublicAddress::Discover(std::stop_token stop) {
  auto info = Update(stop);
  if (!info) {
    logging::Log(logging::kError, "NAT", "Failed to discover public address: {}",
                 info.error().message);
    return;
  }
  logging::Log(logging::kInfo, "NAT", "Discovered public address: {} (NAT type: {})",
               info->public_addr, info->nat_type);
}

core::Result<void> PublicAddress::Refresh(std::stop_token stop) {
  auto info = Update(stop);
  if (!info) return std::unexpected(std::move(info.error()));
  logging::Log(logging::kInfo, "NAT", "Refreshed public address: {} (NAT type: {})",
               info->public_addr, info->nat_type);
  return {};
}

PublicAddress::NatInfo PublicAddress::GetNATInfo() const {
  std::shared_lock lock(mu_);
  return NatInfo{public_addr_, std::string(NatTypeText(nat_type_))};
}

}  // namespace network
