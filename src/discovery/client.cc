/*
 * Keeps one signed-in connection to a discovery server and turns its messages into queued events
 * and relay streams. Start dials the configured URLs, then runs a maintenance thread that sends
 * heartbeats and redials after a loss. OnMessage, on the io thread, answers the server's
 * challenge, registers after success and sorts the other messages. Write blocks its caller, so
 * code on the io thread uses the session's asynchronous Write. mu_ guards the connection state,
 * relay_mu_ the relay sinks and buffers, relay_wait_mu_ the counter that wakes relay waiters.
 * Close is final: a closed client does not connect again.
 */
#include "discovery/client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <future>

#include "core/time.h"
#include "discovery/detail/transport.h"
#include "logging/logging.h"

namespace discovery {

namespace asio = boost::asio;
using detail::Session;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::string_view kCat = "DISCOVERY";

int64_t NowUnix() { return core::ToUnixSeconds(core::Clock::now()); }

core::Error NotConnected() { return core::Error{core::Errc::kIo, "not connected"}; }
core::Error NotAuthenticated() {
  return core::Error{core::Errc::kIo, "not connected or authenticated"};
}

}  // namespace

// The queue sizes are read from options_, because the parameter has already been moved from.
// active_url_ starts as the main URL, so ActiveUrl has an answer before the first connection.
// self_info_ is a separate copy that may change later, while options_ stays as it was and can be
// read without a lock.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      io_(std::make_unique<detail::IoRunner>()),
      peer_events_(options_.event_queue_capacity),
      pairing_events_(options_.event_queue_capacity),
      relay_events_(options_.relay_queue_capacity),
      relay_connected_(options_.event_queue_capacity),
      relay_closed_(options_.event_queue_capacity),
      relay_errors_(options_.event_queue_capacity),
      connection_requests_(options_.event_queue_capacity),
      connection_responses_(options_.event_queue_capacity),
      unpair_events_(options_.event_queue_capacity),
      active_url_(options_.server_url),
      self_info_(options_.self_info) {}

Client::~Client() {
  Close();
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  {
    std::lock_guard lock(relay_mu_);
    relay_sinks_.clear();
  }
  // Joins the io thread before any member its handlers use goes away.
  io_.reset();
}

// ---- Connecting ------------------------------------------------------------

core::Result<void> Client::Connect() { return ConnectAttempt(1); }

// Resolves proxy and TLS for one URL, then blocks on the dial's future. The dial runs on the io
// context, so waiting for it on the io thread would hang; Connect's caller and the maintenance
// thread are the ones that come here.
core::Result<std::shared_ptr<Session>> Client::DialOne(const std::string& url_text) {
  auto url = ParseUrl(url_text);
  if (!url) return std::unexpected(url.error());
  // Explicit proxy settings replace those from the environment entirely; the two are not merged.
  const ProxySettings proxy_settings =
      options_.proxy ? *options_.proxy : ProxySettings::FromEnvironment();
  auto proxy = proxy_settings.ProxyFor(*url);
  if (!proxy) return std::unexpected(proxy.error());
  detail::DialOptions o;
  o.handshake_timeout = options_.handshake_timeout;
  o.close_wait = options_.close_wait;
  o.proxy = std::move(*proxy);
  if (url->Secure()) {
    auto tls = detail::MakeClientTlsContext(options_.ca_file);
    if (!tls) return std::unexpected(tls.error());
    o.tls = std::move(*tls);
  }
  o.canceller = std::make_shared<detail::DialCanceller>(io_->context());
  {
    std::lock_guard lock(mu_);
    // Checking closed_ and publishing the canceller happen under one lock. Either Close comes
    // later and finds the canceller, or it came first and the dial does not start; no dial slips
    // through that Close cannot interrupt.
    if (closed_) return core::Fail(core::Errc::kCancelled, "client closed");
    dialing_ = o.canceller;
  }
  core::Result<std::shared_ptr<Session>> result;
  try {
    // get() rethrows whatever the dial threw, which the catch turns into an ordinary kInternal
    // error so that ConnectAttempt can go on to the next URL.
    result = detail::Dial(io_->context(), *url, std::move(o)).get();
  } catch (const std::exception& e) {
    result = core::Fail(core::Errc::kInternal, fmt::format("dial: {}", e.what()));
  }
  std::lock_guard lock(mu_);
  dialing_.reset();
  return result;
}

// Tries the main URL and then the fallbacks in order, and stops at the first that connects. If all
// fail, the result carries the code of the last failure; if none could even be parsed, it is
// kInvalidArgument with "no usable server URL".
core::Result<void> Client::ConnectAttempt(int attempt) {
  std::vector<std::string> urls;
  urls.push_back(options_.server_url);
  urls.insert(urls.end(), options_.fallback_urls.begin(), options_.fallback_urls.end());
  core::Error last{core::Errc::kInvalidArgument, "no usable server URL"};
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    if (!ParseUrl(url)) continue;  // an unusable URL is skipped quietly
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail(core::Errc::kCancelled, "client closed");
    }
    if (i == 0) {
      logging::Info(kCat, "Connecting to discovery server at {} (attempt {})", url, attempt);
    } else {
      logging::Info(kCat, "Trying fallback discovery server at {}", url);
    }
    auto session = DialOne(url);
    // Cancellation means the client is closing, so the remaining fallbacks are not tried.
    if (!session && session.error().code == core::Errc::kCancelled) return std::unexpected(session.error());
    if (!session) {
      logging::Warn(kCat, "Failed to connect to {}: {}", url, session.error().message);
      last = std::move(session.error());
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Close may have run while the dial was under way and found no conn_ to shut. Storing the
      // session now would leave it open for good, so it is closed here.
      if (closed_) {
        (*session)->Close(nullptr);
        return core::Fail(core::Errc::kCancelled, "client closed");
      }
      conn_ = *session;
      active_url_ = url;
      // A new connection starts unauthenticated, whatever the last one was; OnAuthSuccess sets the
      // flag again once this server accepts us.
      authenticated_ = false;
      lost_ = false;
    }
    if (i > 0) logging::Info(kCat, "Connected to fallback discovery server: {}", url);
    return {};
  }
  return core::Fail(last.code, fmt::format("all discovery servers failed: {}", last.message));
}

void Client::Run() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (running_ || closed_) return;
    // Set before reading starts, because OnReadEnd ignores a connection's end while running_ is
    // false and the loss would go unnoticed.
    running_ = true;
    session = conn_;
    // Without a connection the maintenance thread starts reconnecting at
    // once, so a server that is down at start is found once it comes up.
    if (!session) lost_ = true;
  }
  if (session) StartReading(session);
  maintenance_ = std::jthread([this](std::stop_token stop) { Maintain(stop); });
}

// Runs the client even if the first connect failed. An error returned here reports that attempt
// only; the maintenance thread keeps trying until Close.
core::Result<void> Client::Start() {
  auto r = Connect();
  Run();
  return r;
}

void Client::StartReading(const std::shared_ptr<Session>& session) {
  // The session holds these handlers, so a strong pointer inside them would keep the session alive
  // through itself. If it is already gone when a handler runs, the message or read end is dropped.
  std::weak_ptr<Session> weak = session;
  session->StartReading(detail::Session::Handlers{
      [this, weak](std::string text) {
        if (auto s = weak.lock()) OnMessage(s, std::move(text));
      },
      [this, weak](detail::ReadEnd end) {
        if (auto s = weak.lock()) OnReadEnd(s, end);
      }});
}

void Client::OnReadEnd(const std::shared_ptr<Session>& session, const detail::ReadEnd& end) {
  if (end.graceful) {
    logging::Info(kCat, "Discovery connection closed gracefully");
  } else {
    logging::Warn(kCat, "Discovery read error: {}", end.error);
  }
  {
    std::lock_guard lock(mu_);
    // The end of a connection that Reconnect or Close has already taken out of conn_ must not mark
    // its successor as lost.
    if (conn_ != session || !running_) return;
    authenticated_ = false;
    lost_ = true;
  }
  // Maintain, Reconnect and WaitAuthenticated all sleep on wake_, so waking just one of them might
  // reach the wrong thread.
  wake_.notify_all();
}

// Body of the maintenance thread. It sleeps until the next heartbeat is due, the connection is
// lost or the client closes, and lets go of mu_ around Reconnect and SendHeartbeat, which lock it
// themselves and may block for long.
void Client::Maintain(std::stop_token stop) {
  try {
    auto next_heartbeat = std::chrono::steady_clock::now() + options_.heartbeat_interval;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested() && !closed_) {
      wake_.wait_until(lock, stop, next_heartbeat, [&] { return lost_ || closed_; });
      if (stop.stop_requested() || closed_) break;
      if (lost_) {
        lock.unlock();
        Reconnect(stop);
        lock.lock();
        // Back to the top, since Reconnect may have returned because of Close. A heartbeat that
        // fell due meanwhile goes out on the next pass.
        continue;
      }
      if (std::chrono::steady_clock::now() >= next_heartbeat) {
        // Counted from now rather than from the missed time. With a 30s interval and a reconnect
        // that took 100s, one heartbeat follows instead of three in a row.
        next_heartbeat = std::chrono::steady_clock::now() + options_.heartbeat_interval;
        lock.unlock();
        SendHeartbeat();
        lock.lock();
      }
    }
  } catch (const std::exception& e) {
    logging::Error(kCat, "Discovery maintenance stopped: {}", e.what());
  }
}

void Client::Reconnect(std::stop_token stop) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu_);
    if (!running_ || closed_) return;
    // Emptying conn_ makes the senders fail with "not connected" during the outage, and makes
    // OnReadEnd ignore whatever the old session still reports.
    old = std::move(conn_);
    authenticated_ = false;
    lost_ = false;
  }
  if (old) old->Close(nullptr);
  // Retries without limit until it connects or the client closes. k picks the delay, and the first
  // try, with k = 0, is logged as attempt 1.
  for (int k = 0;; ++k) {
    const int seconds = ReconnectDelaySeconds(k);
    logging::Warn(kCat, "Discovery connection lost. Reconnecting in {}s...", seconds);
    {
      std::unique_lock lock(mu_);
      // Sleeps through the delay but wakes early on Close or a stop request. The predicate is true
      // only when closed; a plain timeout gives false and goes on to dial.
      if (wake_.wait_for(lock, stop, options_.backoff_unit * seconds, [&] { return closed_; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    auto r = ConnectAttempt(k + 1);
    if (!r) {
      if (r.error().code == core::Errc::kCancelled) return;
      logging::Error(kCat, "Discovery reconnect failed: {}", r.error().message);
      continue;
    }
    logging::Info(kCat, "Successfully reconnected to discovery server");
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      session = conn_;
    }
    // ConnectAttempt has stored the session in conn_ by now, so if the connection breaks at once,
    // OnReadEnd recognizes it and Maintain starts over.
    if (session) StartReading(session);
    return;
  }
}

// The order matters: closed_ is set first, so whoever is woken next sees it. Then a running dial
// is cancelled, sleepers and relay waiters are woken, the session is closed, and the maintenance
// thread is joined last, when nothing holds it up any more. Calling it again is harmless, since
// the session has been moved out and the thread is no longer joinable.
void Client::Close() {
  // Two Close calls at once would otherwise both join the same thread.
  std::lock_guard closing(close_mu_);
  std::shared_ptr<Session> session;
  std::shared_ptr<detail::DialCanceller> dialing;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    closed_ = true;
    authenticated_ = false;
    session = std::move(conn_);
    dialing = std::move(dialing_);
  }
  if (dialing) dialing->Cancel();
  wake_.notify_all();
  {
    std::lock_guard lock(relay_wait_mu_);
    // WaitForRelayConnected sleeps until this counter changes; a notify alone would not satisfy
    // its predicate. On waking it finds closed_ set.
    ++relay_gen_;
  }
  relay_wait_cv_.notify_all();
  if (session) {
    // Shared with the callback, because the wait below may give up first and the callback must
    // still have a promise to set.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    session->Close([done] { done->set_value(); });
    // On the io thread the wait would block the very thread that has to finish the close.
    // Elsewhere it is bounded: a close_wait of 2s waits 2.5s at most.
    if (!io_->OnIoThread()) {
      // The session itself gives up after close_wait; the margin only
      // covers scheduling.
      closed.wait_for(options_.close_wait + std::chrono::milliseconds(500));
    }
  }
  // A thread cannot join itself, so a Close made from the maintenance thread leaves the join to a
  // later call.
  if (maintenance_.joinable() && maintenance_.get_id() != std::this_thread::get_id()) {
    maintenance_.request_stop();
    maintenance_.join();
  }
}

// ---- State -----------------------------------------------------------------

bool Client::IsConnected() const {
  // An open connection is not enough: this turns true once the server has accepted the login, and
  // false again as soon as the connection is lost.
  std::lock_guard lock(mu_);
  return conn_ != nullptr && authenticated_;
}

RegisterPayload Client::GetSelfInfo() const {
  // Returns a copy made under the lock, so a message being built from it cannot mix old and new
  // addresses.
  std::lock_guard lock(mu_);
  return self_info_;
}

bool Client::WaitAuthenticated(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Woken by OnAuthSuccess or Close. Closing satisfies the predicate too, so the caller does not
  // sit out the timeout, but the result is then false, just as on a timeout.
  return wake_.wait_for(lock, timeout, [&] { return closed_ || (conn_ && authenticated_); }) &&
         !closed_;
}

std::string Client::ActiveUrl() const {
  std::lock_guard lock(mu_);
  return active_url_;
}

void Client::UpdateAddresses(std::vector<std::string> addresses) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    self_info_.addresses = std::move(addresses);
    // Without a login the change is just stored; OnAuthSuccess registers with the current
    // self_info_, so it still reaches the server after the next login.
    if (authenticated_) session = conn_;
  }
  if (session) SendRegister(session);
}

void Client::SetPublicAddress(std::string address) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    self_info_.public_addr = std::move(address);
    if (authenticated_) session = conn_;
  }
  if (session) SendRegister(session);
}

// ---- Senders ---------------------------------------------------------------

core::Result<void> Client::Write(const std::shared_ptr<Session>& session, std::string text) {
  if (io_->OnIoThread()) {
    // Waiting here would wait for ourselves.
    return core::Fail(core::Errc::kInternal, "blocking send on the discovery I/O thread");
  }
  auto done = std::make_shared<std::promise<ErrorCode>>();
  auto result = done->get_future();
  session->Write(std::move(text), [done](ErrorCode ec) { done->set_value(ec); });
  if (result.wait_for(options_.write_timeout) != std::future_status::ready) {
    return core::Fail(core::Errc::kIo, "write timed out");
  }
  const ErrorCode ec = result.get();
  if (ec) return core::Fail(core::Errc::kIo, ec.message());
  return {};
}

// Needs just an open connection, whereas SendAuthenticated also asks for a finished login. Both
// take their own reference to the session under the lock and write without it, so a slow write
// does not hold up other users of mu_.
core::Result<void> Client::SendConnected(std::string text) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    session = conn_;
  }
  if (!session) return std::unexpected(NotConnected());
  return Write(session, std::move(text));
}

core::Result<void> Client::SendAuthenticated(std::string text) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (authenticated_) session = conn_;
  }
  if (!session) return std::unexpected(NotAuthenticated());
  return Write(session, std::move(text));
}

core::Result<void> Client::RequestRelay(std::string_view target_peer_id,
                                        std::string_view session_id) {
  return SendAuthenticated(Encode(
      "relay_request", RelayRequestPayload{std::string(target_peer_id), std::string(session_id)}));
}

core::Result<void> Client::AcceptRelay(std::string_view session_id) {
  return SendConnected(
      Encode("relay_response", RelayResponsePayload{std::string(session_id), true}));
}

core::Result<void> Client::RejectRelay(std::string_view session_id) {
  return SendConnected(
      Encode("relay_response", RelayResponsePayload{std::string(session_id), false}));
}

core::Result<void> Client::SendRelayData(std::string_view session_id, std::string_view data) {
  return SendConnected(
      Encode("relay_data", RelayDataPayload{std::string(session_id), std::string(data)}));
}

core::Result<void> Client::CloseRelay(std::string_view session_id) {
  return SendConnected(Encode("relay_close", RelayClosePayload{std::string(session_id)}));
}

core::Result<void> Client::RequestConnection(std::string_view target_peer_id,
                                             std::string_view request_id) {
  // Taken fresh for each request, so the peer gets the addresses last set through UpdateAddresses
  // and SetPublicAddress.
  const RegisterPayload self = GetSelfInfo();
  return SendAuthenticated(Encode(
      "connection_request",
      ConnectionRequestPayload{self.id, self.name, std::string(request_id),
                               std::string(target_peer_id), self.addresses, self.public_addr}));
}

core::Result<void> Client::RespondToConnectionRequest(std::string_view request_id,
                                                      std::string_view requester_id,
                                                      bool accepted, std::string_view error) {
  return SendConnected(Encode("connection_response",
                              ConnectionResponsePayload{std::string(request_id),
                                                        std::string(requester_id), accepted,
                                                        std::string(error)}));
}

core::Result<void> Client::NotifyUnpair(std::string_view target_peer_id) {
  {
    std::lock_guard lock(mu_);
    // Checked here so that the log does not announce a notice that cannot be sent.
    // SendAuthenticated checks again, as the connection may drop in between.
    if (!conn_ || !authenticated_) return std::unexpected(NotAuthenticated());
  }
  logging::Info(kCat, "UNPAIR: Notifying discovery server about unpairing {}", target_peer_id);
  return SendAuthenticated(Encode("unpair", UnpairPayload{std::string(target_peer_id)}));
}

void Client::SendHeartbeat() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (authenticated_) session = conn_;
  }
  // Not logged in, for instance just after a reconnect: the heartbeat is skipped without an error.
  if (!session) return;
  auto r = Write(session, Encode("heartbeat", HeartbeatPayload{NowUnix()}));
  if (!r) logging::Error(kCat, "Discovery heartbeat error: {}", r.error().message);
}

// Does not block, since OnAuthSuccess calls it on the io thread, where Write refuses to work. It
// takes mu_ through GetSelfInfo, so callers must have released that lock.
void Client::SendRegister(const std::shared_ptr<Session>& session) {
  RegisterPayload info = GetSelfInfo();
  std::string id = info.id;
  // Logged from the write's completion: "registered" means the message
  // actually went out.
  session->Write(Encode("register", info), [id = std::move(id)](ErrorCode ec) {
    if (ec) {
      logging::Error(kCat, "Discovery write error: {}", ec.message());
      return;
    }
    logging::Info(kCat, "Registered with discovery server with ID: {}", id);
  });
}

// ---- Relay sessions and waiting ---------------------------------------------

void Client::AttachRelaySession(const std::string& session_id, std::shared_ptr<RelaySink> sink) {
  std::lock_guard lock(relay_mu_);
  if (auto it = relay_pending_.find(session_id); it != relay_pending_.end()) {
    PendingRelay pending = std::move(it->second);
    relay_pending_.erase(it);
    // Part of the stream is lost and cannot be made up, so the sink gets an error and is not
    // registered.
    if (pending.overflowed) {
      sink->OnRelayError("relay data arrived before the session was attached and was lost");
      return;
    }
    for (const std::string& chunk : pending.chunks) {
      if (auto r = sink->OnRelayData(chunk); !r) {
        logging::Warn(kCat, "Relay data refused: session={} error={}", session_id,
                      r.error().message);
      }
    }
  }
  relay_sinks_[session_id] = std::move(sink);
}

void Client::DetachRelaySession(const std::string& session_id) {
  // Declared before the lock guard because locals are destroyed in reverse order: the lock is
  // released first, then the sink.
  std::shared_ptr<RelaySink> gone;  // released outside the lock
  std::lock_guard lock(relay_mu_);
  relay_pending_.erase(session_id);
  if (auto it = relay_sinks_.find(session_id); it != relay_sinks_.end()) {
    gone = std::move(it->second);
    relay_sinks_.erase(it);
  }
}

// Goes through the queues of connected and error events for this session, then sleeps until
// relay_gen_ changes and looks again. The deadline is fixed at the start, so wakeups caused by
// other sessions do not extend it.
core::Result<RelayConnectedPayload> Client::WaitForRelayConnected(
    std::string_view session_id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(relay_wait_mu_);
  for (;;) {
    // Read before the queues are searched. OnMessage queues an event first and raises the counter
    // afterwards, so an event arriving during the search changes the counter and the wait below
    // returns at once instead of missing it.
    const uint64_t seen = relay_gen_;
    lock.unlock();
    // Events of other sessions go back to the end of their queue; a full
    // queue drops them, as it would any event.
    for (size_t n = relay_connected_.size(); n > 0; --n) {
      auto ev = relay_connected_.TryPop();
      if (!ev) break;
      if (ev->session_id == session_id) return std::move(*ev);
      relay_connected_.TryPush(std::move(*ev));
    }
    for (size_t n = relay_errors_.size(); n > 0; --n) {
      auto ev = relay_errors_.TryPop();
      if (!ev) break;
      if (ev->session_id == session_id) {
        return core::Fail(core::Errc::kPeer, fmt::format("relay error: {}", ev->error));
      }
      relay_errors_.TryPush(std::move(*ev));
    }
    lock.lock();
    {
      // Taken while relay_wait_mu_ is held. Close releases mu_ before it locks relay_wait_mu_, so
      // the two cannot block each other; keep that order.
      std::lock_guard state(mu_);
      if (closed_) return core::Fail(core::Errc::kCancelled, "client closed");
    }
    if (!relay_wait_cv_.wait_until(lock, deadline, [&] { return relay_gen_ != seen; })) {
      return core::Fail(core::Errc::kIo, "timeout waiting for relay connection");
    }
  }
}

// Opens a slot for one pairing event until the given time; OnPairingComplete turns events away
// when no slot is open. An entry that expires in the current second still counts.
void Client::ExpectPairing(int64_t expires_at_unix) {
  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  std::lock_guard lock(mu_);
  std::erase_if(expected_pairings_, [now](int64_t expires) { return expires < now; });
  // The expiry comes from the server's reply: a far-off one must not keep
  // this node open to pairings for longer than a PIN plausibly lives, and
  // PINs asked for again and again must not pile up.
  expires_at_unix = std::min(expires_at_unix, now + kMaxPinWindowSeconds);
  if (expected_pairings_.size() >= kMaxOpenPins) {
    // At the limit the entry closest to lapsing makes room for the new one.
    expected_pairings_.erase(
        std::min_element(expected_pairings_.begin(), expected_pairings_.end()));
  }
  expected_pairings_.push_back(expires_at_unix);
}

// ---- Received messages (io thread) -----------------------------------------

template <class T>
void Client::Queue(core::BoundedQueue<T>& q, T value, std::string_view name) {
  // TryPush does not wait for room. A consumer that falls behind loses the newest events, but the
  // io thread goes on reading.
  if (!q.TryPush(std::move(value))) logging::Warn(kCat, "{} channel full, dropping event", name);
}

// Runs on the io thread, so nothing here may wait for the network: replies use the session's
// asynchronous Write and events go into bounded queues. A message that cannot be parsed is logged
// and skipped, and the connection stays up; an unknown type is ignored.
void Client::OnMessage(const std::shared_ptr<Session>& session, std::string text) {
  auto env = ParseEnvelope(text);
  if (!env) {
    logging::Error(kCat, "Discovery json unmarshal error: {}", env.error().message);
    return;
  }
  const std::string& type = env->type;
  const nlohmann::json& p = env->payload;
  if (type == "auth_challenge") {
    OnChallenge(session, p);
  } else if (type == "auth_success") {
    OnAuthSuccess(session, p);
  } else if (type == "all_peers") {
    for (auto& [id, peer] : DecodeAllPeers(p).peers) Queue(peer_events_, std::move(peer), "PeerEvents");
  } else if (type == "peer_update") {
    PeerUpdatePayload peer = DecodePeerUpdate(p);
    // An update about this node itself is not a peer event.
    if (peer.id == options_.self_info.id) return;
    Queue(peer_events_, std::move(peer), "PeerEvents");
  } else if (type == "relay_data") {
    RouteRelayData(DecodeRelayData(p));
  } else if (type == "relay_error" || type == "relay_closed") {
    const bool is_error = type == "relay_error";
    RelayErrorPayload ev = is_error ? DecodeRelayError(p) : RelayErrorPayload{DecodeRelayClose(p).session_id, ""};
    if (is_error) {
      logging::Error(kCat, "Relay error: session={} error={}", ev.session_id, ev.error);
    } else {
      logging::Info(kCat, "Relay closed: session={}", ev.session_id);
    }
    std::shared_ptr<RelaySink> sink;
    {
      std::lock_guard lock(relay_mu_);
      relay_pending_.erase(ev.session_id);
      if (auto it = relay_sinks_.find(ev.session_id); it != relay_sinks_.end()) {
        // Taken out under the lock but called after it is released, so the sink may call
        // DetachRelaySession from its handler without locking relay_mu_ twice.
        sink = std::move(it->second);
        relay_sinks_.erase(it);  // the session is over on the server
      }
    }
    // Queued first: whoever learns of the end from the stream finds the
    // event already there.
    if (is_error) {
      Queue(relay_errors_, ev, "RelayErrorEvents");
      {
        std::lock_guard lock(relay_wait_mu_);
        // Raised after the event is queued; the other way round, a waiter could wake, find nothing
        // and go back to sleep.
        ++relay_gen_;
      }
      relay_wait_cv_.notify_all();
    } else {
      Queue(relay_closed_, RelayClosePayload{ev.session_id}, "RelayClosedEvents");
    }
    if (sink) {
      if (is_error) {
        sink->OnRelayError(ev.error);
      } else {
        sink->OnRelayClose();
      }
    }
  } else if (type == "relay_connected") {
    RelayConnectedPayload ev = DecodeRelayConnected(p);
    logging::Info(kCat, "Relay connected: session={} peer={}", ev.session_id, ev.peer_id);
    // Comes before the event is queued, so the buffer for early data is in place before anyone can
    // learn of the session and attach to it.
    AnnounceRelaySession(ev.session_id);
    Queue(relay_connected_, std::move(ev), "RelayConnectedEvents");
    {
      std::lock_guard lock(relay_wait_mu_);
      ++relay_gen_;
    }
    relay_wait_cv_.notify_all();
  } else if (type == "pairing_complete") {
    OnPairingComplete(DecodePairingEvent(p));
  } else if (type == "unpair_event") {
    UnpairEventPayload ev = DecodeUnpairEvent(p);
    logging::Info(kCat, "UNPAIR: Received unpair event from {} ({})", ev.unpaired_by_name,
                  ev.unpaired_by_id);
    Queue(unpair_events_, std::move(ev), "UnpairEvents");
  } else if (type == "connection_request") {
    ConnectionRequestPayload ev = DecodeConnectionRequest(p);
    logging::Info(kCat, "Connection request from {} ({})", ev.requester_name, ev.requester_id);
    Queue(connection_requests_, std::move(ev), "ConnectionRequestEvents");
  } else if (type == "connection_response") {
    ConnectionResponsePayload ev = DecodeConnectionResponse(p);
    logging::Info(kCat, "Connection response: request={} accepted={}", ev.request_id, ev.accepted);
    Queue(connection_responses_, std::move(ev), "ConnectionResponseEvents");
  }
}

// Data goes to the attached sink if there is one, otherwise to the buffer of an announced session,
// and otherwise to the general relay queue.
void Client::RouteRelayData(RelayDataPayload ev) {
  {
    std::lock_guard lock(relay_mu_);
    if (auto it = relay_sinks_.find(ev.session_id); it != relay_sinks_.end()) {
      if (auto r = it->second->OnRelayData(ev.data); !r) {
        logging::Warn(kCat, "Relay data refused: session={} error={}", ev.session_id,
                      r.error().message);
      }
      return;
    }
    if (auto it = relay_pending_.find(ev.session_id); it != relay_pending_.end()) {
      PendingRelay& p = it->second;
      if (p.overflowed) return;
      // With a limit of 100 bytes and 80 buffered, a chunk of 20 still fits, while one of 30
      // overflows. All chunks are then dropped, since a stream with a gap is useless, but the
      // entry stays so that AttachRelaySession can report the loss.
      if (p.bytes + ev.data.size() > options_.max_pending_relay_bytes) {
        logging::Warn(kCat, "Relay data for session {} not taken in time, session dropped",
                      ev.session_id);
        p.overflowed = true;
        p.chunks.clear();
        p.bytes = 0;
        return;
      }
      p.bytes += ev.data.size();
      p.chunks.push_back(std::move(ev.data));
      return;
    }
  }
  Queue(relay_events_, std::move(ev), "RelayEvents");
}

// Opens an empty buffer for a session that nobody has attached to yet. Announcing a known session
// again changes nothing, so its buffered data is kept.
void Client::AnnounceRelaySession(const std::string& session_id) {
  std::lock_guard lock(relay_mu_);
  if (relay_sinks_.contains(session_id) || relay_pending_.contains(session_id)) return;
  if (relay_pending_.size() >= options_.max_pending_relay_sessions) {
    // The session announced longest ago gives way: at a limit of 2, with seq 1 and 2 waiting, a
    // third one pushes out seq 1. Later data for that session goes to the general relay queue
    // unless a sink is attached.
    auto oldest = std::min_element(relay_pending_.begin(), relay_pending_.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.seq < b.second.seq;
                                   });
    relay_pending_.erase(oldest);
  }
  relay_pending_[session_id].seq = ++relay_pending_seq_;
}

// Lets a pairing through only if ExpectPairing has an entry that has not lapsed. With entries 1600
// and 1900 open, the first event uses up 1600, the second 1900, and a third is ignored.
void Client::OnPairingComplete(PairingEvent ev) {
  const int64_t now = NowUnix();
  bool expected = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(expected_pairings_, [now](int64_t expires) { return expires < now; });
    if (!expected_pairings_.empty()) {
      // Each registered PIN pays for exactly one pairing; the one closest
      // to lapsing is used up first.
      auto earliest = std::min_element(expected_pairings_.begin(), expected_pairings_.end());
      expected_pairings_.erase(earliest);
      expected = true;
    }
  }
  if (!expected) {
    logging::Warn(kCat, "Ignoring pairing event from {} ({}): no pairing PIN of ours is open",
                  ev.name, ev.device_id);
    return;
  }
  logging::Info(kCat, "Received pairing event: {} ({})", ev.name, ev.device_id);
  Queue(pairing_events_, std::move(ev), "PairingEvents");
}

// Proves our identity by signing a text made of the server's challenge, our id and the current
// time. Without a keypair no answer is sent, and this connection stays unauthenticated.
void Client::OnChallenge(const std::shared_ptr<Session>& session, const nlohmann::json& payload) {
  if (!options_.keypair) {
    logging::Error(kCat, "Cannot authenticate: no keypair available");
    return;
  }
  const AuthChallengePayload challenge = DecodeAuthChallenge(payload);
  // Read once and used both in the signed text and in the reply. A second reading could fall in
  // the next second, and the signature would no longer match the time sent with it.
  const int64_t t = NowUnix();
  const std::string text = SignedText(challenge.challenge, options_.self_info.id, t);
  const crypto::Signature sig = options_.keypair->Sign(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  AuthResponsePayload reply{options_.self_info.id, options_.keypair->PublicKeyString(),
                            crypto::Base64Encode(sig), t};
  session->Write(Encode("auth_response", reply), [](ErrorCode ec) {
    if (ec) logging::Error(kCat, "Failed to send auth response: {}", ec.message());
  });
}

void Client::OnAuthSuccess(const std::shared_ptr<Session>& session,
                           const nlohmann::json& payload) {
  const AuthSuccessPayload ok = DecodeAuthSuccess(payload);
  std::string active_url;
  {
    std::lock_guard lock(mu_);
    if (conn_ != session) return;  // a connection already replaced
    authenticated_ = true;
    if (ok.udp_token) udp_token_ = *ok.udp_token;
    // Copied under the same lock as the check above, so the URL is the one this session was dialed
    // with, even if a reconnect switches servers right afterwards.
    active_url = active_url_;
  }
  wake_.notify_all();
  if (ok.udp_token) logging::Info(kCat, "Received UDP heartbeat token");
  logging::Info(kCat, "Authentication successful, registering with discovery server");
  SendRegister(session);
  // Only a token from this very connection is used: one left over from an
  // earlier server means nothing to this one.
  if (ok.udp_token && !ok.udp_token->empty()) StartUdpHeartbeat(active_url, *ok.udp_token);
}

// Sends a small datagram with the token to the server at every heartbeat interval, from a
// coroutine on the io thread. The destination is derived from the active URL, so after a switch to
// a fallback the datagrams go there. Failures to resolve or open are logged and end the loop; the
// main connection is not affected.
void Client::StartUdpHeartbeat(const std::string& active_url, const std::string& token) {
  auto url = ParseUrl(active_url);
  if (!url) {
    logging::Error(kCat, "Invalid active URL for UDP: {}", url.error().message);
    return;
  }
  const UdpDestination dest = UdpDestinationFor(*url);
  auto loop = [this, dest, token]() -> asio::awaitable<void> {
    try {
      auto ex = co_await asio::this_coro::executor;
      ErrorCode ec;
      // Makes the awaited calls store their error in ec instead of throwing, so a failed lookup
      // can be reported by name.
      auto tok = asio::redirect_error(asio::use_awaitable, ec);
      asio::ip::udp::resolver resolver(ex);
      auto results = co_await resolver.async_resolve(dest.host, std::to_string(dest.port), tok);
      if (ec || results.empty()) {
        logging::Error(kCat, "Failed to resolve UDP address: {}",
                       ec ? ec.message() : std::string("no address"));
        co_return;
      }
      const asio::ip::udp::endpoint endpoint = results.begin()->endpoint();
      asio::ip::udp::socket socket(ex);
      socket.open(endpoint.protocol(), ec);
      // Connecting a UDP socket sends nothing; it fixes the destination, so the send below needs
      // no address.
      if (!ec) socket.connect(endpoint, ec);
      if (ec) {
        logging::Error(kCat, "Failed to dial UDP: {}", ec.message());
        co_return;
      }
      // The brackets keep the colons of an IPv6 address apart from the one before the port.
      const std::string shown = endpoint.address().is_v6()
                                    ? fmt::format("[{}]:{}", endpoint.address().to_string(),
                                                  endpoint.port())
                                    : fmt::format("{}:{}", endpoint.address().to_string(),
                                                  endpoint.port());
      logging::Info(kCat, "UDP Heartbeat loop started to {}", shown);
      const std::string datagram = fmt::format("HEARTBEAT {}", token);
      asio::steady_timer timer(ex);
      for (;;) {
        // The wait comes first, so the first datagram leaves one interval after the login.
        timer.expires_after(options_.heartbeat_interval);
        co_await timer.async_wait(tok);
        {
          // Held just for this check: a lock kept across the co_await would block other threads
          // for a whole interval. A lost login or a close is noticed at the next tick, and leaving
          // the loop closes the socket.
          std::lock_guard lock(mu_);
          if (!running_ || !authenticated_ || closed_) break;
        }
        ErrorCode ignored;  // a lost datagram is replaced by the next one
        socket.send(asio::buffer(datagram), 0, ignored);
      }
    } catch (const std::exception& e) {
      logging::Error(kCat, "UDP heartbeat stopped: {}", e.what());
    }
  };
  // The lambda itself is passed, not the result of calling it. The coroutine reads this, dest and
  // token from the closure, which co_spawn keeps alive while it runs; the local one ends with this
  // function.
  asio::co_spawn(io_->context(), std::move(loop), asio::detached);
}

}  // namespace discovery
