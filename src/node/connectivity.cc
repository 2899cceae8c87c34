/*
 * Joins the connection manager, the sync loops, LAN discovery, the discovery server link, the
 * relay hub and the public address lookup into one object. The constructor builds the loops and
 * the manager and connects them by callbacks, so a connection the manager registers reaches the
 * loops that sync over it. Start adds the event sources, with consumer threads that turn their
 * events into calls on the manager or the hub. Start has to come before Stop, and Stop ends the
 * sources, the manager and the loops before it frees what the consumers use.
 */
#include "node/connectivity.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/time.h"
#include "logging/logging.h"
#include "network/holepunch.h"
#include "network/manager_policy.h"
#include "p2p/identity.h"
#include "state/devices.h"
#include "util/util.h"

namespace node {
namespace {

constexpr std::string_view kNet = "NET";

network::Peer FromPresence(const discovery::PeerUpdatePayload& ev) {
  network::Peer p;
  p.id = core::PeerId(ev.id);
  p.name = ev.name;
  p.addresses = ev.addresses.value_or(std::vector<std::string>{});
  p.public_addr = ev.public_addr;
  p.status = ev.status;
  return p;
}

// LAN and presence updates both become a network::Peer, so the manager sees one shape. A peer that
// left the LAN arrives as an update with status "offline".
network::Peer FromLan(const network::FoundPeer& f) {
  network::Peer p;
  p.id = f.id;
  p.name = f.name;
  p.addresses = f.addresses;
  p.status = f.gone ? "offline" : "online";
  return p;
}

}  // namespace

// Only an unset list falls back to the defaults. A configured empty list stays empty, and an empty
// list in the options means no hole punching and no public address lookup.
std::vector<std::string> StunServers(const config::Config& cfg) {
  return cfg.stun_servers ? *cfg.stun_servers : network::DefaultStunServers();
}

// Splits at the last colon, so an IPv6 host has to be in brackets: "[::1]:9000" gives "::1" and
// 9000. Port 0 means that no usable port was given, as for "nas" or "nas:".
std::pair<std::string, int> SplitListenAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, 0};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    // stoi throws on an empty, non-numeric or out-of-range port; all of these end as 0.
    port = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    port = 0;  // no port part: the caller's default applies
  }
  return {host, port};
}

Connectivity::Connectivity(ConnectivityContext context, ConnectivityOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      peer_port_([&] {
        // Reads context_ because the parameter has been moved from by now, so the class must
        // declare context_ ahead of peer_port_. A listen address without a port, or with port 0,
        // gives kPeerPort.
        const int port = SplitListenAddress(context_.listen_address).second;
        return port > 0 ? port : network::kPeerPort;
      }()) {
  stun_.servers = options_.stun_servers;
  stun_.timeout = options_.stun_timeout;
  // The public address is learnt from the peer port over UDP, and a punch
  // later sends from that port again: only then is the published address
  // the mapping the punch goes through.
  stun_.local_port = static_cast<uint16_t>(peer_port_);

  const core::PeerId self(context_.config.device_id);
  network::SyncLoops::Options lo;
  lo.self_id = self;
  lo.self_name = context_.config.device_name;
  lo.db = context_.db;
  lo.link = context_.link;
  lo.scanner = context_.scanner;
  if (context_.max_concurrent_downloads) {
    lo.max_concurrent_downloads = context_.max_concurrent_downloads;
  } else {
    // The configured limit is copied here and stays fixed for the life of the loops. A callback
    // from the context is instead asked again for each new connection.
    const int64_t limit = context_.config.max_concurrent_downloads;
    lo.max_concurrent_downloads = [limit] { return limit; };
  }
  // The loops gave up on the peer; set once the manager exists below, and
  // only called after the loops started, which needs a connection first.
  lo.disconnect = [this](const core::PeerId& peer) { manager_->Disconnect(peer); };
  lo.timing = options_.sync_timing;
  loops_ = std::make_unique<network::SyncLoops>(std::move(lo));

  network::Manager::Options mo;
  mo.self_id = self;
  mo.self_name = context_.config.device_name;
  mo.db = context_.db;
  mo.cert_path = context_.config.cert_path;
  mo.key_path = context_.config.key_path;
  mo.peer_port = peer_port_;
  mo.timing = options_.timing;
  // Without STUN servers the hole punch fallback is left unset.
  if (!options_.stun_servers.empty()) {
    mo.fallbacks.hole_punch = [this](const network::Peer& peer, std::chrono::milliseconds deadline,
                                     std::stop_token stop) {
      return HolePunch(peer, deadline, stop);
    };
  }
  // link_ is null until Start has connected the discovery link, and stays null without discovery
  // servers. The fallbacks test for that and report "not connected" or an error.
  mo.fallbacks.discovery_connected = [this] {
    return link_ != nullptr && link_->client().IsConnected();
  };
  mo.fallbacks.request_connection = [this](const core::PeerId& peer,
                                           const std::string& request_id) -> core::Result<void> {
    if (!link_) return core::Fail(core::Errc::kIo, "no discovery server");
    return link_->client().RequestConnection(peer.str(), request_id);
  };
  mo.fallbacks.request_relay = [this](const network::Peer& peer) { return RequestRelay(peer); };
  mo.on_connected = [this](const core::PeerId& peer,
                           std::shared_ptr<network::PeerConnection> conn) {
    loops_->OnConnected(peer, std::move(conn));
  };
  // OnDisconnected normally leaves the wait for a running sync to a task of the loops, so the
  // manager's thread isn't held up by it.
  mo.on_disconnected = [this](const core::PeerId& peer) { loops_->OnDisconnected(peer); };
  manager_ = std::make_unique<network::Manager>(std::move(mo));
}

Connectivity::~Connectivity() { Stop(); }

// The callbacks keep a bare pointer to this object, so the server must have stopped calling them
// before it is destroyed.
void Connectivity::WireServer(p2p::Server::Options& po) {
  po.on_peer_connected = [this](const core::PeerId& peer, const std::string& name,
                                const std::string& remote_host) {
    manager_->MarkPeerActive(peer, name, remote_host);
  };
  po.on_peer_activity = [this](const core::PeerId& peer) { manager_->KeepAlivePeer(peer); };
  po.on_index_received = [this](const core::PeerId& peer, const core::FolderId& local,
                                std::vector<core::FileMetadata> files) {
    loops_->HandleReceivedIndex(peer, local, std::move(files));
  };
  po.on_index_stored = [this](const core::PeerId& peer, const core::FolderId& local) {
    loops_->HandleStoredIndex(peer, local);
  };
}

// The loops space these calls. With the default 500 ms, changes at 0, 100 and 200 ms to a folder
// not synced just before give one sync at 0 and one at about 500 ms.
void Connectivity::FolderChanged(const core::FolderId& folder) {
  loops_->TriggerSyncForFolder(folder);
}

// Explicit addresses win. A wildcard or empty host can't be dialled by others, so the machine's
// own addresses replace it: ":9000" gives those, while "nas:9000" gives just "nas".
std::vector<std::string> RegisteredAddresses(const std::string& listen_address,
                                             const std::vector<std::string>& advertise) {
  if (!advertise.empty()) return advertise;
  const std::string host = SplitListenAddress(listen_address).first;
  if (host.empty() || host == "0.0.0.0" || host == "::") return util::GetLocalAddresses();
  return {host};
}

// Fails once stopped. When the discovery link can't start, mDNS and its consumer are already
// running and keep running until Stop.
core::Result<void> Connectivity::Start(p2p::Server* server) {
  if (stopped_) return core::Fail(core::Errc::kCancelled, "connectivity is stopped");

  // Filled in early but used only with discovery servers: the hub needs the link's client, so
  // without them there is no relay.
  network::RelayHub::Options ho;
  ho.server = server;
  ho.cert_path = context_.config.cert_path;
  ho.key_path = context_.config.key_path;
  ho.connect_timeout = options_.timing.relay_connect_wait;
  ho.on_connected = [this](network::RelayedChannel ch) { RelayConnected(std::move(ch)); };
  ho.on_failed = [this](const core::PeerId& peer, const core::Error& why) {
    RelayFailed(peer, why);
  };

  if (options_.mdns) {
    network::MdnsOptions mo;
    mo.peer_id = core::PeerId(context_.config.device_id);
    mo.device_name = context_.config.device_name;
    mo.port = static_cast<uint16_t>(peer_port_);
    mdns_ = std::make_unique<network::MdnsService>(std::move(mo));
    // A failed announcement is not fatal: browsing still starts, so this node can find others.
    if (auto r = mdns_->StartAnnounce(); !r) {
      logging::Error(kNet, "mDNS announce failed: {}", r.error().message);
    }
    mdns_->StartBrowse(lan_);
    consumers_.emplace_back([this](std::stop_token stop) { ConsumeLan(stop); });
  }

  if (!options_.discovery_servers.empty()) {
    DiscoveryLinkOptions dl;
    dl.servers = options_.discovery_servers;
    dl.addresses = RegisteredAddresses(context_.listen_address, options_.advertise);
    dl.ca_file = options_.discovery_ca;
    dl.heartbeat_interval = options_.discovery_heartbeat;
    dl.on_peer_update = [this](const discovery::PeerUpdatePayload& ev) {
      manager_->HandlePeerUpdate(FromPresence(ev));
    };
    dl.on_paired = [this](const core::PeerId& peer) { manager_->HandlePaired(peer); };
    auto link = DiscoveryLink::Start(context_.config, state::Devices(*context_.db), std::move(dl));
    if (!link) return core::WrapFail(std::move(link.error()), "discovery");
    link_ = std::move(*link);
    // The hub borrows the link's client, so the link is stored first. The consumers below use
    // link_ and hub_ without a null check and may start only after both are set.
    ho.client = &link_->client();
    hub_ = std::make_unique<network::RelayHub>(std::move(ho));
    consumers_.emplace_back([this](std::stop_token stop) { ConsumeConnectionRequests(stop); });
    consumers_.emplace_back([this](std::stop_token stop) { ConsumeConnectionResponses(stop); });
    consumers_.emplace_back([this](std::stop_token stop) { ConsumeRelayConnected(stop); });
    consumers_.emplace_back([this](std::stop_token stop) { ConsumeRelayErrors(stop); });
    if (!options_.stun_servers.empty()) {
      // Looked up only with a discovery link, since that is where the address gets published.
      public_address_ = std::make_unique<network::PublicAddress>(stun_);
      consumers_.emplace_back([this](std::stop_token stop) { PublishPublicAddress(stop); });
    }
  }
  return {};
}

void Connectivity::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Only asks the consumers to stop. They are joined further down, once everything they might be
  // waiting on has been told to end.
  for (auto& t : consumers_) t.request_stop();
  lan_.Close();
  if (mdns_) mdns_->Stop();
  // No relayed connection completes once the manager is going.
  if (hub_) hub_->Stop();
  // Joins every race, and with them every use of the hub and the link.
  manager_->Shutdown();
  // Follows the manager, whose callbacks call into the loops. A loop task may still call
  // manager_->Disconnect meanwhile, which works because the manager is shut down but not
  // destroyed.
  loops_->Shutdown();
  if (link_) link_->Stop();
  // Must precede the resets: a consumer still running would dereference a null link_ or hub_. The
  // hub then goes before the link whose client it uses.
  consumers_.clear();  // joins
  public_address_.reset();
  mdns_.reset();
  hub_.reset();
  link_.reset();
}

// Three outcomes: an error when the attempt itself failed, an empty optional when it ran without
// getting through, and the remote address on success.
core::Result<std::optional<std::string>> Connectivity::HolePunch(
    const network::Peer& peer, std::chrono::milliseconds deadline, std::stop_token stop) {
  auto r = network::AttemptHolePunch(stun_, stop, std::chrono::steady_clock::now() + deadline,
                                     peer.public_addr);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return std::optional<std::string>{};
  return std::optional<std::string>{r->remote_addr};
}

core::Result<std::string> Connectivity::RequestRelay(const network::Peer& peer) {
  if (!hub_) return core::Fail(core::Errc::kIo, "no discovery server");
  state::Devices devices(*context_.db);
  // The key has two layers: a failed lookup is an error of its own, while a lookup that finds no
  // key means the peer isn't paired and is refused before the hub is asked.
  auto key = p2p::StoredDeviceKey(devices, peer.id);
  if (!key) return core::WrapFail(std::move(key.error()), "relay");
  if (!*key) return core::Fail(core::Errc::kPermission, "relay: peer not paired");
  return hub_->Request(peer.id, **key);
}

void Connectivity::RelayConnected(network::RelayedChannel ch) {
  // The hub authenticated the peer it asked for; the manager's record of
  // the request only adds what presence said about it.
  network::Peer peer;
  if (auto pending = manager_->TakePendingRelay(ch.session_id)) {
    peer = std::move(*pending);
  } else {
    peer.id = ch.peer;
    peer.name = ch.peer.str();
  }
  // A session whose pending request names another peer is dropped here, before the manager can
  // register the channel under the wrong identity.
  if (peer.id != ch.peer) {
    logging::Error(network::kRelayCategory, "Relay session {} was asked for {}, carries {}",
                   ch.session_id, peer.id.str(), ch.peer.str());
    return;
  }
  if (auto r = manager_->CompleteConnection(ch.channel, ch.connection_type,
                                            "relay:" + ch.session_id, peer);
      !r) {
    // The manager scheduled the reconnect; the session ends with the channel.
    logging::Error(network::kRelayCategory, "Relayed connection to {} failed: {}", peer.name,
                   r.error().message);
  }
}

// Fails the requests still waiting first, then drops the current connection only if it is a
// relayed one. A direct connection to the same peer survives a relay failure.
void Connectivity::RelayFailed(const core::PeerId& peer, const core::Error& why) {
  logging::Warn(network::kRelayCategory, "Relay to {} ended: {}", peer.str(), why.message);
  manager_->FailPendingRelaysTo(peer);
  // An established relayed connection that ended is gone for good: the
  // bridge takes one connection only.
  if (auto conn = manager_->Connection(peer); conn && conn->connection_type == "relay") {
    manager_->Disconnect(peer);
  }
}

void Connectivity::ConsumeConnectionRequests(std::stop_token stop) {
  while (auto ev = link_->client().ConnectionRequestEvents().Pop(stop)) {
    network::Peer requester;
    requester.id = core::PeerId(ev->requester_id);
    requester.name = ev->requester_name;
    requester.addresses = ev->addresses.value_or(std::vector<std::string>{});
    requester.public_addr = ev->public_addr;
    requester.status = "online";
    // The answer tells the requester whether this side is dialling back, so the manager decides
    // first. If the answer can't be sent, that is only logged and the dial goes on.
    const bool dialling = manager_->HandleConnectionRequest(requester);
    if (auto r = link_->client().RespondToConnectionRequest(
            ev->request_id, ev->requester_id, dialling, dialling ? "" : "not dialling back");
        !r) {
      logging::Warn(kNet, "Could not answer connection request {}: {}", ev->request_id,
                    r.error().message);
    }
  }
}

void Connectivity::ConsumeConnectionResponses(std::stop_token stop) {
  while (auto ev = link_->client().ConnectionResponseEvents().Pop(stop)) {
    manager_->HandleConnectionResponse(ev->request_id, ev->accepted);
  }
}

void Connectivity::ConsumeRelayConnected(std::stop_token stop) {
  while (auto ev = link_->client().RelayConnectedEvents().Pop(stop)) {
    hub_->HandleRelayConnected(*ev);
  }
}

void Connectivity::ConsumeRelayErrors(std::stop_token stop) {
  while (auto ev = link_->client().RelayErrorEvents().Pop(stop)) hub_->HandleRelayError(*ev);
}

// Runs until Receive yields nothing; Stop both requests the stop and closes lan_.
void Connectivity::ConsumeLan(std::stop_token stop) {
  while (auto found = lan_.Receive(stop)) manager_->HandleLanPeerUpdate(FromLan(*found));
}

// Runs once per Start: waits out the delay, looks the address up and publishes it. If no address
// is found, nothing is published and there is no second try.
void Connectivity::PublishPublicAddress(std::stop_token stop) {
  {
    // The mutex guards no data; the condition variable needs a lock to wait on. As the predicate
    // stays false, wait_for returns false for a timeout and for a stop alike, and stop_requested()
    // tells them apart.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies: the wait ends at the delay or at Stop.
    if (cv.wait_for(lock, stop, options_.public_address_delay, [] { return false; }) ||
        stop.stop_requested()) {
      return;
    }
  }
  public_address_->Discover(stop);
  const std::string addr = public_address_->GetNATInfo().public_addr;
  // Tested again because a stop may have come during the lookup. link_ is still valid here, since
  // Stop joins this thread before resetting it.
  if (addr.empty() || stop.stop_requested()) return;
  logging::Info(kNet, "Publishing public address to discovery server: {}", addr);
  link_->client().SetPublicAddress(addr);
}

}  // namespace node
