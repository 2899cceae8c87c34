// Relay sessions of this node, from the request to their end. A session
// this node asked for (Request) makes it the initiator once the discovery
// server reports it connected: its gRPC channel dials a loopback bridge into
// the session, with credentials that accept only the peer it asked for, by
// certificate CN and the key stored at pairing, whoever the server names in
// "relay_connected". A session it did not ask for makes it the target: the
// session is pushed into the relay listener and bridged into the peer
// server's loopback relay listener, where the peer's own certificate is
// checked as for any caller.
//
// A requested session that is not connected by its deadline, one whose
// channel fails to authenticate the peer, and an initiator session that
// ends are removed and reported through on_failed, so a reconnect can be
// scheduled.
//
// Thread safety: every public operation may be called from any thread.
// Callbacks run on the hub's own threads with no lock held; they must not
// call Stop.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/types.h"
#include "crypto/crypto.h"
#include "discovery/client.h"
#include "discovery/relay_conn.h"
#include "network/relay_bridge.h"
#include "network/relay_listener.h"

namespace p2p {
class Server;
}

namespace network {

inline constexpr std::string_view kRelayCategory = "RELAY";

// An outgoing connection carried by a relay session, its peer authenticated.
struct RelayedChannel {
  core::PeerId peer;
  std::string session_id;
  std::shared_ptr<grpc::Channel> channel;
  std::string connection_type = "relay";
};

class RelayHub {
 public:
  struct Options {
    discovery::DiscoveryClient* client = nullptr;  // required; outlives the hub
    // Serves target sessions; may be null, and target sessions are then
    // closed. Outlives the hub.
    p2p::Server* server = nullptr;
    // This node's TLS identity, loaded for every initiator session.
    std::string cert_path;
    std::string key_path;
    // From Request to an authenticated channel (initiator).
    std::chrono::milliseconds connect_timeout{30000};
    // Sessions open at once, both roles; further ones are refused.
    size_t max_sessions = 32;
    // Given-up requests remembered, so their late answers are refused.
    size_t max_expired_remembered = 64;
    std::function<void(RelayedChannel)> on_connected;
    std::function<void(const core::PeerId& peer, const core::Error& why)> on_failed;
  };

  explicit RelayHub(Options options);
  ~RelayHub();  // Stop()
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // Asks the discovery server for a relay session to `peer`, whose
  // certificate must carry `peer_key`. Returns the session ID.
  core::Result<std::string> Request(const core::PeerId& peer, const crypto::PublicKey& peer_key);
  // The discovery server paired a session; see the header comment. May wait
  // while the relay listener's queue is full.
  void HandleRelayConnected(const discovery::RelayConnectedPayload& ev);
  // The server refused or ended a session before it was connected.
  void HandleRelayError(const discovery::RelayErrorPayload& ev);

  ChannelListener& Listener() { return listener_; }
  size_t PendingRequests() const;
  size_t OpenSessions() const;

  // Ends every session and joins every thread. Idempotent.
  void Stop();

 private:
  struct Pending {
    core::PeerId peer;
    crypto::PublicKey key{};
    core::TimePoint deadline;
  };
  struct Session {
    std::string id;
    core::PeerId peer;
    bool initiator = false;
    crypto::PublicKey key{};
    core::TimePoint deadline;  // initiator: until the channel is ready
    std::shared_ptr<discovery::RelayConn> conn;
    std::unique_ptr<RelayBridge> bridge;
    int server_port = 0;   // target: the bridge's port as the server sees it
    bool connected = false;  // initiator: the channel authenticated the peer
    bool starting = false;   // its bridge is being set up outside the lock
    std::optional<core::Error> failed;  // set once it is over
    std::atomic<bool> over{false};      // read by the watcher without the lock
    std::thread watcher;     // initiator: waits for the channel
  };

  void StartInitiator(Session& s);
  void WatchChannel(Session* s, std::shared_ptr<grpc::Channel> channel);
  void ServeTargets();
  void StartTarget(const std::shared_ptr<discovery::RelayConn>& conn);
  // Marks a session over; the housekeeper removes it.
  void Fail(const std::string& session_id, const core::Error& why);
  void Housekeep();
  // Remembers a given-up request. REQUIRES: mu_ held.
  void Forget(const std::string& session_id);
  void Dispose(std::unique_ptr<Session> s);

  const Options options_;
  ChannelListener listener_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  // Requests given up recently: their late "relay_connected" must not make
  // this node the target of a session it asked for.
  std::deque<std::string> expired_;
  bool stopped_ = false;

  std::thread targets_;
  std::thread housekeeper_;
};

}  // namespace network
