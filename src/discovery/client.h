// The discovery client: one WebSocket to the discovery server over which the
// node proves its identity, registers its addresses, sends heartbeats and
// receives presence, pairing, unpairing, reverse-connection and relay
// notices. Every notice goes to one of nine bounded event queues (TryPush,
// dropped with a WARN line when full), except the data of relay sessions
// with a registered sink, which goes straight to that sink so no byte of a
// relayed stream is ever lost to a full queue.
//
// Threads: one io thread (every socket operation and the dispatch of
// received messages), one maintenance thread started by Run (heartbeats and
// reconnection with back-off). Both are owned and joined by Close and the
// destructor.
//
// Thread safety: every member may be called from any thread except the
// client's own callbacks (a RelaySink must not call the blocking senders
// from OnRelayData/OnRelayClose/OnRelayError).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/queue.h"
#include "crypto/crypto.h"
#include "discovery/messages.h"
#include "discovery/url.h"

namespace discovery {

namespace detail {
class Session;
class DialCanceller;
struct ReadEnd;
class IoRunner;
}  // namespace detail

// Receives the traffic of one relay session straight from the read loop.
// Called on the client's io thread (replayed data: on the thread attaching
// the sink) with the client's relay lock held: implementations must not
// block, send through the client, or attach or detach sessions.
class RelaySink {
 public:
  virtual ~RelaySink() = default;
  // One "relay_data" message's Base64 text. An error refuses the message.
  virtual core::Result<void> OnRelayData(std::string_view base64) = 0;
  virtual void OnRelayClose() = 0;
  virtual void OnRelayError(std::string_view error) = 0;
};

// What the connection manager needs of a discovery client.
class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;
  virtual core::Result<void> CloseRelay(std::string_view session_id) = 0;
  virtual RegisterPayload GetSelfInfo() const = 0;
  virtual bool IsConnected() const = 0;
  virtual core::Result<void> RequestConnection(std::string_view target_peer_id,
                                               std::string_view request_id) = 0;
  virtual core::Result<void> RequestRelay(std::string_view target_peer_id,
                                          std::string_view session_id) = 0;
  virtual core::Result<void> SendRelayData(std::string_view session_id, std::string_view data) = 0;
  virtual core::Result<RelayConnectedPayload> WaitForRelayConnected(
      std::string_view session_id, std::chrono::milliseconds timeout) = 0;
  // Routes a relay session's traffic to `sink` (see Client).
  virtual void AttachRelaySession(const std::string& session_id,
                                  std::shared_ptr<RelaySink> sink) = 0;
  virtual void DetachRelaySession(const std::string& session_id) = 0;
};

struct ClientOptions {
  std::string server_url;
  std::vector<std::string> fallback_urls;  // tried in order after server_url
  RegisterPayload self_info;               // id, name, addresses
  std::optional<crypto::Keypair> keypair;  // without one the client never authenticates
  // A PEM file of trusted CAs for wss; empty means the system trust store.
  std::string ca_file;
  // Empty: read from the environment at every dial.
  std::optional<ProxySettings> proxy;
  std::chrono::milliseconds heartbeat_interval{10000};
  // The length of the nominal "1s" of the reconnection delays.
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds handshake_timeout{45000};
  std::chrono::milliseconds close_wait{1000};
  // How long a sender waits for its message to be written.
  std::chrono::milliseconds write_timeout{30000};
  size_t relay_queue_capacity = 100;
  size_t event_queue_capacity = 10;
  // Kept per announced session until its sink is attached, and how many
  // sessions may wait that way at once (the oldest is dropped).
  size_t max_pending_relay_bytes = 4 * 1024 * 1024;
  size_t max_pending_relay_sessions = 16;
};

class Client final : public DiscoveryClient {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One connection attempt over every URL (attempt number 1). Error text
  // "all discovery servers failed: <last error>".
  core::Result<void> Connect();
  // Starts the maintenance thread. After a failed Connect (or none) it
  // keeps trying in the background with the usual back-off. Call once.
  void Run();
  // Connect, then Run whether or not that connection succeeded.
  core::Result<void> Start();
  // Ends the client: close 1000 to the server, all threads joined. Any
  // thread (not the client's own), any number of times.
  void Close();

  bool IsConnected() const override;
  RegisterPayload GetSelfInfo() const override;
  void UpdateAddresses(std::vector<std::string> addresses);
  void SetPublicAddress(std::string address);

  core::Result<void> RequestRelay(std::string_view target_peer_id,
                                  std::string_view session_id) override;
  core::Result<void> AcceptRelay(std::string_view session_id);
  core::Result<void> RejectRelay(std::string_view session_id);
  core::Result<void> SendRelayData(std::string_view session_id, std::string_view data) override;
  core::Result<void> CloseRelay(std::string_view session_id) override;
  core::Result<void> RequestConnection(std::string_view target_peer_id,
                                       std::string_view request_id) override;
  core::Result<void> RespondToConnectionRequest(std::string_view request_id,
                                                std::string_view requester_id, bool accepted,
                                                std::string_view error);
  core::Result<void> NotifyUnpair(std::string_view target_peer_id);

  core::Result<RelayConnectedPayload> WaitForRelayConnected(
      std::string_view session_id, std::chrono::milliseconds timeout) override;

  // Relay sessions whose traffic bypasses the queues. Attaching again
  // replaces the sink; the client holds it until detached or until the
  // server ends the session. Data that came for an announced session before
  // its sink was attached is delivered first; if more came than could be
  // kept, the sink gets OnRelayError instead and is not attached.
  void AttachRelaySession(const std::string& session_id,
                          std::shared_ptr<RelaySink> sink) override;
  void DetachRelaySession(const std::string& session_id) override;

  // Records that this node registered a PIN that lapses at `expires_at_unix`:
  // one "pairing_complete" is accepted for it until then. Events without such
  // a PIN are refused, so a server cannot pair us with a device we never
  // offered to pair with.
  // At most kMaxOpenPins are open at once (the oldest gives way), each for
  // at most kMaxPinWindowSeconds.
  static constexpr size_t kMaxOpenPins = 8;
  static constexpr int64_t kMaxPinWindowSeconds = 3600;
  void ExpectPairing(int64_t expires_at_unix);

  // Waits until the client is authenticated, the time is up or the client
  // closes. True when authenticated.
  bool WaitAuthenticated(std::chrono::milliseconds timeout);

  // The URL of the current (or last) connection.
  std::string ActiveUrl() const;

  core::BoundedQueue<PeerUpdatePayload>& PeerEvents() { return peer_events_; }
  core::BoundedQueue<PairingEvent>& PairingEvents() { return pairing_events_; }
  core::BoundedQueue<RelayDataPayload>& RelayEvents() { return relay_events_; }
  core::BoundedQueue<RelayConnectedPayload>& RelayConnectedEvents() { return relay_connected_; }
  core::BoundedQueue<RelayClosePayload>& RelayClosedEvents() { return relay_closed_; }
  core::BoundedQueue<RelayErrorPayload>& RelayErrorEvents() { return relay_errors_; }
  core::BoundedQueue<ConnectionRequestPayload>& ConnectionRequestEvents() {
    return connection_requests_;
  }
  core::BoundedQueue<ConnectionResponsePayload>& ConnectionResponseEvents() {
    return connection_responses_;
  }
  core::BoundedQueue<UnpairEventPayload>& UnpairEvents() { return unpair_events_; }

 private:
  core::Result<void> ConnectAttempt(int attempt);
  core::Result<std::shared_ptr<detail::Session>> DialOne(const std::string& url_text);
  void StartReading(const std::shared_ptr<detail::Session>& session);
  void Maintain(std::stop_token stop);
  void Reconnect(std::stop_token stop);
  void SendHeartbeat();

  // Writes one message and waits for the write's result.
  core::Result<void> Write(const std::shared_ptr<detail::Session>& session, std::string text);
  // Precondition checks of the senders, then Write.
  core::Result<void> SendConnected(std::string text);
  core::Result<void> SendAuthenticated(std::string text);

  // On the io thread.
  void OnMessage(const std::shared_ptr<detail::Session>& session, std::string text);
  void OnReadEnd(const std::shared_ptr<detail::Session>& session, const detail::ReadEnd& end);
  void OnChallenge(const std::shared_ptr<detail::Session>& session, const nlohmann::json& payload);
  void OnAuthSuccess(const std::shared_ptr<detail::Session>& session,
                     const nlohmann::json& payload);
  void SendRegister(const std::shared_ptr<detail::Session>& session);
  void StartUdpHeartbeat(const std::string& active_url, const std::string& token);
  void OnPairingComplete(PairingEvent ev);
  void RouteRelayData(RelayDataPayload ev);
  void AnnounceRelaySession(const std::string& session_id);

  template <class T>
  void Queue(core::BoundedQueue<T>& q, T value, std::string_view name);

  // Constant after construction.
  const ClientOptions options_;
  std::unique_ptr<detail::IoRunner> io_;

  core::BoundedQueue<PeerUpdatePayload> peer_events_;
  core::BoundedQueue<PairingEvent> pairing_events_;
  core::BoundedQueue<RelayDataPayload> relay_events_;
  core::BoundedQueue<RelayConnectedPayload> relay_connected_;
  core::BoundedQueue<RelayClosePayload> relay_closed_;
  core::BoundedQueue<RelayErrorPayload> relay_errors_;
  core::BoundedQueue<ConnectionRequestPayload> connection_requests_;
  core::BoundedQueue<ConnectionResponsePayload> connection_responses_;
  core::BoundedQueue<UnpairEventPayload> unpair_events_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<detail::Session> conn_;
  std::shared_ptr<detail::DialCanceller> dialing_;  // the dial in progress, if any
  std::string active_url_;
  std::string udp_token_;
  RegisterPayload self_info_;
  bool running_ = false;
  bool closed_ = false;
  bool authenticated_ = false;
  bool lost_ = false;  // the read loop of conn_ ended; the maintenance thread reconnects
  std::vector<int64_t> expected_pairings_;  // expiry times of PINs we registered
  std::condition_variable_any wake_;        // lost_, closed_, authenticated_

  // Data of a session announced by "relay_connected" that arrives before
  // its sink is attached (the consumer of the connected event attaches it
  // a moment later). Replayed in order by AttachRelaySession.
  struct PendingRelay {
    std::vector<std::string> chunks;
    size_t bytes = 0;
    uint64_t seq = 0;         // age, for evicting the oldest
    bool overflowed = false;  // data was lost: the session cannot be used
  };

  // Relay sinks by session. relay_mu_ is held while a sink is fed, so data
  // replayed at attach time and data arriving meanwhile keep their order;
  // sinks therefore must not attach or detach from their callbacks.
  std::mutex relay_mu_;
  std::map<std::string, std::shared_ptr<RelaySink>, std::less<>> relay_sinks_;
  std::map<std::string, PendingRelay, std::less<>> relay_pending_;
  uint64_t relay_pending_seq_ = 0;

  // Wakes WaitForRelayConnected when the read loop queues a relay
  // connected or error event; relay_gen_ counts those events.
  std::mutex relay_wait_mu_;
  std::condition_variable relay_wait_cv_;
  uint64_t relay_gen_ = 0;

  std::mutex close_mu_;       // one Close at a time
  std::jthread maintenance_;  // started by Run; joined by Close
};

}  // namespace discovery
