// LAN discovery: this node announces itself as the DNS-SD service
// "_tessary._tcp" in "local." over multicast DNS and browses for the same
// service; every other node found becomes a FoundPeer for the connection
// manager.
//
// Why our own small responder and browser rather than a library or the
// system's daemon: each network namespace (and each test node) must answer
// for itself without a daemon shared by the host, and every packet from the
// link is untrusted, so the parser, the memory kept per neighbour and the
// answer rate are ours to bound and to test. Debian's libmdnsd would bring a
// C parser whose limits we cannot set, and Avahi a system daemon. The
// protocol part needed here (one service, IPv4 multicast, RFC 6762/6763) is
// small.
//
// Transport: UDP 224.0.0.251:5353 on every up, multicast-capable interface
// other than loopback. Announced addresses include the interfaces' IPv6
// addresses (AAAA); queries and answers travel over IPv4 multicast only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/queue.h"
#include "core/types.h"
#include "network/mdns_browser.h"

namespace network {

struct MdnsOptions {
  core::PeerId peer_id;     // the instance name
  std::string device_name;  // into the "name=" text record
  uint16_t port = 50051;    // the peer service's TCP port
  // Browse queries go out after 1 s, 2 s, 4 s ... and then at this interval,
  // which stays below half the record lifetime so live peers never expire.
  std::chrono::seconds max_query_interval{50};
  mdns::BrowserLimits limits;
};

// Thread safety: every member may be called from any thread. The socket lives
// in the network namespace of the thread that first calls StartAnnounce or
// StartBrowse, and so do the owned threads, which that call starts.
class MdnsService {
 public:
  explicit MdnsService(MdnsOptions options);
  ~MdnsService();  // Stop()
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Announces the service; logs "mDNS: Announcing service _tessary._tcp as
  // '<PeerID>'" on success. An error (no socket, a PeerID that cannot be a
  // DNS label) is returned as it is.
  core::Result<void> StartAnnounce();

  // Starts browsing; returns at once. Found peers are handed to `out` one at
  // a time, each waiting until the consumer takes it; the browser keeps
  // working meanwhile and drops reports past a small backlog. REQUIRES: `out`
  // outlives *this or Stop(). Failures are logged, not returned.
  void StartBrowse(core::HandOff<FoundPeer>& out);

  // Sends the goodbye when announcing, stops and joins the owned threads.
  // Idempotent.
  void Stop();

  // Datagrams dropped because they did not parse; for diagnostics.
  uint64_t packets_refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  core::Result<void> EnsureRunningLocked();
  void Loop(std::stop_token stop);
  void Deliver(std::stop_token stop, core::HandOff<FoundPeer>* out);

  // Constant after construction.
  const MdnsOptions options_;

  std::mutex mu_;  // start and stop
  // Guarded by mu_.
  bool stopped_ = false;
  bool browse_started_ = false;

  // Set by callers, read by the loop.
  std::atomic<bool> announce_{false};
  std::atomic<bool> browse_{false};
  std::atomic<uint64_t> refused_{0};

  core::BoundedQueue<FoundPeer> found_{64};
  core::UniqueFd sock_;
  core::UniqueFd wake_;  // an eventfd: a stop request or a new command
  // Declared last: joined before the fds close.
  std::jthread deliver_thread_;
  std::jthread loop_thread_;
};

}  // namespace network
