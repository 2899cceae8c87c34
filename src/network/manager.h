// The connection manager: one outgoing connection to every paired peer that
// can be reached, found by racing all of its known addresses and, when none
// answers, through the fallbacks (hole punch, reverse connection, relay) that
// the node plugs in. It also tracks peers connected to this node, checks the
// health of its own connections, reconnects with back-off and forgets
// addresses no presence update reports any more.
//
// Thread safety: every public member may be called from any thread. Hooks are
// called without any of the manager's locks held and must not block for long
// (start the work on a thread of their own).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/tasks.h"
#include "core/types.h"
#include "crypto/crypto.h"
#include "p2p/tessary.grpc.pb.h"
#include "state/state.h"

namespace network {

inline constexpr std::string_view kCategory = "NET_MGR";
inline constexpr int kPeerPort = 50051;
// What one peer's presence updates may make this node dial; the rest of a
// longer list is dropped.
inline constexpr size_t kMaxAddressesPerPeer = 16;

struct SharedFolderEntry {
  std::string folder_id;
  std::string label;
  std::string mode;  // a share's permission, or "linked"
};

// What is known about a peer. `addresses` are bare hosts (no port).
struct Peer {
  core::PeerId id;
  std::string name;
  std::vector<std::string> addresses;
  std::string public_addr;  // "ip:port", may be empty
  std::string status;
  // Filled in by GetPeers only.
  bool is_paired = false;
  std::string connection_type;
  std::vector<SharedFolderEntry> shared_folders;
};

// One established outgoing connection. Dropping the last reference closes it.
struct PeerConnection {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<p2p::Tessary::Stub> stub;
  Peer info;
  std::string connection_type;  // "direct", "holepunch", "relay"
  std::string address;          // as dialled
  std::chrono::steady_clock::time_point connected_at;
  std::chrono::steady_clock::time_point last_ping;  // guarded by the manager's lock
};

// The ways to reach a peer that no direct address answered, tried in this
// order; any may be left empty, which skips it.
struct Fallbacks {
  // Punches a UDP hole to the peer's public address. The remote "ip:port"
  // on success, nothing when the punch did not meet.
  std::function<core::Result<std::optional<std::string>>(
      const Peer& peer, std::chrono::milliseconds deadline, std::stop_token stop)>
      hole_punch;
  // Whether the discovery server can be asked for a reverse connection or a
  // relay now.
  std::function<bool()> discovery_connected;
  std::function<core::Result<void>(const core::PeerId& peer, const std::string& request_id)>
      request_connection;
  // Asks for a relay session and returns its ID (the relay names its own
  // sessions); the connection is completed later through CompleteConnection
  // once the session is up (see TakePendingRelay).
  std::function<core::Result<std::string>(const Peer& peer)> request_relay;
};

// Times of the manager; tests shorten them.
struct Timing {
  std::chrono::milliseconds race_limit{5000};
  // A peer that keeps its connection open but never answers the handshake
  // must not hold a race for ever.
  std::chrono::milliseconds handshake_deadline{10000};
  std::chrono::milliseconds hole_punch_deadline{15000};
  std::chrono::milliseconds hole_punch_dial{10000};
  std::chrono::milliseconds reverse_wait{10000};
  // A requested relay session not reported connected by then is given up
  // and the peer reconnected later.
  std::chrono::milliseconds relay_connect_wait{30000};
  std::chrono::milliseconds health_interval{30000};
  std::chrono::milliseconds incoming_cleanup_interval{10000};
  std::chrono::milliseconds incoming_expiry{20000};
  std::chrono::milliseconds address_cleanup_interval{60000};
  std::chrono::milliseconds address_expiry{300000};
  std::chrono::milliseconds reconnect_unit{1000};
  std::chrono::milliseconds unpair_deadline{5000};
};

class Manager {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    core::PeerId self_id;
    std::string self_name;
    state::DB* db = nullptr;  // required; outlives the manager
    std::string cert_path;
    std::string key_path;
    int peer_port = kPeerPort;
    Timing timing;
    Fallbacks fallbacks;
    // A connection was registered for the peer: its sync loop starts here.
    std::function<void(const core::PeerId& peer, std::shared_ptr<PeerConnection> conn)>
        on_connected;
    // The peer's registered connection was closed or replaced: its sync loop
    // ends here. Called once for every connection on_connected announced.
    std::function<void(const core::PeerId& peer)> on_disconnected;
    // Drives address and incoming-peer expiry; tests move it by hand.
    std::function<Clock::time_point()> clock;
  };

  // Starts the health check, the incoming-peer cleanup and the address
  // cleanup loops.
  explicit Manager(Options options);
  ~Manager();  // Shutdown()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A presence update from discovery or the LAN. Starts a race to a paired,
  // online peer that is not connected and not being raced already.
  void HandlePeerUpdate(const Peer& update);
  // `peer` was just stored as paired. Its presence may have been reported
  // before that (the discovery server announces the two devices to each
  // other while the pairing is still being stored) and was skipped then:
  // a peer last seen online is raced now, as that update would have been.
  void HandlePaired(const core::PeerId& peer);
  // A presence record found on this node's own link (mDNS). Its addresses
  // are remembered as link addresses of the peer: a later connection
  // request may name them even when they are link-local.
  void HandleLanPeerUpdate(const Peer& update);
  // A peer asked, through discovery, that this node dial it. Only a paired
  // device is dialled, and only at addresses another host could have, or
  // that the peer announced on this node's link. True when a race started
  // (or the peer is connected already), false when nothing is dialled: the
  // answer to the request.
  bool HandleConnectionRequest(const Peer& requester);
  // The answer to a request this node sent (request_connection). A peer
  // that declined is not waited for: the relay is tried at once.
  void HandleConnectionResponse(const std::string& request_id, bool accepted);

  // Completes a connection made by another path (the relay) exactly as a
  // race would: handshake, pending shares, registration.
  core::Result<void> CompleteConnection(std::shared_ptr<grpc::Channel> channel,
                                        const std::string& connection_type,
                                        const std::string& address, const Peer& peer);
  // The peer a relay session asked for by this node was meant for; removes
  // the session. Nothing for a session this node did not request.
  std::optional<Peer> TakePendingRelay(const std::string& session_id);
  // A requested relay session failed or never connected: it is forgotten
  // and a reconnect scheduled.
  void FailPendingRelay(const std::string& session_id);
  // The same for every session requested to `peer` (the relay reports a
  // failure by peer).
  void FailPendingRelaysTo(const core::PeerId& peer);

  // The peer server's callbacks: a peer completed a handshake with us, and
  // a peer's call arrived.
  void MarkPeerActive(const core::PeerId& peer, const std::string& name,
                      const std::string& remote_host);
  void KeepAlivePeer(const core::PeerId& peer);

  std::vector<Peer> GetPeers();
  // Tells the connected peer that this node unpaired it. Nothing local
  // changes. Errors: "peer not connected", "failed to send unpair request: ...".
  core::Result<void> UnpairPeer(const core::PeerId& peer);
  // Forgets the peer: its connection closed, its record and incoming entry
  // gone.
  void RemovePeer(const core::PeerId& peer);
  // Drops the peer's registered connection as a failed health check would,
  // and schedules a reconnect (its sync loop gave up on it).
  void Disconnect(const core::PeerId& peer) { HandleDisconnection(peer); }

  // The registered connection, if any.
  std::shared_ptr<PeerConnection> Connection(const core::PeerId& peer);
  // Reconnects scheduled since the peer's last successful handshake.
  int ReconnectAttempts(const core::PeerId& peer);

  // One round of each background loop; the loops call these, tests too.
  void CheckHealth();
  void CleanupIncoming();
  void CleanupAddresses();

  // Ends every race, reconnect wait and loop, closes every connection.
  // Idempotent.
  void Shutdown();

 private:
  enum class Outcome;
  void RaceAndConnect(Peer peer, std::stop_token stop);
  // Every candidate address dialled at once within the race limit. Nothing
  // when no address answered.
  std::optional<Outcome> RaceDirect(const Peer& peer, const crypto::PublicKey& key,
                                    std::stop_token stop);
  bool RunFallbacks(const Peer& peer, std::stop_token stop);
  // A connection through a punched hole; nothing when the punch was not
  // tried or no connection came of it, else whether it was registered.
  std::optional<bool> TryHolePunch(const Peer& peer, std::stop_token stop);
  // A peer reached only through the relay whose presence brought a new
  // address: a direct attempt (race, then hole punch) that replaces the
  // relayed connection when it succeeds and leaves it alone otherwise.
  void MaybeUpgrade(const core::PeerId& peer);
  void UpgradeRelayed(Peer peer, std::stop_token stop);
  // Wakes the waits of wake_ (a lock round first, so no wake-up is lost).
  void Wake();
  // Handshake and registration. False when it failed (and was dealt with).
  bool Finalize(std::shared_ptr<grpc::Channel> channel, const std::string& connection_type,
                const std::string& address, const Peer& peer, std::stop_token stop,
                std::string* failure = nullptr);
  void StorePendingShares(const p2p::HandshakeResponse& resp);
  std::shared_ptr<grpc::Channel> DialPeer(const std::string& target, const core::PeerId& peer);
  void StartRace(const Peer& peer);
  void ScheduleReconnect(const core::PeerId& peer);
  void ResetBackoff(const core::PeerId& peer);
  void HandleDisconnection(const core::PeerId& peer);
  void UpdateAddressFreshness(const std::vector<std::string>& addresses);
  bool IsIncoming(const core::PeerId& peer);
  Clock::time_point Now() const { return options_.clock(); }
  // Runs `fn` on an owned thread; nothing after Shutdown began.
  void Spawn(std::function<void(std::stop_token)> fn);
  void Loop(std::chrono::milliseconds interval, void (Manager::*round)(), std::stop_token stop);
  // Sleeps until `d` passed (true) or shutdown (false).
  bool Sleep(std::chrono::milliseconds d, std::stop_token stop);

  // Constant after construction.
  const Options options_;

  std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<core::PeerId, std::shared_ptr<PeerConnection>> peers_;
  std::map<core::PeerId, Peer> known_peers_;
  std::map<std::string, Peer> pending_relay_sessions_;
  // Addresses each peer announced on this node's link; bounded as the
  // peer's own address list is.
  std::map<core::PeerId, std::set<std::string>> lan_addresses_;
  std::set<core::PeerId> racing_;  // at most one race per peer
  // Peers whose presence brought news while they were raced or relayed,
  // and peers with a direct attempt under way beside their relay.
  std::set<core::PeerId> upgrade_wanted_;
  std::set<core::PeerId> upgrading_;
  // Reverse-connection requests being waited for (at most one per race),
  // and whether the peer declined.
  std::map<std::string, bool> reverse_waits_;

  std::mutex reconnect_mu_;
  // Guarded by reconnect_mu_.
  std::map<core::PeerId, int> reconnect_backoff_;
  bool is_shutting_down_ = false;

  std::mutex address_mu_;
  std::map<std::string, Clock::time_point> address_last_seen_;  // guarded by address_mu_

  std::shared_mutex incoming_mu_;
  std::map<core::PeerId, Clock::time_point> incoming_peers_;  // guarded by incoming_mu_

  // Wakes waits that end early when a peer connects (the reverse wait).
  std::mutex wake_mu_;
  std::condition_variable_any wake_;

  std::stop_source shutdown_;
  core::TaskGroup tasks_;  // after shutdown_, whose token it hands out
};

}  // namespace network
