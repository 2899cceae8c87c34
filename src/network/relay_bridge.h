// Carries a relay session's bytes to and from a loopback TCP socket, since
// gRPC can neither dial nor serve a stream of our own making: the relayed
// TLS connection goes byte for byte between the socket and the RelayConn,
// so TLS stays end to end and the discovery server sees only ciphertext.
//
// Target: the bridge dials the peer server's loopback relay listener.
// Initiator: the bridge listens on 127.0.0.1:0 for exactly one connection,
// our own gRPC channel's, and refuses every later one.
//
// Each bridge owns two threads, joined by Stop or the destructor. Once
// either direction ends, both do: the socket is shut down, the RelayConn
// closed, and `done` is called once with why (never after Stop).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/time.h"
#include "discovery/relay_conn.h"

namespace network {

class RelayBridge {
 public:
  using DoneFunc = std::function<void(const core::Error& why)>;
  // Bytes moved per read either way; the RelayConn bounds what it buffers.
  static constexpr size_t kChunkBytes = 64 * 1024;

  RelayBridge(std::shared_ptr<discovery::RelayConn> conn, DoneFunc done);
  ~RelayBridge();
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;

  // Connects to 127.0.0.1:`port` and starts pumping. Before the first byte
  // moves, `connected` learns the connection's local port, by which the
  // server can tell this peer's calls.
  core::Result<void> StartTarget(int port, const std::function<void(int local_port)>& connected);
  // Listens on 127.0.0.1:0 and returns the port. The first connection made
  // before `accept_deadline` is pumped; none by then ends the bridge.
  core::Result<int> StartInitiator(core::TimePoint accept_deadline);
  // Ends both directions and joins the threads; `done` is not called after
  // this begins. Idempotent.
  void Stop();

 private:
  void AcceptThenPumpOut(core::TimePoint deadline);
  void PumpOut();  // socket -> relay
  void PumpIn();   // relay -> socket, once the socket is there
  void Finish(const core::Error& why);

  const std::shared_ptr<discovery::RelayConn> conn_;
  const DoneFunc done_;
  core::UniqueFd listen_fd_;
  core::UniqueFd wake_fd_;  // eventfd: ends a waiting accept

  std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_. The socket is set once and closed only by the
  // destructor, after both threads are joined; shutdown() is what ends a
  // blocked read or write on it.
  core::UniqueFd sock_;
  bool finished_ = false;
  bool stopping_ = false;

  std::thread out_;
  std::thread in_;
};

}  // namespace network
