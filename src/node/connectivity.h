// How a node reaches its peers: the connection manager and the per-peer
// sync loops, the relay sessions, the discovery link, LAN discovery and the
// public address, wired to each other and to the peer server.
//
// Order. The constructor builds the manager and the sync loops (the peer
// server's callbacks need both). Start, once the peer server listens: the
// relay hub (its target sessions are served by that server), mDNS announce
// and browse, the discovery link and its consumers, then the public-address
// task. Stop undoes it in reverse and joins every thread.
//
// Thread safety: the constructor, Start and Stop are called by one thread;
// the callbacks handed out may be called from any thread while the object
// lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/types.h"
#include "network/manager.h"
#include "network/mdns.h"
#include "network/relay_hub.h"
#include "network/stun.h"
#include "network/sync_loops.h"
#include "node/discovery_link.h"
#include "p2p/server.h"
#include "state/state.h"
#include "sync/engine.h"
#include "tracking/scanner.h"

namespace node {

struct ConnectivityOptions {
  // Discovery servers in the order tried; empty: no discovery at all.
  std::vector<std::string> discovery_servers;
  std::string discovery_ca;  // test trust store; empty: the system's
  std::optional<std::chrono::milliseconds> discovery_heartbeat;
  // Addresses registered with discovery (bare hosts). Empty: the host's
  // non-loopback IPv4 addresses when the peer server listens on every
  // interface, else the host it listens on.
  std::vector<std::string> advertise;
  // Announce and browse on this host's links.
  bool mdns = false;
  // Asked for the public address, from the peer port; empty: none is
  // learnt and no hole punch is tried.
  std::vector<std::string> stun_servers;
  std::chrono::milliseconds stun_timeout = network::kDefaultStunTimeout;
  // The public address is learnt this long after Start.
  std::chrono::milliseconds public_address_delay{2000};
  network::Timing timing;
  network::SyncTiming sync_timing;
};

// What of the node the connectivity works with; everything pointed at
// outlives it.
struct ConnectivityContext {
  config::Config config;  // identity, certificate paths, download limit
  state::DB* db = nullptr;
  // Every engine's shared parts (db, stats, locks, temporary files, served
  // files, rules, transfer claims).
  sync_engine::PeerLink link;
  tracking::Scanner* scanner = nullptr;
  // The per-peer download limit, read whenever an engine is built; empty:
  // the configuration's value above.
  std::function<int64_t()> max_concurrent_downloads;
  // The peer server's listen address ("0.0.0.0:50051").
  std::string listen_address;
};

// The STUN servers a node asks: the configured ones, else the built-in list.
std::vector<std::string> StunServers(const config::Config& cfg);

// The host of "host:port" and its port (0 when there is none).
std::pair<std::string, int> SplitListenAddress(const std::string& address);

// The addresses a node registers with discovery: `advertise` when given,
// else the host's non-loopback IPv4 addresses when it listens on every
// interface, else the host it listens on.
std::vector<std::string> RegisteredAddresses(const std::string& listen_address,
                                             const std::vector<std::string>& advertise);

class Connectivity {
 public:
  // Builds the manager and the sync loops; nothing is dialled yet.
  Connectivity(ConnectivityContext context, ConnectivityOptions options);
  ~Connectivity();  // Stop()
  Connectivity(const Connectivity&) = delete;
  Connectivity& operator=(const Connectivity&) = delete;

  // The peer server's callbacks, into `po`.
  void WireServer(p2p::Server::Options& po);
  // The watcher's change callback.
  void FolderChanged(const core::FolderId& folder);

  // Starts everything that reaches out, see the header comment. `server`
  // listens already and outlives this object. Fails only on a discovery
  // configuration that cannot work.
  core::Result<void> Start(p2p::Server* server);
  // Idempotent.
  void Stop();

  network::Manager& manager() { return *manager_; }
  network::SyncLoops& loops() { return *loops_; }
  // Null without discovery servers, or before Start.
  DiscoveryLink* discovery() { return link_.get(); }

 private:
  core::Result<std::optional<std::string>> HolePunch(const network::Peer& peer,
                                                     std::chrono::milliseconds deadline,
                                                     std::stop_token stop);
  core::Result<std::string> RequestRelay(const network::Peer& peer);
  void RelayConnected(network::RelayedChannel ch);
  void RelayFailed(const core::PeerId& peer, const core::Error& why);
  void ConsumeConnectionRequests(std::stop_token stop);
  void ConsumeConnectionResponses(std::stop_token stop);
  void ConsumeRelayConnected(std::stop_token stop);
  void ConsumeRelayErrors(std::stop_token stop);
  void ConsumeLan(std::stop_token stop);
  void PublishPublicAddress(std::stop_token stop);

  // Constant after construction.
  const ConnectivityContext context_;
  const ConnectivityOptions options_;
  const int peer_port_;
  network::StunClient::Options stun_;

  std::unique_ptr<network::SyncLoops> loops_;
  std::unique_ptr<network::Manager> manager_;
  // Built by Start, gone after Stop.
  std::unique_ptr<network::RelayHub> hub_;
  std::unique_ptr<DiscoveryLink> link_;
  // Outlives the browser that sends into it.
  core::HandOff<network::FoundPeer> lan_;
  std::unique_ptr<network::MdnsService> mdns_;
  std::unique_ptr<network::PublicAddress> public_address_;
  std::vector<std::jthread> consumers_;
  bool stopped_ = false;
};

}  // namespace node
