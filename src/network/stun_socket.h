// UDP plumbing shared by the STUN client and the hole puncher: IPv4 name
// resolution, address text, and a readiness wait that ends at a deadline or
// as soon as a stop is requested. Internal to network.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace network::detail {

using SteadyClock = std::chrono::steady_clock;

// "host:port" to one IPv4 UDP address. Numeric hosts never touch DNS.
core::Result<sockaddr_in> ResolveUdp4(std::string_view host_port);

std::string AddrIp(const sockaddr_in& a);
std::string AddrText(const sockaddr_in& a);  // "ip:port"
bool SameAddr(const sockaddr_in& a, const sockaddr_in& b);

// A non-blocking IPv4 UDP socket.
core::Result<core::UniqueFd> OpenUdp4();
core::Result<sockaddr_in> LocalAddr(int fd);
// Binds `fd` to ip:port (host byte order) with SO_REUSEADDR, so a port
// another socket of this node just released, or holds the same way, can be
// bound again.
core::Result<void> BindReusable(int fd, uint32_t ip, uint16_t port);

// An eventfd that becomes readable once `stop` is requested, so a poll()
// wait can be cancelled. Not movable: the callback refers to the fd.
class StopWaker {
 public:
  static core::Result<std::unique_ptr<StopWaker>> Create(std::stop_token stop);
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;
  bool stopped() const { return stop_.stop_requested(); }
  int fd() const { return fd_.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };
  StopWaker(std::stop_token stop, core::UniqueFd fd);

  const std::stop_token stop_;
  const core::UniqueFd fd_;
  // Declared last: unregistered before the fd closes.
  std::stop_callback<Wake> callback_;
};

enum class Wait { kReadable, kDeadline, kStopped };

// Waits until `fd` is readable, `deadline` passes or `waker` fires.
core::Result<Wait> WaitReadable(int fd, const StopWaker& waker, SteadyClock::time_point deadline);

}  // namespace network::detail
