/*
 * Keeps this node connected to its paired peers, with at most one registered outgoing connection
 * for each. Presence updates merge into known_peers_ and start a race over the peer's addresses;
 * if none answers, hole punch, reverse request and relay follow in that order. A channel that
 * works goes through Finalize, which shakes hands and registers it in peers_, while failures go to
 * ScheduleReconnect, whose delayed task races again. Periodic tasks probe connections and expire
 * old entries. Network calls, disk access and callbacks run outside mu_, and Shutdown joins the
 * tasks before it closes connections.
 */
#include "network/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "logging/logging.h"
#include "network/manager_policy.h"
#include "network/race.h"
#include "p2p/credentials.h"
#include "p2p/identity.h"
#include "state/devices.h"

namespace network {
namespace {

// Log categories for the separate stages; the other lines use kCategory.
constexpr std::string_view kNat = "NAT";
constexpr std::string_view kReverse = "REVERSE";
constexpr std::string_view kRelay = "RELAY";
constexpr std::string_view kKeepalive = "KEEPALIVE";
constexpr std::string_view kReconnect = "RECONNECT";
constexpr std::string_view kShutdown = "SHUTDOWN";
// How long the health check gives one idle connection to show it can still
// reach its peer.
constexpr std::chrono::seconds kHealthProbe{3};

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joins with spaces inside brackets, so two entries give "[a b]" and an empty list gives "[]".
std::string AddrList(const std::vector<std::string>& a) { return fmt::format("[{}]", fmt::join(a, " ")); }

// Whole seconds are shortened: 2000 ms reads "2s", while 1500 ms stays "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string_view StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// An address a presence update may add, or a connected host worth dialling
// again: an IP literal, never a relayed peer's ID or any other name.
bool StorableAddress(std::string_view a) { return !a.empty() && IsIpLiteral(a); }

}  // namespace

// How an attempt to connect ended.
enum class Manager::Outcome {
  kConnected,  // registered, or left to an event (relay) or the peer (reverse)
  kRetry,      // schedule a reconnect
  kStop,       // nothing more to do: not paired, stopped, no address
};

// The clock is filled in while options_ is being initialised, so the tasks find it set from their
// first round. tasks_ takes its token from shutdown_, which therefore has to be declared before
// it.
Manager::Manager(Options options) : options_([&] {
  if (!options.clock) options.clock = [] { return Clock::now(); };
  return std::move(options);
}()), tasks_(shutdown_.get_token(), [](const std::exception& e) {
  logging::Error(kCategory, "connection task failed: {}", e.what());
}) {
  // The loops start in the constructor body, when every member is initialised, since they use the
  // mutexes and maps at once. Each one sleeps before its first round.
  Spawn([this](std::stop_token stop) { Loop(options_.timing.health_interval, &Manager::CheckHealth, stop); });
  Spawn([this](std::stop_token stop) {
    Loop(options_.timing.incoming_cleanup_interval, &Manager::CleanupIncoming, stop);
  });
  Spawn([this](std::stop_token stop) {
    Loop(options_.timing.address_cleanup_interval, &Manager::CleanupAddresses, stop);
  });
}

// Tasks capture this, so they must be joined before any member is destroyed.
Manager::~Manager() { Shutdown(); }

void Manager::Spawn(std::function<void(std::stop_token)> fn) { tasks_.Spawn(std::move(fn)); }

// Taking and releasing wake_mu_ closes a gap: a waiter that has just tested its condition still
// holds the mutex, so the notification can't fall between that test and its wait. The caller must
// not hold mu_ or incoming_mu_, because the waiter in RunFallbacks takes them while it holds
// wake_mu_, and the opposite order could deadlock.
void Manager::Wake() {
  { std::lock_guard lock(wake_mu_); }
  wake_.notify_all();
}

// The condition is constantly false, so a Wake meant for another waiter doesn't shorten the sleep.
// Only the full time or a stop request ends it; false means that the caller should give up.
bool Manager::Sleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::unique_lock lock(wake_mu_);
  wake_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// The interval counts from the end of one round to the start of the next, so a slow round never
// overlaps itself.
void Manager::Loop(std::chrono::milliseconds interval, void (Manager::*round)(),
                   std::stop_token stop) {
  while (Sleep(interval, stop)) (this->*round)();
}

// --- presence -----------------------------------------------------------------

void Manager::HandlePeerUpdate(const Peer& update) {
  // This node's own announcements come back too. An empty ID is dropped, since it would create a
  // map entry that belongs to no peer.
  if (update.id == options_.self_id || update.id.str().empty()) return;
  logging::Debug(kCategory, "Received update for {} ({}) - status={} addrs={} publicAddr={}",
                 update.name, update.id.str(), update.status, AddrList(update.addresses),
                 update.public_addr);
  // Holds the usable addresses without duplicates, up to the cap. Names and other unusable entries
  // are left out before counting, so they don't take up places.
  std::vector<std::string> reported;
  for (const auto& a : update.addresses) {
    if (reported.size() >= kMaxAddressesPerPeer) break;
    if (StorableAddress(a) && std::find(reported.begin(), reported.end(), a) == reported.end()) {
      reported.push_back(a);
    }
  }
  Peer merged;
  {
    std::unique_lock lock(mu_);
    // Creates an empty entry for a peer seen for the first time, so that any usable address it
    // reports counts as news below.
    Peer& known = known_peers_[update.id];
    // Size and public address are saved now because known is overwritten before they are compared.
    const size_t known_addresses = known.addresses.size();
    const std::string known_public = known.public_addr;
    // Known addresses come first and new ones are added behind: {A, B} with a report of {B, C}
    // gives {A, B, C}. A full list takes no more, so a report can't push out older entries.
    std::vector<std::string> addresses = known.addresses;
    for (const auto& a : reported) {
      if (addresses.size() >= kMaxAddressesPerPeer) break;
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) {
        addresses.push_back(a);
      }
    }
    // The update replaces the status and other fields, but an empty name or public address keeps
    // the value known before.
    Peer next = update;
    next.addresses = std::move(addresses);
    if (next.name.empty()) next.name = known.name;
    if (next.public_addr.empty()) next.public_addr = known.public_addr;
    known = next;
    merged = std::move(next);
    // A race already under way, or the relay, may not have known of the
    // new address: a direct path is tried once they are done.
    const bool news = merged.addresses.size() > known_addresses ||
                      (!merged.public_addr.empty() && merged.public_addr != known_public);
    if (news && update.status != "offline") {
      auto conn = peers_.find(update.id);
      if (racing_.contains(update.id) ||
          (conn != peers_.end() && conn->second->connection_type == "relay")) {
        upgrade_wanted_.insert(update.id);
      }
    }
  }
  // Runs for offline updates too and covers addresses known already, so an address that is still
  // announced doesn't expire. mu_ is released by now.
  UpdateAddressFreshness(reported);

  if (update.status == "offline") {
    // An offline report never closes a connection: the server's view may be behind, and a dead
    // channel is found by CheckHealth.
    logging::Debug(kCategory, "Peer {} reported OFFLINE by discovery server", merged.name);
    std::shared_lock lock(mu_);
    if (peers_.contains(update.id)) {
      logging::Info(kCategory,
                    "Discovery says {} is offline, but we are connected. Ignoring disconnect.",
                    merged.name);
    }
    return;
  }
  // The connection may be a relayed one for which this update brought a new address, so an upgrade
  // is considered before returning.
  if (Connection(update.id)) {
    logging::Debug(kCategory, "Peer {} is already connected, skipping race.", merged.name);
    MaybeUpgrade(update.id);
    return;
  }
  // Outside the lock: a disk wait.
  state::Devices devices(*options_.db);
  auto paired = devices.PublicKey(update.id);
  // A failed lookup is treated like an unpaired peer: nothing is dialled, and the next update asks
  // again.
  if (!paired || !*paired) {
    logging::Debug(kCategory, "Peer {} is ONLINE but NOT PAIRED. Skipping auto-connect.",
                   merged.name);
    return;
  }
  logging::Info(kCategory,
                "Peer {} is ONLINE and PAIRED. Starting connection race with {} addresses.",
                merged.name, merged.addresses.size());
  StartRace(merged);
}

void Manager::HandlePaired(const core::PeerId& peer) {
  Peer known;
  {
    std::shared_lock lock(mu_);
    auto it = known_peers_.find(peer);
    if (it == known_peers_.end() || it->second.status == "offline") return;
    // Copied so that the shared lock ends before HandlePeerUpdate takes mu_ exclusively; a shared
    // mutex can't be upgraded by the thread that holds it.
    known = it->second;
  }
  logging::Debug(kCategory, "Peer {} is now paired; acting on its last presence ({})", known.name,
                 known.status);
  // Replays the stored presence. While the peer was unpaired, the update had stopped at the
  // pairing check, so pairing alone would start no race until the next announcement.
  HandlePeerUpdate(known);
}

void Manager::HandleLanPeerUpdate(const Peer& update) {
  if (update.id == options_.self_id || update.id.str().empty()) return;
  {
    std::unique_lock lock(mu_);
    // Remembers what the peer announced on this link. HandleConnectionRequest uses the set to
    // accept addresses that aren't routable, and the entry stays until RemovePeer.
    std::set<std::string>& lan = lan_addresses_[update.id];
    for (const auto& a : update.addresses) {
      if (lan.size() >= kMaxAddressesPerPeer) break;
      if (StorableAddress(a)) lan.insert(a);
    }
  }
  HandlePeerUpdate(update);
}

// Returns true if the peer is connected already or a race was started, which doesn't yet mean that
// it will succeed. False means that nothing will be dialled.
bool Manager::HandleConnectionRequest(const Peer& requester) {
  logging::Info(kReverse, "Received connection request from {} ({})", requester.name,
                requester.id.str());
  if (requester.id == options_.self_id || requester.id.str().empty()) return false;
  // Anyone can send a request through the server: only a device this node
  // paired with makes it dial.
  {
    state::Devices devices(*options_.db);
    auto key = p2p::StoredDeviceKey(devices, requester.id);
    if (!key || !*key) {
      logging::Warn(kReverse, "Ignoring connection request from unpaired device {}",
                    requester.id.str());
      return false;
    }
  }
  // The name and public address come from the request, while the address list is emptied and
  // rebuilt from entries that pass the checks.
  Peer peer = requester;
  // Someone else's discovery message must not point this node at its own
  // machine or link: only addresses another host could have, unless the
  // peer itself announced them on this link.
  peer.addresses.clear();
  {
    std::shared_lock lock(mu_);
    auto lan = lan_addresses_.find(peer.id);
    for (const auto& a : requester.addresses) {
      if (peer.addresses.size() >= kMaxAddressesPerPeer) break;
      const bool on_link = lan != lan_addresses_.end() && lan->second.contains(a);
      if (IsRoutableAddress(a) || (on_link && StorableAddress(a))) peer.addresses.push_back(a);
    }
    if (peers_.contains(peer.id)) {
      logging::Debug(kReverse, "Already connected to {}, ignoring request", peer.name);
      return true;
    }
  }
  // The public address gets no exception for the local link: if its host isn't routable it is
  // dropped. With no address left, the request is refused.
  if (!IsRoutableAddress(PublicHost(peer.public_addr))) peer.public_addr.clear();
  if (peer.addresses.empty() && peer.public_addr.empty()) {
    logging::Info(kReverse, "No address of {} this node may dial, not connecting back", peer.name);
    return false;
  }
  logging::Info(kReverse, "Initiating raceAndConnect to {}", peer.name);
  StartRace(peer);
  return true;
}

void Manager::HandleConnectionResponse(const std::string& request_id, bool accepted) {
  if (accepted) return;  // the peer's own connection ends the wait
  {
    std::unique_lock lock(mu_);
    // Only a request still waited for counts; anything else is forgotten.
    auto it = reverse_waits_.find(request_id);
    if (it == reverse_waits_.end()) return;
    // True marks the request as declined. The wait in RunFallbacks reads this flag and moves on to
    // the relay without waiting out its full time.
    it->second = true;
  }
  Wake();
}

void Manager::StartRace(const Peer& peer) {
  // The peer is captured by value, because the caller's object may be gone before the task runs.
  Spawn([this, peer](std::stop_token stop) { RaceAndConnect(peer, stop); });
}

// --- the race -------------------------------------------------------------------

std::shared_ptr<grpc::Channel> Manager::DialPeer(const std::string& target,
                                                 const core::PeerId& peer) {
  // The identity and key are read anew for this dial, so a device unpaired since the race began is
  // no longer dialled. Unreadable files, a failed lookup and a missing key all give a null
  // channel.
  auto identity = p2p::LoadTlsIdentity(options_.cert_path, options_.key_path);
  if (!identity) return nullptr;
  state::Devices devices(*options_.db);
  auto key = p2p::StoredDeviceKey(devices, peer);
  if (!key || !*key) return nullptr;
  return p2p::Dial(target, *identity, peer, **key);
}

// Runs one complete attempt for a peer: direct race first, then the fallbacks. The entry in
// racing_ is its slot, taken under the same lock as the check for an existing connection, so two
// tasks can't both pass.
void Manager::RaceAndConnect(Peer peer, std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    if (peers_.contains(peer.id)) {
      logging::Debug(kCategory, "Peer {} already connected, skipping connection attempt",
                     peer.name);
      return;
    }
    // A second race would only make a second connection to replace the
    // first one; the running race already tries every address known.
    if (!racing_.insert(peer.id).second) {
      logging::Debug(kCategory, "Peer {} is being raced already, skipping", peer.name);
      return;
    }
  }
  Outcome outcome = Outcome::kStop;
  // An exception must not get past this point, or the entry in racing_ would stay and block every
  // later race to this peer.
  try {
    outcome = [&] {
      if (peer.addresses.empty() && peer.public_addr.empty()) {
        logging::Debug(kCategory, "No addresses or public address for peer {}", peer.id.str());
        return Outcome::kStop;
      }
      // Only a paired device with a usable key is dialled: its key is what
      // the certificate check holds the server to, never the name alone.
      state::Devices devices(*options_.db);
      auto key = p2p::StoredDeviceKey(devices, peer.id);
      if (!key) {
        // An unusable key isn't retried: trying again wouldn't change what is stored.
        logging::Warn(kCategory, "Not connecting to {}: {}", peer.name, key.error().message);
        return Outcome::kStop;
      }
      if (!*key) {
        logging::Debug(kCategory, "Peer {} is not paired, not connecting", peer.name);
        return Outcome::kStop;
      }
      // An empty optional means that no address gave a usable channel, and only then are the
      // fallbacks tried. A channel whose handshake failed returns kRetry here and skips them.
      if (auto direct = RaceDirect(peer, **key, stop)) return *direct;
      if (stop.stop_requested()) return Outcome::kStop;
      logging::Debug(kCategory, "Direct connection failed for {}, attempting NAT traversal...",
                     peer.name);
      // True means that no reconnect is needed from here, which includes a relay session still
      // waiting for its event.
      return RunFallbacks(peer, stop) ? Outcome::kConnected : Outcome::kRetry;
    }();
  } catch (const std::exception& e) {
    logging::Error(kCategory, "connection race to {} failed: {}", peer.name, e.what());
    outcome = Outcome::kRetry;
  }
  {
    std::unique_lock lock(mu_);
    racing_.erase(peer.id);
  }
  // After the slot is free, so the reconnect's own race is not turned away.
  if (outcome == Outcome::kRetry && !stop.stop_requested()) ScheduleReconnect(peer.id);
}

std::optional<Manager::Outcome> Manager::RaceDirect(const Peer& peer,
                                                   const crypto::PublicKey& key,
                                                   std::stop_token stop) {
  // Candidates follow the priority order, with the public host added last unless it is listed
  // already, so the same host isn't dialled twice.
  std::vector<std::string> candidates = PrioritizeAddresses(peer.addresses);
  if (!peer.public_addr.empty()) {
    const std::string host = PublicHost(peer.public_addr);
    if (std::find(candidates.begin(), candidates.end(), host) == candidates.end()) {
      candidates.push_back(host);
    }
  }
  logging::Info(kCategory, "Racing {} addresses for {}: {} (public: {})", candidates.size(),
                peer.name, AddrList(candidates), peer.public_addr);
  auto identity = p2p::LoadTlsIdentity(options_.cert_path, options_.key_path);
  if (!identity) {
    logging::Error(kCategory, "Failed to load TLS credentials: {}", identity.error().message);
    // Without its own certificate this node can't dial any address, so neither the fallbacks nor a
    // retry are started.
    return Outcome::kStop;
  }
  std::vector<std::string> targets;
  // Every candidate is dialled on the configured peer port; a port given in the public address
  // isn't used here.
  for (const auto& c : candidates) targets.push_back(DialTarget(c, options_.peer_port));
  auto winner = RaceDial(
      targets,
      [&](const std::string& target) {
        logging::Debug(kCategory, "Trying {} for peer {}...", target, peer.name);
        return p2p::Dial(target, *identity, peer.id, key);
      },
      options_.timing.race_limit, stop,
      [](const std::string& target) { logging::Info(kCategory, "Success connecting via {}", target); });
  // Tested before the winner: a race cut short by shutdown says nothing about the addresses and
  // must not lead to the fallbacks.
  if (stop.stop_requested()) return Outcome::kStop;
  if (!winner) return std::nullopt;
  logging::Info(kCategory, "Race won! Connected to {} via {}", peer.name, winner->target);
  // Finalize also returns true when the peer refuses this node as unpaired. That maps to
  // kConnected so that no reconnect is scheduled.
  return Finalize(std::move(winner->channel), "direct", winner->target, peer, stop)
             ? Outcome::kConnected
             : Outcome::kRetry;
}

// Three answers: empty if punching gave no usable channel and the next method should be tried,
// true if the matter is settled, and false if the channel worked but the handshake failed and a
// retry is due.
std::optional<bool> Manager::TryHolePunch(const Peer& peer, std::stop_token stop) {
  const Fallbacks& fb = options_.fallbacks;
  if (peer.public_addr.empty() || !fb.hole_punch) return std::nullopt;
  logging::Info(kNat, "Attempting hole punch to {} at {}", peer.name, peer.public_addr);
  // The call yields an error, an empty value or the address that answered. An error and an empty
  // value both fall through to the empty return at the end.
  auto punched = fb.hole_punch(peer, options_.timing.hole_punch_deadline, stop);
  if (!punched) {
    logging::Error(kNat, "Hole punch failed for {}: {}", peer.name, punched.error().message);
  } else if (*punched) {
    logging::Info(kNat, "Hole punch successful to {}! UDP connection established at {}",
                  peer.name, **punched);
    // The port of the punched UDP address is dropped; the gRPC connection goes to the same host on
    // the peer port.
    const std::string target = DialTarget(SplitHost(**punched), options_.peer_port);
    logging::Info(kNat, "Attempting gRPC connection via punched hole to {}", target);
    auto channel = DialPeer(target, peer.id);
    // A null channel from DialPeer takes the same way out as one that isn't ready in time.
    if (channel &&
        WaitReady(*channel, Clock::now() + options_.timing.hole_punch_dial, stop)) {
      logging::Info(kNat, "Successfully connected to {} via hole punch!", target);
      // A failed handshake has been dealt with: the caller reconnects.
      return Finalize(std::move(channel), "holepunch", target, peer, stop);
    }
    logging::Error(kNat, "gRPC via hole punch failed for {}: {}", peer.name,
                   "connection not ready before the deadline");
  }
  return std::nullopt;
}

// Tries hole punch, reverse connection and relay, in this order. True tells the caller to schedule
// nothing, because the peer is connected, a relay session is pending or the node is stopping.
// False asks for a reconnect.
bool Manager::RunFallbacks(const Peer& peer, std::stop_token stop) {
  const Fallbacks& fb = options_.fallbacks;
  if (auto punched = TryHolePunch(peer, stop)) return *punched;
  // A stop counts as handled, so that shutdown neither starts another method nor schedules a
  // retry.
  if (stop.stop_requested()) return true;

  // Asked again before each use, because the link to the discovery server may drop during the
  // reverse wait.
  const auto discovery_up = [&] { return fb.discovery_connected && fb.discovery_connected(); };
  if (fb.request_connection && discovery_up()) {
    logging::Info(kReverse, "Requesting {} to connect to us instead", peer.name);
    // The nanosecond time sets this request apart from earlier ones to the same peer, so a late
    // answer to an old request finds no entry.
    const std::string request_id = fmt::format("revconn-{}-{}", peer.id.str(), UnixNanos());
    {
      // Entered before asking, so an answer that overtakes the call finds it.
      std::unique_lock lock(mu_);
      reverse_waits_[request_id] = false;
    }
    // If the request can't be sent, its entry is removed and the relay is tried next.
    if (auto r = fb.request_connection(peer.id, request_id); !r) {
      std::unique_lock lock(mu_);
      reverse_waits_.erase(request_id);
      logging::Error(kReverse, "Failed to request reverse connection: {}", r.error().message);
    } else {
      logging::Info(kReverse, "Waiting for {} to connect to us...", peer.name);
      // The peer answers by connecting to our server (an incoming peer) or
      // by another path registering a connection; either is success.
      bool back = false;
      bool declined = false;
      {
        std::unique_lock lock(wake_mu_);
        // The condition runs with wake_mu_ held and takes mu_, then incoming_mu_, one after the
        // other. MarkPeerActive, Finalize and HandleConnectionResponse wake it after changing the
        // state it reads. A result of false means a timeout or a stop.
        back = wake_.wait_for(lock, stop, options_.timing.reverse_wait, [&] {
          {
            std::shared_lock l(mu_);
            if (peers_.contains(peer.id)) return true;
            auto it = reverse_waits_.find(request_id);
            declined = it != reverse_waits_.end() && it->second;
          }
          return IsIncoming(peer.id) || declined;
        });
      }
      {
        std::unique_lock l(mu_);
        // Removed whatever the outcome, so an answer that arrives later is ignored and the map
        // doesn't grow.
        reverse_waits_.erase(request_id);
      }
      if (back && declined) {
        // Connected meanwhile after all? Then the refusal does not matter.
        {
          std::shared_lock l(mu_);
          back = peers_.contains(peer.id);
        }
        back = back || IsIncoming(peer.id);
        if (!back) logging::Info(kReverse, "{} declined to connect to us", peer.name);
      }
      // Tested before success or failure is judged, because a wait ended by shutdown would
      // otherwise be logged as a timeout and go on to the relay.
      if (stop.stop_requested()) return true;
      if (back) {
        logging::Info(kReverse, "Success! {} connected to us via reverse connection", peer.name);
        return true;
      }
      // A refusal has been logged already; this line is for a peer that stayed silent. Both cases
      // go on to the relay.
      if (!declined) {
        logging::Error(kReverse, "Peer {} did not connect within timeout", peer.id.str());
      }
    }
  }

  if (fb.request_relay && discovery_up()) {
    logging::Info(kRelay, "Attempting relay connection to {} via discovery server", peer.name);
    if (auto r = fb.request_relay(peer); r) {
      const std::string session_id = *r;
      {
        std::unique_lock lock(mu_);
        // Keeps the whole peer under the session ID, so that whoever handles the relay event can
        // fetch it through TakePendingRelay.
        pending_relay_sessions_[session_id] = peer;
      }
      logging::Info(kRelay, "Request sent. Waiting for async RelayConnected event for session {}",
                    session_id);
      // Without this, a session the server never connects would leave the
      // peer waiting for ever with no reconnect scheduled.
      Spawn([this, session_id](std::stop_token s) {
        if (Sleep(options_.timing.relay_connect_wait, s)) FailPendingRelay(session_id);
      });
      // Nothing is connected yet, but the duty to reconnect has passed to the pending session and
      // its timer.
      return true;
    } else {
      logging::Error(kRelay, "Failed to request relay: {}", r.error().message);
    }
  }
  logging::Warn(kCategory,
                "All connection methods failed for {} (direct + hole punch + reverse + relay)",
                peer.name);
  return false;
}

void Manager::MaybeUpgrade(const core::PeerId& id) {
  Peer peer;
  {
    // Starts an upgrade only for a relayed peer with unused news and no upgrade running. All
    // checks and both set changes happen under one lock, so two callers can't start the same
    // upgrade.
    std::unique_lock lock(mu_);
    auto conn = peers_.find(id);
    if (conn == peers_.end() || conn->second->connection_type != "relay") return;
    if (!upgrade_wanted_.contains(id) || upgrading_.contains(id)) return;
    auto known = known_peers_.find(id);
    if (known == known_peers_.end()) return;
    // Cleared before the attempt starts, not after it. An address learned during the attempt sets
    // the mark again, and the call at the end of UpgradeRelayed picks it up.
    upgrade_wanted_.erase(id);
    upgrading_.insert(id);
    peer = known->second;
  }
  Spawn([this, peer](std::stop_token stop) { UpgradeRelayed(peer, stop); });
}

// Tries the direct race and then a hole punch while the relayed connection stays in use. If one
// works, Finalize puts the new connection in its place. A failure schedules no reconnect, because
// the relay still carries the peer.
void Manager::UpgradeRelayed(Peer peer, std::stop_token stop) {
  logging::Info(kCategory, "Connected to {} through the relay only; trying a direct path",
                peer.name);
  try {
    state::Devices devices(*options_.db);
    auto key = p2p::StoredDeviceKey(devices, peer.id);
    if (key && *key && !RaceDirect(peer, **key, stop) && !stop.stop_requested() &&
        !TryHolePunch(peer, stop)) {
      logging::Info(kCategory, "No direct path to {}; staying on the relay", peer.name);
    }
  } catch (const std::exception& e) {
    // Caught here so that the entry in upgrading_ is always removed; if it stayed, MaybeUpgrade
    // would refuse this peer from then on.
    logging::Error(kCategory, "direct attempt to {} failed: {}", peer.name, e.what());
  }
  {
    std::unique_lock lock(mu_);
    upgrading_.erase(peer.id);
  }
  // News that arrived meanwhile gets its own attempt.
  if (!stop.stop_requested()) MaybeUpgrade(peer.id);
}

// --- completing a connection ----------------------------------------------------

bool Manager::Finalize(std::shared_ptr<grpc::Channel> channel, const std::string& connection_type,
                       const std::string& address, const Peer& peer, std::stop_token stop,
                       std::string* failure) {
  // Shakes hands and, if the peer accepts, registers the channel. False means that a retry makes
  // sense. True means registered or refused as unpaired; only the text in *failure tells these two
  // apart.
  std::shared_ptr<p2p::Tessary::Stub> stub = p2p::Tessary::NewStub(channel);
  p2p::HandshakeRequest req;
  req.set_peer_id(options_.self_id.str());
  req.set_peer_name(options_.self_name);
  p2p::HandshakeResponse resp;
  grpc::Status status;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + options_.timing.handshake_deadline);
    // Lets shutdown cut the call short. The callback is declared after ctx and so destroyed before
    // it, which means that TryCancel can't reach a dead context.
    std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
    status = stub->Handshake(&ctx, req, &resp);
  }
  // Stays empty if the peer's answer is accepted; any text in it means failure.
  std::string why;
  if (!status.ok()) {
    why = status.error_message();
  } else if (resp.peer_id() != peer.id.str()) {
    // The certificate was checked to name the peer; an answer naming anyone
    // else is not that peer speaking for itself.
    why = fmt::format("peer answered as {}, its certificate names {}", resp.peer_id(),
                      peer.id.str());
  } else if (!resp.success()) {
    why = "handshake refused";
  }
  if (!why.empty()) {
    logging::Error(kCategory, "Handshake failed with {}: {}", peer.name, why);
    if (failure) *failure = why;
    // Recognised by the message text, so the wording must match what the other side sends.
    if (why.find("peer not paired") != std::string::npos) {
      logging::Warn(kCategory, "Peer {} rejected us (not paired). Stopping reconnection attempts.",
                    peer.name);
      // Not retried; the caller must not either.
      if (failure) *failure = "peer not paired";
      return true;
    }
    return false;
  }
  logging::Info(kCategory, "Handshake successful with {} (ID: {}) via {}. Received {} shared folders.",
                peer.name, resp.peer_id(), connection_type, resp.shared_folders_size());
  // The peer has answered, so the next lost connection starts again with the shortest delay step.
  ResetBackoff(peer.id);
  // Done before mu_ is taken because it writes to the database.
  StorePendingShares(resp);

  auto conn = std::make_shared<PeerConnection>();
  conn->channel = std::move(channel);
  conn->stub = std::move(stub);
  conn->info = peer;
  conn->connection_type = connection_type;
  conn->address = address;
  conn->connected_at = conn->last_ping = Clock::now();
  std::shared_ptr<PeerConnection> replaced;
  {
    std::unique_lock lock(mu_);
    const std::string host = SplitHost(address);
    auto known = known_peers_.find(peer.id);
    // A relayed connection's address is a local bridge, not where the peer
    // can be dialled.
    if (connection_type != "relay" && StorableAddress(host) && known != known_peers_.end()) {
      // The list shrinks to the host that worked: {A, B, C} connected through B becomes {B}. Later
      // presence updates can add the others again.
      known->second.addresses = {host};
      logging::Debug(kCategory, "Updated {} addresses to connected address: {}", peer.name, host);
    }
    auto& slot = peers_[peer.id];
    // The old connection is only taken out under the lock; letting go of it and calling the
    // callbacks wait until mu_ is free.
    replaced = std::exchange(slot, conn);
  }
  if (replaced) {
    // Never two live connections (and two sync loops) for one peer.
    logging::Info(kCategory, "Replaced the {} connection to {} with a {} one",
                  replaced->connection_type, peer.name, connection_type);
    // This reference is dropped before listeners hear of the disconnect, and they hear of it
    // before on_connected. They therefore see the old connection end before the new one begins.
    replaced.reset();
    if (options_.on_disconnected) options_.on_disconnected(peer.id);
  }
  if (options_.on_connected) options_.on_connected(peer.id, conn);
  // The new entry in peers_ may be what a reverse wait in RunFallbacks is looking for.
  Wake();
  // News that arrived during the race was only marked in upgrade_wanted_; now that the relay is
  // up, it can be acted on.
  if (connection_type == "relay") MaybeUpgrade(peer.id);
  return true;
}

void Manager::StorePendingShares(const p2p::HandshakeResponse& resp) {
  state::Devices devices(*options_.db);
  // Finalize has compared this ID with the expected peer before calling, so offers can't be filed
  // under another device.
  const core::PeerId from(resp.peer_id());
  int stored = 0;
  std::vector<std::string> listed;
  for (const auto& f : resp.shared_folders()) {
    state::PendingShare offer;
    offer.remote_folder_id = f.folder_id();
    offer.peer_id = from;
    offer.peer_name = resp.peer_name();
    offer.label = f.label();
    offer.file_count = f.file_count();
    offer.total_size = f.total_size();
    offer.discovered_at = UnixSeconds();
    if (auto r = devices.RecordPendingShare(offer); !r) {
      logging::Error(kCategory, "Failed to store pending share {}: {}", f.folder_id(),
                     r.error().message);
    } else {
      ++stored;
    }
    // Listed even if storing failed: the peer still makes the offer, so an older record of it must
    // survive the cleanup below.
    listed.push_back(f.folder_id());
  }
  // Offers the peer no longer makes are dropped.
  auto n = devices.DropPendingSharesExcept(from, listed);
  if (!n) {
    logging::Error(kCategory, "Failed to clean up stale pending shares from {}: {}",
                   resp.peer_name(), n.error().message);
  } else if (*n > 0 && !listed.empty()) {
    logging::Info(kCategory, "Cleaned up {} stale pending shares from {}", *n, resp.peer_name());
  } else if (*n > 0) {
    logging::Info(kCategory,
                  "Cleaned up {} stale pending shares from {} (no longer sharing anything)", *n,
                  resp.peer_name());
  }
  logging::Debug(kCategory, "Inserted {} pending shares from {}", stored, resp.peer_name());
}

// Lets a caller outside the race hand in a ready channel, such as a relayed one, and turns
// Finalize's two-part answer into a plain result. It schedules the reconnect itself, so the caller
// doesn't have to.
core::Result<void> Manager::CompleteConnection(std::shared_ptr<grpc::Channel> channel,
                                               const std::string& connection_type,
                                               const std::string& address, const Peer& peer) {
  std::string failure;
  if (Finalize(std::move(channel), connection_type, address, peer, shutdown_.get_token(),
               &failure) &&
      failure.empty()) {
    return {};
  }
  if (failure != "peer not paired" && !shutdown_.stop_requested()) ScheduleReconnect(peer.id);
  return core::Fail(core::Errc::kPeer, "handshake: " + failure);
}

// Finding and removing happen under one lock, so the event handler and the timeout can't both get
// the same session. The one that comes second receives an empty result.
std::optional<Peer> Manager::TakePendingRelay(const std::string& session_id) {
  std::unique_lock lock(mu_);
  auto it = pending_relay_sessions_.find(session_id);
  if (it == pending_relay_sessions_.end()) return std::nullopt;
  Peer p = std::move(it->second);
  pending_relay_sessions_.erase(it);
  return p;
}

void Manager::FailPendingRelay(const std::string& session_id) {
  auto peer = TakePendingRelay(session_id);
  if (!peer) return;
  logging::Warn(kRelay, "Relay session {} to {} failed", session_id, peer->name);
  ScheduleReconnect(peer->id);
}

// The IDs are collected first, because FailPendingRelay takes mu_ itself and removes entries from
// this map. A session taken in the meantime is simply skipped.
void Manager::FailPendingRelaysTo(const core::PeerId& peer) {
  std::vector<std::string> sessions;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : pending_relay_sessions_) {
      if (p.id == peer) sessions.push_back(id);
    }
  }
  for (const auto& id : sessions) FailPendingRelay(id);
}

// --- incoming peers -------------------------------------------------------------

void Manager::MarkPeerActive(const core::PeerId& peer, const std::string& name,
                             const std::string& remote_host) {
  size_t incoming = 0;
  {
    std::unique_lock lock(incoming_mu_);
    // Inserts the peer or renews its time. The two mutexes are taken one after the other here and
    // never held together.
    incoming_peers_[peer] = Now();
    incoming = incoming_peers_.size();
  }
  {
    std::unique_lock lock(mu_);
    // A relayed caller shows up with its ID (or the bridge's loopback
    // address) as host: neither is where it can be dialled.
    const bool dialable = StorableAddress(remote_host) && IsRoutableAddress(remote_host);
    auto it = known_peers_.find(peer);
    if (it != known_peers_.end()) {
      if (dialable) {
        // The host a call really came from replaces the whole list, since it is known to be in
        // use.
        it->second.addresses = {remote_host};
        logging::Debug(kCategory, "Updated peer {} address to actual connected IP: {}", name,
                       remote_host);
      }
      it->second.status = "connected";
    } else {
      // An unknown caller gets an entry too; without one, a later reconnect task would find no
      // peer and end.
      Peer p;
      p.id = peer;
      p.name = name;
      p.status = "connected";
      if (dialable) p.addresses = {remote_host};
      known_peers_[peer] = std::move(p);
    }
  }
  logging::Info(kCategory, "MarkPeerActive: {} ({}) active. Remote: {}. Incoming map size: {}",
                name, peer.str(), remote_host, incoming);
  // Ends a reverse wait for this peer; both locks are released by now, as Wake requires.
  Wake();
}

// Also adds a peer that has just expired, so a single call is enough to count as incoming again.
void Manager::KeepAlivePeer(const core::PeerId& peer) {
  std::unique_lock lock(incoming_mu_);
  incoming_peers_[peer] = Now();
}

bool Manager::IsIncoming(const core::PeerId& peer) {
  std::shared_lock lock(incoming_mu_);
  return incoming_peers_.contains(peer);
}

void Manager::CleanupIncoming() {
  const auto now = Now();
  std::unique_lock lock(incoming_mu_);
  for (auto it = incoming_peers_.begin(); it != incoming_peers_.end();) {
    // Only entries older than the limit go; one exactly at it stays for another round. No callback
    // runs, because an incoming peer has no entry in peers_ on its own account.
    if (now - it->second > options_.timing.incoming_expiry) {
      logging::Info(kCategory, "Removing stale incoming peer {} (inactive for >{})",
                    it->first.str(), DurationText(options_.timing.incoming_expiry));
      it = incoming_peers_.erase(it);
    } else {
      ++it;
    }
  }
}

// --- health and reconnection -----------------------------------------------------

void Manager::CheckHealth() {
  std::vector<std::pair<core::PeerId, std::shared_ptr<PeerConnection>>> snapshot;
  {
    // The copied pointers keep the connections alive while they are probed without the lock.
    // Probing runs one by one, up to 3 s each, so ten silent peers can take 30 s and must not
    // block other threads.
    std::shared_lock lock(mu_);
    snapshot.assign(peers_.begin(), peers_.end());
  }
  for (auto& [id, conn] : snapshot) {
    // A connection whose peer went away drops to IDLE, which looks healthy
    // until something tries it; the check makes that try.
    const grpc_connectivity_state s =
        SettledState(*conn->channel, Clock::now() + kHealthProbe, shutdown_.get_token());
    // A probe cut short by shutdown says nothing about the peer, so its state isn't judged.
    if (shutdown_.stop_requested()) return;
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN) {
      logging::Warn(kKeepalive, "Peer {} connection unhealthy ({}), removing", conn->info.name,
                    StateName(s));
      bool removed = false;
      {
        std::unique_lock lock(mu_);
        auto it = peers_.find(id);
        // Only this connection: a newer one registered meanwhile is not judged
        // by the old one's state.
        if (it != peers_.end() && it->second == conn) {
          peers_.erase(it);
          removed = true;
        }
      }
      // Releases the snapshot's reference before the callback, so that this loop doesn't keep the
      // dead channel open.
      conn.reset();
      if (removed) {
        logging::Warn(kKeepalive, "Disconnected from peer {}, scheduling reconnect", id.str());
        if (options_.on_disconnected) options_.on_disconnected(id);
        ScheduleReconnect(id);
      }
      continue;
    }
    std::unique_lock lock(mu_);
    auto it = peers_.find(id);
    // Renews the time for any state that isn't a failure, again only if this connection is still
    // the registered one.
    if (it != peers_.end() && it->second == conn) it->second->last_ping = Clock::now();
  }
}

// Removes the connection under the lock, so of two callers reporting the same loss only one gets
// past the check, and the callback and the reconnect happen once.
void Manager::HandleDisconnection(const core::PeerId& peer) {
  std::shared_ptr<PeerConnection> conn;
  {
    std::unique_lock lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    conn = std::move(it->second);
    peers_.erase(it);
  }
  conn.reset();
  logging::Warn(kKeepalive, "Disconnected from peer {}, scheduling reconnect", peer.str());
  if (options_.on_disconnected) options_.on_disconnected(peer);
  ScheduleReconnect(peer);
}

void Manager::ScheduleReconnect(const core::PeerId& peer) {
  std::chrono::milliseconds delay{};
  int attempt = 0;
  {
    std::lock_guard lock(reconnect_mu_);
    // Checked under the mutex that Shutdown uses to set the flag, so nothing is scheduled after
    // that.
    if (is_shutting_down_) return;
    // Uses the old count and then raises it: a new peer starts at 0, which is logged as attempt 1,
    // and the next call uses 1.
    attempt = reconnect_backoff_[peer]++;
  }
  delay = ReconnectDelay(attempt, options_.timing.reconnect_unit);
  logging::Debug(kReconnect, "Will attempt to reconnect to {} in {} (attempt {})", peer.str(),
                 DurationText(delay), attempt + 1);
  Spawn([this, peer, delay](std::stop_token stop) {
    if (!Sleep(delay, stop)) return;
    std::optional<Peer> known;
    bool connected = false;
    {
      std::shared_lock lock(mu_);
      auto it = known_peers_.find(peer);
      if (it != known_peers_.end()) known = it->second;
      connected = peers_.contains(peer);
    }
    // A removed peer has no entry in known_peers_, so this is also where its reconnects end. A
    // connection made during the delay ends them as well.
    if (!known || connected) return;
    if (IsIncoming(peer)) {
      // Its calls to us may have been its last: an entry that is fading out
      // must not end the attempts, so look again after the next delay.
      ScheduleReconnect(peer);
      return;
    }
    logging::Debug(kReconnect, "Attempting reconnection to {}", peer.str());
    // Runs within this task. If the race fails, RaceAndConnect schedules the next attempt itself,
    // so the chain goes on without a loop here.
    RaceAndConnect(*known, stop);
  });
}

void Manager::ResetBackoff(const core::PeerId& peer) {
  std::lock_guard lock(reconnect_mu_);
  reconnect_backoff_.erase(peer);
}

// Counts attempts scheduled since the last successful handshake, including one whose delay is
// still running.
int Manager::ReconnectAttempts(const core::PeerId& peer) {
  std::lock_guard lock(reconnect_mu_);
  auto it = reconnect_backoff_.find(peer);
  return it == reconnect_backoff_.end() ? 0 : it->second;
}

// --- addresses -------------------------------------------------------------------

void Manager::UpdateAddressFreshness(const std::vector<std::string>& addresses) {
  const auto now = Now();
  std::lock_guard lock(address_mu_);
  for (const auto& a : addresses) address_last_seen_[a] = now;
}

void Manager::CleanupAddresses() {
  const auto now = Now();
  // Takes mu_ before address_mu_. Code that needs both must keep this order;
  // UpdateAddressFreshness takes only the second.
  std::unique_lock lock(mu_);
  std::lock_guard alock(address_mu_);
  // Old times are removed first, so the lists below are filtered by the times that remain.
  std::erase_if(address_last_seen_, [&](const auto& e) {
    return now - e.second > options_.timing.address_expiry;
  });
  for (auto& [id, peer] : known_peers_) {
    peer.addresses = FreshAddresses(peer.addresses, address_last_seen_);
  }
}

// --- the peer list and removal -----------------------------------------------------

std::vector<Peer> Manager::GetPeers() {
  std::vector<Peer> out;
  // An unreadable list is logged and shown empty: the dashboard shows what it can.
  auto devices = state::Devices(*options_.db).DevicesWithFolders();
  if (!devices) {
    logging::Error(kCategory, "Failed to list peers: {}", devices.error().message);
    return out;
  }
  // The database decides who is listed: only stored devices appear, and a peer known from presence
  // alone doesn't.
  for (state::DeviceFolders& d : *devices) {
    if (d.id == options_.self_id) continue;
    Peer p;
    p.id = d.id;
    p.name = std::move(d.name);
    p.status = "disconnected";
    p.is_paired = true;
    for (state::DeviceFolder& f : d.folders) {
      p.shared_folders.push_back({std::move(f.folder_id), std::move(f.label), std::move(f.mode)});
    }
    out.push_back(std::move(p));
  }
  // Both locks are held together, mu_ first, so that a peer moving between the two maps is seen in
  // one consistent state.
  std::shared_lock lock(mu_);
  std::shared_lock ilock(incoming_mu_);
  for (Peer& p : out) {
    if (auto k = known_peers_.find(p.id); k != known_peers_.end()) {
      p.addresses = k->second.addresses;
      p.public_addr = k->second.public_addr;
      // Sources are applied from weakest to strongest: "disconnected", then the last reported
      // status, then a live or incoming connection. A peer reported offline but still connected is
      // shown as "connected".
      if (!k->second.status.empty()) p.status = k->second.status;
    }
    if (auto c = peers_.find(p.id); c != peers_.end()) {
      p.status = "connected";
      p.connection_type = c->second->connection_type;
    } else if (incoming_peers_.contains(p.id)) {
      p.status = "connected";
      p.connection_type = "incoming";
      logging::Debug(kCategory, "GetPeers: Peer {} is INCOMING active.", p.name);
    }
  }
  return out;
}

// Returns a shared pointer, so the connection object stays usable for the caller even if it is
// removed from the map right after.
std::shared_ptr<PeerConnection> Manager::Connection(const core::PeerId& peer) {
  std::shared_lock lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : it->second;
}

core::Result<void> Manager::UnpairPeer(const core::PeerId& peer) {
  // Needs a connection this node made: a peer that is only incoming has no stub to call and gives
  // kNotFound. The copy keeps the stub alive during the call.
  std::shared_ptr<PeerConnection> conn = Connection(peer);
  if (!conn) return core::Fail(core::Errc::kNotFound, "peer not connected");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + options_.timing.unpair_deadline);
  std::stop_callback cancel(shutdown_.get_token(), [&ctx] { ctx.TryCancel(); });
  p2p::UnpairRequest req;
  req.set_peer_id(options_.self_id.str());
  p2p::UnpairResponse resp;
  // Only tells the peer. Local records are left as they are, and forgetting the peer here is up to
  // RemovePeer.
  grpc::Status s = conn->stub->Unpair(&ctx, req, &resp);
  if (!s.ok()) {
    return core::Fail(core::Errc::kPeer, "failed to send unpair request: " + s.error_message());
  }
  return {};
}

// Forgets the peer without scheduling a reconnect, unlike HandleDisconnection. Tasks that already
// wait for their delay find no known peer and end.
void Manager::RemovePeer(const core::PeerId& peer) {
  std::shared_ptr<PeerConnection> conn;
  {
    std::unique_lock lock(mu_);
    if (auto it = peers_.find(peer); it != peers_.end()) {
      conn = std::move(it->second);
      peers_.erase(it);
    }
    known_peers_.erase(peer);
    lan_addresses_.erase(peer);
  }
  {
    std::unique_lock lock(incoming_mu_);
    incoming_peers_.erase(peer);
  }
  logging::Info(kCategory, "Removed peer {} from all tracking", peer.str());
  if (conn) {
    conn.reset();
    if (options_.on_disconnected) options_.on_disconnected(peer);
  }
}

// --- shutdown ----------------------------------------------------------------------

void Manager::Shutdown() {
  // A later call, such as the one from the destructor after an explicit Shutdown, returns here.
  if (tasks_.closed()) return;
  logging::Info(kShutdown, "Initiating graceful shutdown...");
  {
    std::lock_guard lock(reconnect_mu_);
    // Set before the stop request, so that tasks failing because of the stop can't schedule new
    // reconnects.
    is_shutting_down_ = true;
  }
  shutdown_.request_stop();
  tasks_.Close();  // joins: every wait of a task ends on the stop request
  std::map<core::PeerId, std::shared_ptr<PeerConnection>> closing;
  {
    std::unique_lock lock(mu_);
    // Done after the join, so no task can register a connection behind it. The swap empties the
    // map under the lock, and closing and callbacks then run without it.
    closing.swap(peers_);
  }
  for (auto& [id, conn] : closing) {
    logging::Info(kShutdown, "Closing connection to {}", id.str());
    conn.reset();
    if (options_.on_disconnected) options_.on_disconnected(id);
  }
  logging::Info(kShutdown, "Graceful shutdown complete");
}

}  // namespace network
