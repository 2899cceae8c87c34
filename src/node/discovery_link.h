// The node's side of the discovery server: builds the discovery client from
// the configuration, keeps it connected (retrying in the background when no
// server answers), and consumes its notices: pairings are stored as paired
// devices, unpairings forget the device, presence updates are logged for
// and handed on. Also offers the two PIN operations of pairing.
//
// Threads: the client's own, plus one consumer thread per consumed queue;
// all joined by Stop (or the destructor).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "discovery/client.h"
#include "state/devices.h"

namespace node {

struct DiscoveryLinkOptions {
  // Servers in the order tried; empty means config::GetDiscoveryServers.
  std::vector<std::string> servers;
  std::vector<std::string> addresses;  // this node's addresses, as registered
  std::string ca_file;                 // test trust store for wss/https; empty: system
  // Test knobs passed on to the client.
  std::optional<std::chrono::milliseconds> heartbeat_interval;
  std::optional<std::chrono::milliseconds> backoff_unit;
  // Every presence update, after it is logged, on the consumer's thread;
  // may be empty.
  std::function<void(const discovery::PeerUpdatePayload&)> on_peer_update;
  // Every device the link stored as paired (from a pairing event, on the
  // consumer's thread, or by PairWithPin, on its caller's), after it was
  // stored; may be empty.
  std::function<void(const core::PeerId&)> on_paired;
};

// A paired device as learnt from the discovery server.
struct PinPairing {
  std::string device_id;
  std::string name;
  std::string public_key;
};

class DiscoveryLink {
 public:
  // Connects (or keeps trying in the background) and starts the consumers.
  // Fails only on a configuration that cannot work (no server, bad keys).
  // REQUIRES: the database behind `devices` outlives the link.
  static core::Result<std::unique_ptr<DiscoveryLink>> Start(const config::Config& cfg,
                                                            state::Devices devices,
                                                            DiscoveryLinkOptions options);
  ~DiscoveryLink();
  DiscoveryLink(const DiscoveryLink&) = delete;
  DiscoveryLink& operator=(const DiscoveryLink&) = delete;

  // Closes the client and joins every consumer. Idempotent.
  void Stop();

  discovery::Client& client() { return *client_; }

  // Asks the server for a PIN for this device and expects one pairing for
  // it until it lapses. Returns the PIN.
  core::Result<std::string> RegisterPin();
  // Redeems another device's PIN and stores that device as paired.
  core::Result<PinPairing> PairWithPin(const std::string& pin);

 private:
  DiscoveryLink(const config::Config& cfg, state::Devices devices, std::string http_base,
                std::string ca_file, std::unique_ptr<discovery::Client> client,
                std::function<void(const discovery::PeerUpdatePayload&)> on_peer_update,
                std::function<void(const core::PeerId&)> on_paired);
  void ConsumePairings(std::stop_token stop);
  void ConsumeUnpairs(std::stop_token stop);
  void ConsumePeers(std::stop_token stop);

  // Constant after construction.
  const std::string device_id_;
  const std::string device_name_;
  const std::string public_key_;
  const std::string http_base_;
  const std::string ca_file_;
  state::Devices devices_;
  std::unique_ptr<discovery::Client> client_;
  const std::function<void(const discovery::PeerUpdatePayload&)> on_peer_update_;
  const std::function<void(const core::PeerId&)> on_paired_;

  std::jthread pairings_;
  std::jthread unpairs_;
  std::jthread peers_;
};

}  // namespace node
