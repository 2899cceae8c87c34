// The discovery server's state and rules, apart from sockets: who is
// authenticated and online, who may see whom, PINs, pairings, queued notices,
// pending connection requests and relay sessions. The transport feeds it
// connection events and messages; it answers through the Conn interface.
//
// Thread safety: none. Everything runs on the server's one I/O thread, which
// is what lets a relay message go from one socket's buffer to the other's
// queue without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/discovery/options.h"
#include "server/discovery/pins.h"
#include "server/discovery/store.h"
#include "server/discovery/wire.h"

namespace discovery_server {

using SharedText = std::shared_ptr<const std::string>;

// A WebSocket connection as the hub sees it. The transport implements the
// virtual members; the plain fields are the hub's, touched only by it.
class Conn {
 public:
  virtual ~Conn() = default;

  // Queues one text message. `relay` marks relayed data, whose unsent bytes
  // are what the relay buffer bounds.
  virtual void Send(SharedText message, bool relay) = 0;
  // Ends the connection with a close frame carrying `code`. Further Sends are
  // dropped.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // Unsent bytes of relayed data queued for this connection.
  virtual size_t RelayBacklog() const = 0;

  // Constant after construction.
  std::string address;  // the client's IP, as text
  // Hub state.
  std::string challenge;  // "" once answered
  std::string device_id;  // "" until authenticated
  std::string public_key;  // canonical Base64 of the bound key, once authenticated
  bool authenticated = false;
  bool registered = false;
  bool replaced = false;  // a newer connection of the same device took over
  std::string name;
  Json addresses;  // array of strings, or null
  std::string public_addr;
  std::string udp_token;
  int64_t last_activity = 0;  // steady seconds
  int64_t auth_deadline = 0;  // steady seconds
  std::vector<std::string> relay_sessions;
  size_t pending_requests = 0;
};

// What the transport should do after a message.
struct Verdict {
  // Stop reading from the sender until this connection's relay backlog has
  // drained (flow control of relayed data).
  std::shared_ptr<Conn> wait_for;
  std::string wait_session;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;  // JSON
};

class Hub {
 public:
  static constexpr size_t kMaxRelaySessionsPerConn = 64;
  static constexpr size_t kMaxPendingRequestsPerConn = 64;
  static constexpr size_t kMaxPendingRequests = 100000;
  static constexpr int64_t kRequestLifetimeS = 60;
  static constexpr int64_t kTimestampWindowS = 300;
  static constexpr size_t kMaxAddresses = 32;
  static constexpr size_t kMaxTextField = 256;

  Hub(const Options& options, Store& store);

  // Loads the pairings; call once before serving.
  core::Result<void> Load();

  // A new WebSocket: sends the challenge. `now_steady` in seconds.
  void OnOpen(const std::shared_ptr<Conn>& c, int64_t now_steady);
  Verdict OnMessage(const std::shared_ptr<Conn>& c, std::string_view text, int64_t now_steady);
  // The connection is gone (called once, after its last message).
  void OnClosed(const std::shared_ptr<Conn>& c);
  void OnUdpHeartbeat(std::string_view datagram, int64_t now_steady);
  // The reader of a relay session stalled for too long behind `c`'s traffic.
  void EndStalledSession(const std::shared_ptr<Conn>& sender, const std::string& session_id);
  // A relay target's backlog crossed the hard bound.
  void EndSessionsOf(const std::shared_ptr<Conn>& c, std::string_view error);

  // Endpoints other than /ws; `address` is the caller's IP.
  HttpReply OnHttp(std::string_view method, std::string_view path, std::string_view body,
                   const std::string& address);

  // Periodic work: expired PINs, throttle entries, pending requests.
  void Sweep(int64_t now_unix);

  size_t relay_high_water() const { return options_.relay_buffer / 2; }
  size_t relay_low_water() const { return options_.relay_buffer / 4; }

 private:
  struct RelaySession {
    std::weak_ptr<Conn> a, b;  // a requested it
  };
  struct PendingRequest {
    std::string requester_id;
    std::weak_ptr<Conn> requester;  // for its count of pending requests
    int64_t expires_at;             // Unix seconds
  };
  void ForgetRequest(std::unordered_map<std::string, PendingRequest>::iterator it);

  void Authenticate(const std::shared_ptr<Conn>& c, const Json& payload, int64_t now_steady);
  void Register(const std::shared_ptr<Conn>& c, const Json& payload);
  void Unpair(const std::string& requester_id, const std::string& requester_name, const std::string& target);
  void ConnectionRequest(const std::shared_ptr<Conn>& c, const Json& payload);
  void ConnectionResponse(const std::shared_ptr<Conn>& c, const Json& payload);
  void RelayRequest(const std::shared_ptr<Conn>& c, const Json& payload);
  Verdict RelayData(const std::shared_ptr<Conn>& c, std::string_view session_id, std::string_view data);
  void RelayClose(const std::shared_ptr<Conn>& c, const std::string& session_id);
  void EndSession(const std::string& session_id, const std::shared_ptr<Conn>& notify_a,
                  const std::shared_ptr<Conn>& notify_b, SharedText message_a, SharedText message_b);
  void DropSession(const std::string& session_id);

  HttpReply PinRegister(const Json& body, const std::string& address);
  HttpReply PinPair(const Json& body, const std::string& address);
  HttpReply HttpUnpair(const Json& body, const std::string& address);
  // The online connection that vouches for an HTTP call, or a 403 reply.
  std::shared_ptr<Conn> Vouch(const std::string& device_id, const std::optional<std::string>& public_key,
                              const std::string& address, HttpReply& reply);

  bool MaySee(const std::string& viewer, const std::string& subject) const;
  // Registered online connections `id` may see, itself excluded.
  std::vector<std::shared_ptr<Conn>> VisibleOnline(const std::string& id) const;
  Json PeerJson(const Conn& c, std::string_view status) const;
  void Broadcast(const Conn& subject, std::string_view status);
  // Sends to the device now or, when it is offline, queues it persistently.
  void Deliver(const std::string& target, const Notice& notice, const std::string& dedup_key);
  std::shared_ptr<Conn> Online(const std::string& id) const;
  void AddPairingInMemory(const std::string& a, const std::string& b);
  void RemovePairingInMemory(const std::string& a, const std::string& b);

  const Options& options_;
  Store& store_;
  PinBook pins_;
  GuessThrottle throttle_;
  std::unordered_map<std::string, std::shared_ptr<Conn>> online_;  // authenticated, by device ID
  std::unordered_map<std::string, std::weak_ptr<Conn>> udp_tokens_;
  std::unordered_map<std::string, std::unordered_set<std::string>> pairs_;
  std::unordered_map<std::string, RelaySession> sessions_;
  std::unordered_map<std::string, PendingRequest> requests_;  // requestId + '\n' + responder ID
};

int64_t UnixNow();

}  // namespace discovery_server
