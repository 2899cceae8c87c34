// Pairing and the device list of the control API: a PIN from the discovery
// server for this device, pairing with another device's PIN, the list of
// paired devices, and removing one.
//
// What the discovery server and the connection manager do for these
// endpoints comes in as function objects, filled in by the composition root,
// so this library never reaches up to the node that owns them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "api/api.h"
#include "config/config.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/types.h"
#include "discovery/pin.h"

namespace state {
class DB;
}

namespace api {

// This node as it introduces itself to the discovery server, read from the
// configuration for each request, so a renamed device or a changed custom
// server counts at once.
struct DiscoveryCaller {
  std::string base_url;  // HTTP base of the effective discovery server
  std::string device_id;
  std::string device_name;
  std::string public_key;  // Base64
};

// The HTTP base of the discovery server the configuration names now: its
// custom server if set, else its default, turned from ws(s) into http(s)
// with a trailing "/ws" dropped.
std::string DiscoveryHttpBase(const config::Config& cfg);

struct PeerDeps {
  // Both required; both must outlive the endpoints.
  config::SharedConfig* config = nullptr;
  state::DB* db = nullptr;

  // The HTTP base of the discovery server the node was told to use when it
  // started, which then takes the pairing calls (and is the one named in
  // logs and errors); empty: the configuration's, worked out at each call.
  std::string discovery_base;

  // The discovery server's HTTP calls (discovery::RegisterPin, RedeemPin and
  // SendUnpairNotice bound to the node's trust store). Each answers with the
  // server's status and body, or an error when no answer came. They run on
  // the API's threads and must give up within their time limits (10 s for
  // the PIN calls, 5 s for the notice). All required.
  std::function<core::Result<discovery::HttpReply>(const DiscoveryCaller&)> register_pin;
  std::function<core::Result<discovery::HttpReply>(const DiscoveryCaller&, const std::string& pin)>
      redeem_pin;
  std::function<core::Result<discovery::HttpReply>(const DiscoveryCaller&, const core::PeerId&)>
      send_unpair_notice;
  // Told when a PIN was issued, with the Unix time it lapses, so that the
  // discovery client accepts the one pairing it may bring. May be empty.
  std::function<void(int64_t expires_at_unix)> pin_issued;

  // The connection manager (network::Manager::UnpairPeer and RemovePeer);
  // both empty when the node runs without one. unpair_peer must give up
  // within 5 s.
  std::function<core::Result<void>(const core::PeerId&)> unpair_peer;
  std::function<void(const core::PeerId&)> remove_peer;
  // Told once a PIN pairing stored the device (network::Manager::
  // HandlePaired), so a peer whose presence came before it is dialled.
  // May be empty.
  std::function<void(const core::PeerId&)> paired;

  // How many requests may wait on the discovery server or a peer at once;
  // further ones are answered 503 at once rather than tying up more of the
  // server's threads.
  int max_outside_calls = 2;
  // Unpair notices waiting to go out; one more is dropped and logged.
  size_t notice_queue = 16;
};

// Owns the endpoints' background work: the unpair notices to the discovery
// server, which the removal does not wait for. One thread, joined by the
// destructor; a notice already being sent is finished, queued ones are
// dropped (and logged).
//
// REQUIRES: outlives the server it is registered on (destroy it after
// Server::Stop).
class PeerEndpoints {
 public:
  explicit PeerEndpoints(PeerDeps deps);
  ~PeerEndpoints();
  PeerEndpoints(const PeerEndpoints&) = delete;
  PeerEndpoints& operator=(const PeerEndpoints&) = delete;

  // POST /api/devices/generate-pin, POST /api/devices/pair, GET
  // /api/devices, DELETE /api/devices/{id}; all behind the token check.
  void Register(Router& router);

 private:
  struct Notice {
    DiscoveryCaller caller;
    core::PeerId target;
  };
  class OutsideCall;

  Response GeneratePin(const Request& req);
  Response PairWithPin(const Request& req);
  Response ListDevices(const Request& req);
  Response RemoveDevice(const Request& req);
  DiscoveryCaller Caller() const;
  void SendNotices(std::stop_token stop);

  // Constant after construction.
  const PeerDeps deps_;

  std::atomic<int> outside_calls_{0};
  std::atomic<size_t> unsent_{0};  // notices taken but not sent at shutdown
  core::BoundedQueue<Notice> notices_;
  std::jthread notifier_;  // declared last: joined before the queue goes
};

}  // namespace api
