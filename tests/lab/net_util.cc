/*
 * Makes TCP connections with a bounded wait and sorts each attempt into connected, refused or no
 * answer, so a test can tell a router that silently drops packets from a host that replies with a
 * reset. TcpExchange builds on DialTcp: it takes over the connected, still non-blocking socket,
 * writes the request, then collects the reply until the peer closes or time runs out.
 */
#include "lab/net_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lab {

const char* DialText(Dial d) {
  switch (d) {
    case Dial::kConnected:
      return "connected";
    case Dial::kRefused:
      return "refused";
    case Dial::kNoAnswer:
      return "no answer";
  }
  return "?";
}

Dial DialTcp(const std::string& ip, uint16_t port, std::chrono::milliseconds limit,
             core::UniqueFd* connected) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Dial::kRefused;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return Dial::kRefused;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == ECONNREFUSED) return Dial::kRefused;
    if (errno != EINPROGRESS) return Dial::kRefused;
    pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    // A dropped SYN raises no event, so poll returns 0 once the limit has passed.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Dial::kNoAnswer;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended; SO_ERROR tells how. A reset gives ECONNREFUSED,
    // while an unreachable host, for instance, counts as no answer.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return err == ECONNREFUSED ? Dial::kRefused : Dial::kNoAnswer;
    }
  }
  if (connected != nullptr) *connected = std::move(fd);
  return Dial::kConnected;
}

std::string TcpExchange(const std::string& ip, uint16_t port, const std::string& request,
                        std::chrono::milliseconds limit) {
  core::UniqueFd fd;
  if (DialTcp(ip, port, limit, &fd) != Dial::kConnected) return "";
  // The clock starts after the dial, which had the same limit to itself, so a call with 10s can
  // take about 20s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // EAGAIN means the send buffer is full; waiting in 100 ms slices lets the deadline be checked
    // between tries.
    if (n < 0 && errno != EAGAIN) return "";
    pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, 100) < 0) return "";
    if (std::chrono::steady_clock::now() > deadline) return "";
  }
  std::string got;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The floor of 1 matters because a negative timeout would make poll wait forever.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) break;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace lab
