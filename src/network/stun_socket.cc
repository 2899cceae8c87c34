/*
 * Wraps the IPv4 UDP calls a STUN exchange needs, turning system failures into Result errors, and
 * adds a wait that a stop request can interrupt. StopWaker ties a stop token to an eventfd, and
 * WaitReadable polls that descriptor beside the socket, so a stop from another thread ends the
 * wait at once.
 */
#include "network/stun_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace network::detail {

core::Result<sockaddr_in> ResolveUdp4(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Fail(core::Errc::kInvalidArgument,
                      "address " + std::string(host_port) + ": missing port in address");
  }
  const std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  if (host.empty() || port.empty()) {
    return core::Fail(core::Errc::kInvalidArgument,
                      "address " + std::string(host_port) + ": empty host or port");
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return core::Fail(core::Errc::kNotFound,
                      "lookup " + std::string(host_port) + ": " + ::gai_strerror(rc));
  }
  sockaddr_in out{};
  // Only the first lookup result is used; the AF_INET hint makes it a sockaddr_in. It is copied
  // out because the list is freed next.
  std::memcpy(&out, res->ai_addr, std::min<size_t>(sizeof(out), res->ai_addrlen));
  ::freeaddrinfo(res);
  return out;
}

std::string AddrIp(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return text;
}

std::string AddrText(const sockaddr_in& a) {
  return AddrIp(a) + ":" + std::to_string(ntohs(a.sin_port));
}

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

core::Result<core::UniqueFd> OpenUdp4() {
  // Non-blocking, so a read after a false readiness report returns EAGAIN instead of hanging past
  // the deadline or a stop request.
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "socket"));
  return fd;
}

// `ip` and `port` are in host byte order and converted here, unlike the fields of a sockaddr_in.
// The option is set before bind, because bind is where the kernel checks for a conflict.
core::Result<void> BindReusable(int fd, uint32_t ip, uint16_t port) {
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return std::unexpected(core::ErrnoError(errno, "setsockopt"));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    return std::unexpected(core::ErrnoError(errno, "bind"));
  }
  return {};
}

core::Result<sockaddr_in> LocalAddr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(core::ErrnoError(errno, "getsockname"));
  }
  return a;
}

// WaitReadable never reads the eventfd back, so one write keeps it readable for every later wait
// on the same waker.
void StopWaker::Wake::operator()() const noexcept {
  const uint64_t one = 1;
  // A full counter still leaves the fd readable, which is all that matters.
  (void)!::write(fd, &one, sizeof(one));
}

StopWaker::StopWaker(std::stop_token stop, core::UniqueFd fd)
    : stop_(stop), fd_(std::move(fd)), callback_(stop_, Wake{fd_.get()}) {}

core::Result<std::unique_ptr<StopWaker>> StopWaker::Create(std::stop_token stop) {
  core::UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "eventfd"));
  return std::unique_ptr<StopWaker>(new StopWaker(std::move(stop), std::move(fd)));
}

core::Result<Wait> WaitReadable(int fd, const StopWaker& waker,
                                SteadyClock::time_point deadline) {
  for (;;) {
    if (waker.stopped()) return Wait::kStopped;
    const auto now = SteadyClock::now();
    if (now >= deadline) return Wait::kDeadline;
    // Rounded up so a wait never returns a hair early and spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    // The cap keeps the cast to int in range and does not shorten the wait: with 90 seconds left,
    // poll times out after 60, no revents are set, and the loop polls again for the remaining 30.
    const int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::ErrnoError(errno, "poll"));
    }
    // Tested before the socket, so a stop wins when a datagram is ready at the same moment.
    if (fds[1].revents != 0) return Wait::kStopped;
    // Errors (e.g. an ICMP refusal on a connected socket) surface from the
    // read that follows.
    if (fds[0].revents != 0) return Wait::kReadable;
  }
}

}  // namespace network::detail
