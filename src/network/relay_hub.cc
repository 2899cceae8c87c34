/*
 * Tracks relay sessions from request to teardown. An ID enters pending_ in Request and moves to
 * sessions_ when HandleRelayConnected sees it; an unknown ID opens a session in which this node is
 * the target. An initiator session dials gRPC through a RelayBridge and is watched on its own
 * thread, while a target session goes through listener_ to the ServeTargets thread, which bridges
 * it to the local server. Failures only mark a session; the Housekeep thread alone removes and
 * disposes of it, once `starting` is false. mu_ guards the maps and is not held while option
 * callbacks run or threads are joined.
 */
#include "network/relay_hub.h"

#include <algorithm>
#include <utility>

#include "logging/logging.h"
#include "p2p/credentials.h"
#include "p2p/server.h"

namespace network {

namespace {
// How long a watcher sleeps at most before it looks at `over` again.
constexpr auto kWatchSlice = std::chrono::milliseconds(100);
}  // namespace

RelayHub::RelayHub(Options options) : options_(std::move(options)) {
  targets_ = std::thread([this] { ServeTargets(); });
  housekeeper_ = std::thread([this] { Housekeep(); });
}

RelayHub::~RelayHub() { Stop(); }

core::Result<std::string> RelayHub::Request(const core::PeerId& peer,
                                            const crypto::PublicKey& peer_key) {
  std::string id = crypto::NewUuidV4();
  {
    std::lock_guard lock(mu_);
    if (stopped_) return core::Fail(core::Errc::kCancelled, "relay hub stopped");
    // Requests still waiting count as well: with a limit of 8, five pending and three open refuse
    // the next one.
    if (pending_.size() + sessions_.size() >= options_.max_sessions) {
      return core::Fail(core::Errc::kIo, "too many relay sessions");
    }
    // Entered before asking, so an answer that overtakes the call finds it.
    pending_[id] = Pending{peer, peer_key, core::Clock::now() + options_.connect_timeout};
  }
  // Wakes the housekeeper, which may be sleeping towards a later deadline than the new one.
  changed_.notify_all();
  if (auto r = options_.client->RequestRelay(peer.str(), id); !r) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return core::WrapFail(r.error(), "request relay");
  }
  return id;
}

void RelayHub::HandleRelayConnected(const discovery::RelayConnectedPayload& ev) {
  logging::Info(kRelayCategory, "Relay connected session={} peer={}", ev.session_id, ev.peer_id);
  auto s = std::make_unique<Session>();
  s->id = ev.session_id;
  Session* session = nullptr;  // owned by sessions_ once entered
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (sessions_.contains(ev.session_id)) {
      logging::Warn(kRelayCategory, "Relay session {} is already open; ignoring", ev.session_id);
      return;
    }
    auto it = pending_.find(ev.session_id);
    // Looked up before the other cases: an ID we gave up on is no longer in pending_ and would
    // otherwise be taken for a new session with us as the target.
    if (std::find(expired_.begin(), expired_.end(), ev.session_id) != expired_.end()) {
      logging::Warn(kRelayCategory, "Relay session {} connected after we gave up on it; closing",
                    ev.session_id);
      s.reset();
    } else if (it != pending_.end()) {
      // No limit check in this case, as the request was already counted while pending.
      s->initiator = true;
      s->peer = it->second.peer;
      s->key = it->second.key;
      pending_.erase(it);
    } else if (sessions_.size() + pending_.size() >= options_.max_sessions) {
      logging::Warn(kRelayCategory, "Refusing relay session {} from {}: too many sessions",
                    ev.session_id, ev.peer_id);
      s.reset();
    } else {
      s->peer = core::PeerId(ev.peer_id);
    }
    if (s) {
      s->deadline = core::Clock::now() + options_.connect_timeout;
      // Keeps Housekeep from freeing the session, so the raw pointer stays valid after the lock is
      // released.
      s->starting = true;
      // The RelayConn's remote end is the peer we asked for (initiator), not
      // whoever the server names.
      s->conn = std::make_shared<discovery::RelayConn>(*options_.client, s->id, s->peer.str());
      session = s.get();
      sessions_[session->id] = std::move(s);
    }
  }
  if (!session) {
    // Tells the server to end it; a refusal needs no further record.
    if (auto r = options_.client->CloseRelay(ev.session_id); !r) {
      logging::Debug(kRelayCategory, "Closing refused relay session {}: {}", ev.session_id,
                     r.error().message);
    }
    return;
  }
  // Only logged: StartInitiator dials with the peer and key saved by Request, so the name in the
  // event decides nothing.
  if (session->initiator && session->peer.str() != ev.peer_id) {
    logging::Warn(kRelayCategory,
                  "Relay session {} names peer {} but we asked for {}; only {} is accepted",
                  session->id, ev.peer_id, session->peer.str(), session->peer.str());
  }
  options_.client->AttachRelaySession(session->id, session->conn);
  if (session->initiator) {
    StartInitiator(*session);
  } else {
    logging::Info(kRelayCategory, "We are target for session {}. Injecting into listener.",
                  session->id);
    auto conn = session->conn;
    const std::string id = session->id;
    {
      std::lock_guard lock(mu_);
      // Cleared before Push because StartTarget sets it again on the other thread. Clearing it
      // afterwards could undo that and let Housekeep free the session while it is being bridged.
      session->starting = false;
    }
    changed_.notify_all();
    // `session` may be gone from here on: it is only reached by ID.
    if (auto r = listener_.Push(conn); !r) {
      logging::Error(kRelayCategory, "Failed to push to listener: {}", r.error().message);
      Fail(id, r.error());
    }
  }
}

// Runs on the caller's thread with `starting` set, which keeps `s` alive. Every way out must go
// through finish_start: a session left starting is never collected, and Stop would wait for it
// without end.
void RelayHub::StartInitiator(Session& s) {
  logging::Info(kRelayCategory, "We are initiator for session {}. Dialing gRPC...", s.id);
  auto finish_start = [&](std::optional<core::Error> failure) {
    {
      std::lock_guard lock(mu_);
      s.starting = false;
      if (failure && !s.failed) s.failed = std::move(failure);
    }
    changed_.notify_all();
  };
  auto identity = p2p::LoadTlsIdentity(options_.cert_path, options_.key_path);
  if (!identity) {
    logging::Error(kRelayCategory, "Failed to load TLS credentials: {}", identity.error().message);
    finish_start(identity.error());
    return;
  }
  auto bridge = std::make_unique<RelayBridge>(
      s.conn, [this, id = s.id](const core::Error& why) { Fail(id, why); });
  auto port = bridge->StartInitiator(s.deadline);
  if (!port) {
    logging::Error(kRelayCategory, "Failed to dial gRPC over relay: {}", port.error().message);
    {
      std::lock_guard lock(mu_);
      // Kept even though it failed to start, so that Dispose ends it through Stop, which also
      // closes the RelayConn.
      s.bridge = std::move(bridge);
    }
    finish_start(port.error());
    return;
  }
  auto channel = p2p::Dial("127.0.0.1:" + std::to_string(*port), *identity, s.peer, s.key);
  std::thread watcher([this, sp = &s, channel] { WatchChannel(sp, channel); });
  {
    std::lock_guard lock(mu_);
    s.bridge = std::move(bridge);
    s.watcher = std::move(watcher);
  }
  finish_start(std::nullopt);
}

// Ends in one of four ways: ready, failed, out of time, or `over` set elsewhere. After ready the
// watcher is finished, and a later break is reported by the bridge through Fail.
void RelayHub::WatchChannel(Session* s, std::shared_ptr<grpc::Channel> channel) {
  auto state = channel->GetState(/*try_to_connect=*/true);
  while (!s->over.load()) {
    if (state == GRPC_CHANNEL_READY) {
      {
        std::lock_guard lock(mu_);
        s->connected = true;
      }
      logging::Info(kRelayCategory, "Relay session {} carries an authenticated channel to {}",
                    s->id, s->peer.str());
      // Called without mu_, so it may query the hub. It must not call Stop, which waits for
      // Housekeep, which in turn joins this thread.
      if (options_.on_connected) options_.on_connected(RelayedChannel{s->peer, s->id, channel});
      return;
    }
    // The bridge takes one connection only: a channel that failed once
    // cannot come back through this session.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      logging::Error(kRelayCategory, "Failed to dial gRPC over relay: {} did not authenticate",
                     s->peer.str());
      Fail(s->id, core::Error{core::Errc::kPeer, "peer did not authenticate over relay"});
      return;
    }
    const auto now = core::Clock::now();
    if (now >= s->deadline) {
      logging::Error(kRelayCategory, "Failed to dial gRPC over relay: timed out");
      Fail(s->id, core::Error{core::Errc::kIo, "relay channel not ready in time"});
      return;
    }
    channel->WaitForStateChange(state, std::min(s->deadline, now + kWatchSlice));
    state = channel->GetState(false);
  }
}

void RelayHub::ServeTargets() {
  for (;;) {
    auto conn = listener_.Accept();
    if (!conn) return;  // closed by Stop
    StartTarget(*conn);
  }
}

void RelayHub::StartTarget(const std::shared_ptr<discovery::RelayConn>& conn) {
  const std::string id = conn->SessionID();
  Session* s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->failed) return;  // ended while queued
    s = it->second.get();
    // Set under the same lock as the lookup, so Housekeep cannot free the session between the two.
    s->starting = true;
  }
  std::optional<core::Error> failure;
  auto bridge = std::make_unique<RelayBridge>(
      conn, [this, id](const core::Error& why) { Fail(id, why); });
  int server_port = 0;
  if (!options_.server) {
    failure = core::Error{core::Errc::kInternal, "no peer server to bridge into"};
  } else {
    auto r = bridge->StartTarget(options_.server->relay_port(), [&](int local_port) {
      server_port = local_port;
      options_.server->NoteRelayedPeer(local_port, s->peer);
    });
    if (!r) failure = r.error();
  }
  if (failure) {
    logging::Error(kRelayCategory, "Failed to bridge relay session {}: {}", id, failure->message);
  }
  {
    std::lock_guard lock(mu_);
    s->bridge = std::move(bridge);
    s->server_port = server_port;
    s->starting = false;
    if (failure && !s->failed) s->failed = std::move(failure);
  }
  changed_.notify_all();
}

void RelayHub::HandleRelayError(const discovery::RelayErrorPayload& ev) {
  std::optional<Pending> gone;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(ev.session_id);
    if (it == pending_.end()) return;  // an open session's sink hears it itself
    gone = std::move(it->second);
    Forget(it->first);
    pending_.erase(it);
  }
  logging::Warn(kRelayCategory, "Relay session {} to {} failed: {}", ev.session_id,
                gone->peer.str(), ev.error);
  if (options_.on_failed) {
    options_.on_failed(gone->peer, core::Error{core::Errc::kPeer, "relay refused: " + ev.error});
  }
}

// Only marks the session, since its callers include the bridge and watcher threads that Dispose
// joins; tearing down here would make a thread wait for itself. The first reason stands, and an
// unknown ID is ignored.
void RelayHub::Fail(const std::string& session_id, const core::Error& why) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second->failed) return;
    it->second->failed = why;
    it->second->over = true;
  }
  changed_.notify_all();
}

// The caller holds mu_. The oldest IDs drop out first: with room for two, remembering a, b and c
// leaves b and c.
void RelayHub::Forget(const std::string& session_id) {
  expired_.push_back(session_id);
  while (expired_.size() > options_.max_expired_remembered) expired_.pop_front();
}

void RelayHub::Housekeep() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = core::Clock::now();
    std::vector<Pending> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (stopped_ || it->second.deadline <= now) {
        logging::Warn(kRelayCategory, "Relay session {} to {} was not connected in time",
                      it->first, it->second.peer.str());
        Forget(it->first);
        expired.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::unique_ptr<Session>> done;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A failed session that is still starting stays for a later pass; whoever is starting it
      // clears the flag and notifies.
      if (it->second->failed && !it->second->starting) {
        done.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    const bool stopped = stopped_;
    if (!expired.empty() || !done.empty()) {
      // Dispose joins threads that may be waiting for mu_ in Fail, so holding it here would
      // deadlock.
      lock.unlock();
      for (auto& p : expired) {
        if (!stopped && options_.on_failed) {
          options_.on_failed(p.peer, core::Error{core::Errc::kIo, "relay session not connected"});
        }
      }
      for (auto& s : done) Dispose(std::move(s));
      lock.lock();
      continue;
    }
    if (stopped_ && sessions_.empty()) return;
    auto next = core::TimePoint::max();
    // Open sessions set no wake-up time; what ends them comes with a notify.
    for (const auto& [id, p] : pending_) next = std::min(next, p.deadline);
    changed_.wait_until(lock, next);
  }
}

// The order matters: `over` and the join come first so the watcher is done with the session, then
// the bridge's threads are stopped, and only then are the client and server told to drop it.
// Housekeep has already taken it out of sessions_, so a late Fail finds nothing.
void RelayHub::Dispose(std::unique_ptr<Session> s) {
  s->over = true;
  if (s->watcher.joinable()) s->watcher.join();
  if (s->bridge) {
    s->bridge->Stop();
  } else if (auto r = s->conn->Close(); !r) {
    logging::Debug(kRelayCategory, "Closing relay session {}: {}", s->id, r.error().message);
  }
  options_.client->DetachRelaySession(s->id);
  if (s->server_port != 0 && options_.server) options_.server->ForgetRelayedPeer(s->server_port);
  const core::Error why = s->failed.value_or(core::Error{core::Errc::kCancelled, "stopped"});
  logging::Info(kRelayCategory, "Relay session {} with {} ended: {}", s->id, s->peer.str(),
                why.message);
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
  }
  // A target's peer is not reported, as nothing here asked for it. An initiator's is, even if
  // on_connected ran for it earlier.
  if (s->initiator && !stopped && options_.on_failed) options_.on_failed(s->peer, why);
}

size_t RelayHub::PendingRequests() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t RelayHub::OpenSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void RelayHub::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ && !housekeeper_.joinable()) return;
    stopped_ = true;
    for (auto& [id, s] : sessions_) {
      if (!s->failed) s->failed = core::Error{core::Errc::kCancelled, "relay hub stopped"};
      s->over = true;
    }
  }
  changed_.notify_all();
  listener_.Close();
  if (targets_.joinable()) targets_.join();
  // Housekeep returns only with sessions_ empty, and stopped_ lets no new one in, so no session is
  // left after this.
  if (housekeeper_.joinable()) housekeeper_.join();
}

}  // namespace network
