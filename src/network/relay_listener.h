// A stream listener fed by code rather than by a socket: relay connections
// whose far end dialled us are pushed in by the relay hub and accepted by
// whoever serves them (the bridge into the peer server).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "discovery/relay_conn.h"

namespace network {

inline constexpr std::string_view kListenerClosed = "listener closed";

class ChannelListener {
 public:
  using Conn = std::shared_ptr<discovery::RelayConn>;
  static constexpr size_t kDefaultCapacity = 10;

  explicit ChannelListener(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ~ChannelListener() { Close(); }
  ChannelListener(const ChannelListener&) = delete;
  ChannelListener& operator=(const ChannelListener&) = delete;

  // Queues `conn` for Accept, waiting while the queue is full. Error
  // kListenerClosed once the listener is closed (also when it closes while
  // this call waits); the connection is then the caller's to close.
  core::Result<void> Push(Conn conn);
  // The next pushed connection, waiting for one. Error kListenerClosed once
  // the listener is closed.
  core::Result<Conn> Accept();
  // Wakes every waiter. Connections still queued will never be served:
  // they are closed so their sessions end at the far side too. Only the
  // first call has an effect.
  void Close();
  discovery::RelayAddr Addr() const { return {"relay", "listener"}; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::deque<Conn> queue_;
  bool closed_ = false;
};

}  // namespace network
