/*
 * Pumps bytes between a RelayConn and one loopback TCP socket with a thread for each direction.
 * StartTarget dials the socket before either thread starts; StartInitiator only listens, and the
 * outbound thread accepts the connection while the inbound one waits on ready_ for it. Whichever
 * side fails first goes through Finish, which shuts the socket down and closes the RelayConn so
 * that the other thread's blocking call returns. Finish does not join but Stop does, so Stop must
 * not run on a pump thread, and that includes the done callback.
 */
#include "network/relay_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace network {

namespace {

constexpr std::string_view kCategory = "RELAY";

// `port` must be within 0 to 65535, as the cast keeps only the low 16 bits. Port 0 lets bind
// choose a free one, which LocalPort then reads back.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

core::Result<int> LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(core::ErrnoError(errno, "getsockname"));
  }
  return ntohs(a.sin_port);
}

void NoDelay(int fd) {
  int one = 1;
  // Only latency is at stake; a socket that refuses still carries the bytes.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes all of `data` to a stream socket; false once the socket fails.
bool SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data: if 40000 of 65536 bytes go out, the next round sends
    // the remaining 25536. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
    // SIGPIPE, which by default ends the process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

RelayBridge::RelayBridge(std::shared_ptr<discovery::RelayConn> conn, DoneFunc done)
    : conn_(std::move(conn)), done_(std::move(done)) {}

RelayBridge::~RelayBridge() { Stop(); }

// A returned error means that no thread was started and `connected` was not called; the RelayConn
// is left for Stop to close.
core::Result<void> RelayBridge::StartTarget(int port,
                                            const std::function<void(int)>& connected) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "socket"));
  const sockaddr_in to = Loopback(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(core::ErrnoError(errno, "connect to the relay listener"));
  NoDelay(fd.get());
  auto local = LocalPort(fd.get());
  if (!local) return std::unexpected(local.error());
  if (connected) connected(*local);
  {
    std::lock_guard lock(mu_);
    sock_ = std::move(fd);
  }
  out_ = std::thread([this] { PumpOut(); });
  in_ = std::thread([this] { PumpIn(); });
  return {};
}

core::Result<int> RelayBridge::StartInitiator(core::TimePoint accept_deadline) {
  listen_fd_ = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_.valid()) return std::unexpected(core::ErrnoError(errno, "socket"));
  const sockaddr_in at = Loopback(0);
  if (::bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return std::unexpected(core::ErrnoError(errno, "bind 127.0.0.1:0"));
  }
  if (::listen(listen_fd_.get(), 1) != 0) return std::unexpected(core::ErrnoError(errno, "listen"));
  wake_fd_ = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) return std::unexpected(core::ErrnoError(errno, "eventfd"));
  auto port = LocalPort(listen_fd_.get());
  if (!port) return std::unexpected(port.error());
  out_ = std::thread([this, accept_deadline] { AcceptThenPumpOut(accept_deadline); });
  in_ = std::thread([this] { PumpIn(); });
  return *port;
}

void RelayBridge::AcceptThenPumpOut(core::TimePoint deadline) {
  core::UniqueFd accepted;
  while (!accepted.valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - core::Clock::now());
    if (left.count() <= 0) {
      Finish(core::Error{core::Errc::kIo, "no connection to the relay bridge in time"});
      return;
    }
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    // Capped at 60 s so that the count fits poll's int; a wait of 150 s takes rounds of 60, 60 and
    // 30 s.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) {
      Finish(core::ErrnoError(errno, "poll"));
      return;
    }
    // Checked before the listener so that an ending bridge takes no connection. The eventfd is not
    // read, so a write made before poll began still ends the wait.
    if (fds[1].revents != 0) return;  // Stop
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    core::UniqueFd fd(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&from), &len,
                                SOCK_CLOEXEC));
    if (!fd.valid()) continue;  // the caller gave up before we took it
    // Bound to 127.0.0.1, yet any 127/8 source can reach it; only our own
    // channel, which dials 127.0.0.1, is meant to.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      logging::Warn(kCategory, "Refused a relay bridge connection from {}",
                    ::inet_ntoa(from.sin_addr));
      continue;
    }
    accepted = std::move(fd);
  }
  // Exactly one connection: a later dial (or a reconnecting channel) is
  // refused instead of getting a second stream into the same session.
  listen_fd_ = core::UniqueFd();
  NoDelay(accepted.get());
  {
    std::lock_guard lock(mu_);
    if (finished_) return;  // Stop came first; `accepted` closes here
    sock_ = std::move(accepted);
  }
  ready_.notify_all();
  PumpOut();
}

void RelayBridge::PumpOut() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = sock_.get();
  }
  std::vector<uint8_t> buf(kChunkBytes);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returns 0 when the local end has closed its sending side. That ends the whole bridge,
    // not just this direction, since no half-closed state is kept.
    if (n == 0) {
      Finish(core::Error{core::Errc::kIo, "the local end closed the bridge"});
      return;
    }
    if (n < 0) {
      Finish(core::ErrnoError(errno, "read from the relay bridge"));
      return;
    }
    auto w = conn_->Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!w) {
      Finish(core::Wrap(w.error(), "relay write"));
      return;
    }
  }
}

void RelayBridge::PumpIn() {
  int fd;
  {
    std::unique_lock lock(mu_);
    // For a target the socket is already set and this returns at once. For an initiator nothing is
    // read from the relay until the accept; finished_ covers a bridge that ends without ever
    // getting a socket.
    ready_.wait(lock, [&] { return finished_ || sock_.valid(); });
    if (finished_) return;
    fd = sock_.get();
  }
  std::vector<uint8_t> buf(kChunkBytes);
  for (;;) {
    auto r = conn_->Read(buf);
    if (!r) {
      Finish(core::Wrap(r.error(), "relay read"));
      return;
    }
    if (!SendAll(fd, buf.data(), *r)) {
      Finish(core::ErrnoError(errno, "write to the relay bridge"));
      return;
    }
  }
}

// Only the first caller gets past finished_, so its reason is the one that counts and done_ runs
// at most once. mu_ is released before Close and done_, so a callback may take locks of its own
// without nesting them inside mu_.
void RelayBridge::Finish(const core::Error& why) {
  bool report;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    report = !stopping_;
    // Wakes the other direction from a blocked read or write on the socket.
    if (sock_.valid()) ::shutdown(sock_.get(), SHUT_RDWR);
  }
  ready_.notify_all();
  if (wake_fd_.valid()) {
    const uint64_t one = 1;
    // A full counter already wakes the poll; nothing else can fail here.
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
  // Wakes a blocked relay read and tells the server the session is over.
  if (auto r = conn_->Close(); !r) {
    logging::Debug(kCategory, "Closing relay session {}: {}", conn_->SessionID(),
                   r.error().message);
  }
  if (report && done_) done_(why);
}

void RelayBridge::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before Finish, so that the cancellation it passes is not handed to done_.
    stopping_ = true;
  }
  Finish(core::Error{core::Errc::kCancelled, "relay bridge stopped"});
  // The joins run even when Finish returned at once because the bridge had already ended; they
  // also wait for a done_ call still running on a pump thread.
  if (out_.joinable()) out_.join();
  if (in_.joinable()) in_.join();
}

}  // namespace network
