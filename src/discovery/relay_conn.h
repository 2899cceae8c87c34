// A byte stream carried through the discovery server: every Write becomes
// one "relay_data" message (standard Base64), every received "relay_data"
// of the session is appended to the read buffer in arrival order. The
// client hands received messages to it directly (it is the session's
// RelaySink), so nothing of the stream waits in a droppable queue.
//
// Thread safety: Read, Write, Close, the deadline setters and the sink
// calls may come from different threads at once. Writes are sent one at a
// time, in call order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "discovery/client.h"

namespace discovery {

// Error texts of a relay stream.
inline constexpr std::string_view kEndOfStream = "EOF";
inline constexpr std::string_view kClosedConnection = "use of closed network connection";
inline constexpr std::string_view kRelayReadTimeout = "relay read timeout";
inline constexpr std::string_view kRelayBufferFull = "relay read buffer full";

// A read whose deadline passed: a timeout, and temporary.
bool IsTimeout(const core::Error& e);
// The remote end closed the session.
bool IsEndOfStream(const core::Error& e);

struct RelayAddr {
  std::string network;  // "relay"
  std::string address;  // "local", the peer's ID, or "listener"
  const std::string& Network() const { return network; }
  const std::string& String() const { return address; }
};

class RelayConn final : public RelaySink {
 public:
  // Received bytes not yet read beyond this end the session with
  // kRelayBufferFull instead of growing without limit.
  static constexpr size_t kDefaultMaxBuffered = 16 * 1024 * 1024;

  // REQUIRES: `client` outlives the connection.
  RelayConn(DiscoveryClient& client, std::string session_id, std::string peer_id,
            size_t max_buffered = kDefaultMaxBuffered);

  // Waits for data, the end of the session or the read deadline.
  core::Result<size_t> Read(std::span<uint8_t> buffer);
  core::Result<size_t> Write(std::span<const uint8_t> data);
  core::Result<size_t> Write(std::string_view data) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The first call tells the server ("relay_close") and returns that
  // call's error; later calls do nothing.
  core::Result<void> Close();

  RelayAddr LocalAddr() const { return {"relay", "local"}; }
  RelayAddr RemoteAddr() const { return {"relay", peer_id_}; }
  // A zero time (core::TimePoint{}) means none. Writes do not wait, so the
  // write deadline is only stored.
  void SetDeadline(core::TimePoint t);
  void SetReadDeadline(core::TimePoint t);
  void SetWriteDeadline(core::TimePoint t);
  const std::string& SessionID() const { return session_id_; }
  const std::string& PeerID() const { return peer_id_; }

  // RelaySink; called by the client's read loop, never block.
  core::Result<void> OnRelayData(std::string_view base64) override;
  void OnRelayClose() override;
  void OnRelayError(std::string_view error) override;

 private:
  // Marks the stream finished with `e` unless it already is; wakes readers.
  // True when this call finished it.
  bool Finish(const core::Error& e);

  // Constant after construction.
  DiscoveryClient& client_;
  const std::string session_id_;
  const std::string peer_id_;
  const size_t max_buffered_;

  std::mutex read_mu_;
  std::condition_variable read_cv_;
  // Guarded by read_mu_: bytes [read_pos_, size) are unread.
  std::vector<uint8_t> read_buf_;
  size_t read_pos_ = 0;
  std::optional<core::Error> read_err_;

  std::mutex write_mu_;  // one Write at a time, so the stream keeps its order

  mutable std::mutex close_mu_;
  // Guarded by close_mu_.
  std::optional<core::Error> close_err_;  // set once closed

  mutable std::mutex deadline_mu_;
  // Guarded by deadline_mu_.
  core::TimePoint read_deadline_{};
  core::TimePoint write_deadline_{};
};

}  // namespace discovery
