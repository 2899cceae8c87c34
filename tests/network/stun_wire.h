// Test helpers: STUN answers built byte by byte, and a loopback UDP
// responder whose answer each test scripts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "network/stun_message.h"

namespace network::testing {

using Bytes = std::vector<uint8_t>;

struct Attr {
  uint16_t type;
  Bytes value;
};

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A message with the given header fields; the length field is the real
// attribute length unless `length` overrides it.
inline Bytes Message(uint16_t type, uint32_t cookie, const stun::TransactionId& id,
                     const std::vector<Attr>& attrs, std::optional<uint16_t> length = {}) {
  Bytes body;
  for (const Attr& a : attrs) {
    Put16(body, a.type);
    Put16(body, static_cast<uint16_t>(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  Bytes m;
  Put16(m, type);
  Put16(m, length.value_or(static_cast<uint16_t>(body.size())));
  for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(cookie >> s));
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// An address attribute value; `xored` applies the XOR-MAPPED-ADDRESS mask.
inline Bytes AddressValue(bool xored, uint8_t family, uint16_t port, const Bytes& ip,
                          const stun::TransactionId& id) {
  std::array<uint8_t, 16> mask = {0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  Bytes v = {0, family};
  Put16(v, xored ? static_cast<uint16_t>(port ^ 0x2112) : port);
  for (size_t i = 0; i < ip.size(); ++i) {
    v.push_back(static_cast<uint8_t>(ip[i] ^ (xored ? mask[i % 16] : 0)));
  }
  return v;
}

inline stun::TransactionId IdFromRequest(const Bytes& req) {
  stun::TransactionId id{};
  if (req.size() >= 20) std::copy(req.begin() + 8, req.begin() + 20, id.begin());
  return id;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
class UdpPeer {
 public:
  UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = Loopback(0);
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("bind udp");
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_.get(); }

  void SendTo(const std::string& payload, uint16_t port) const {
    const sockaddr_in to = Loopback(port);
    ::sendto(fd_.get(), payload.data(), payload.size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  // One datagram within `wait_ms`, with its sender's port.
  std::optional<std::pair<Bytes, uint16_t>> Receive(int wait_ms) const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    Bytes buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(buf, ntohs(from.sin_port));
  }

  // Every datagram already queued, as text.
  std::vector<std::string> Drain() const {
    std::vector<std::string> out;
    while (auto d = Receive(0)) out.emplace_back(d->first.begin(), d->first.end());
    return out;
  }

 private:
  core::UniqueFd fd_;
  uint16_t port_ = 0;
};

// Answers each request on its own thread with whatever `reply` returns for
// (request, sender's port); nullopt stays silent.
class Responder {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes& request, uint16_t from_port)>;
  explicit Responder(Reply reply)
      : reply_(std::move(reply)), thread_([this](std::stop_token stop) { Loop(stop); }) {}

  std::string addr() const { return peer_.addr(); }
  int requests() const { return requests_.load(); }
  std::vector<stun::TransactionId> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  void Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto d = peer_.Receive(20);
      if (!d) continue;
      {
        std::lock_guard lock(mu_);
        ids_.push_back(IdFromRequest(d->first));
      }
      ++requests_;
      if (auto out = reply_(d->first, d->second)) {
        peer_.SendTo(std::string(out->begin(), out->end()), d->second);
      }
    }
  }

  UdpPeer peer_;
  Reply reply_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<stun::TransactionId> ids_;
  std::jthread thread_;  // declared last: joined before the socket closes
};

// The honest answer: the sender's loopback address, XORed.
inline std::optional<Bytes> HonestAnswer(const Bytes& req, uint16_t from_port) {
  const auto id = IdFromRequest(req);
  return Message(stun::kBindingSuccess, stun::kMagicCookie, id,
                 {{stun::kAttrXorMappedAddress,
                   AddressValue(true, 1, from_port, {127, 0, 0, 1}, id)}});
}

}  // namespace network::testing
