/*
 * Accepts TCP connections with or without TLS, answers HTTP requests, upgrades "/ws" to WebSocket
 * sessions, and hands messages and UDP heartbeats to the Hub. An accepted socket passes through
 * Admission, gets a Ticket for its slot, and runs as an HttpSession, whose stream and Ticket move
 * into a WsSession on upgrade. Create loads TLS and binds before Start arms the accept, UDP, sweep
 * and signal waits. Sessions share options, hub, session set and shutdown flag through Shared
 * without locks, so handlers must run on one thread. A one-second sweep enforces session
 * deadlines, and a signal closes the sessions before the loop stops.
 */
#include "server/discovery/transport.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "server/discovery/log.h"

namespace discovery_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Covers the reading of a whole request, including the idle wait for it on a kept-alive
// connection, and starts afresh for writing the reply.
constexpr auto kHttpTimeout = std::chrono::seconds(10);
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kWsHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kHttpHeaderLimit = 8 * 1024;
constexpr size_t kHttpBodyLimit = 16 * 1024;
constexpr int kMaxRequestsPerHttpConn = 100;
// A reader that lets a relay sender wait this long ends the session.
constexpr int64_t kRelayStallS = 5;
// A close handshake that does not finish in this time ends with the socket.
constexpr int64_t kCloseGraceS = 10;
// A read buffer that grew past this for one big message is given back, so
// an idle connection does not keep a megabyte.
constexpr size_t kKeptReadBuffer = 16 * 1024;
constexpr uint16_t kCloseGoingAway = 1001;
constexpr uint16_t kClosePolicy = 1008;
constexpr uint16_t kCloseTooBig = 1009;

// Whole seconds on the monotonic clock, so wall-clock changes do not move deadlines. The values
// mean something only as differences or against other SteadyNow values, not as dates.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Admission ---------------------------------------------------------------

// Connection counts and new-connection rates per client address. Shared with
// the connections' tickets, which may outlive the server during teardown.
class Admission {
 public:
  Admission(size_t max_total, size_t max_per_ip) : max_total_(max_total), max_per_ip_(max_per_ip) {}

  // A ticket to hold for the connection's life, or none when a limit is hit
  // (`why` then says which).
  bool Admit(const std::string& ip, const char*& why) {
    // Checked before the map lookup, so a full server adds no entry for a new address.
    if (total_ >= max_total_) {
      why = "too many connections";
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    IpState& s = per_ip_[ip];
    // A token bucket as deep as the per-address limit that refills at the
    // same count per second: a burst of reconnects is fine, a flood is not.
    double burst = static_cast<double>(std::max<size_t>(max_per_ip_, 16));
    // A new entry is all zeros and gets a full bucket here. The steady clock may count from boot,
    // so the elapsed time below could not be relied on to fill it.
    if (s.conns == 0 && s.tokens == 0 && s.last.time_since_epoch().count() == 0) s.tokens = burst;
    double elapsed = std::chrono::duration<double>(now - s.last).count();
    // With max_per_ip_ at 4, burst is 16: a quarter of a second gives back 4 tokens, and a full
    // second refills an empty bucket. The cap keeps a long quiet time from saving up more than 16.
    s.tokens = std::min(burst, s.tokens + elapsed * burst);
    s.last = now;
    // Refusal here costs no token, though the refill above has already been recorded.
    if (s.conns >= max_per_ip_) {
      why = "too many connections from this address";
      return false;
    }
    if (s.tokens < 1) {
      why = "connection rate from this address";
      return false;
    }
    // From here the counts are raised, and just one Release must follow. OnAccept builds the
    // Ticket right after a true result for that purpose.
    s.tokens -= 1;
    ++s.conns;
    ++total_;
    return true;
  }
  // An address with open connections is not swept, so its entry is still there when the
  // connection's ticket calls this.
  void Release(const std::string& ip) {
    --total_;
    auto it = per_ip_.find(ip);
    if (it != per_ip_.end() && it->second.conns > 0) --it->second.conns;
  }
  // Forgets addresses with no connection whose bucket has refilled.
  void Sweep() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = per_ip_.begin(); it != per_ip_.end();) {
      // A bucket refills completely in one second, so after two it equals the full one a new entry
      // gets. Forgetting it gives the address nothing extra.
      bool idle = it->second.conns == 0 && now - it->second.last > std::chrono::seconds(2);
      it = idle ? per_ip_.erase(it) : std::next(it);
    }
  }

 private:
  struct IpState {
    size_t conns = 0;
    double tokens = 0;
    // The zero time point marks an entry that Admit has not yet stamped.
    std::chrono::steady_clock::time_point last{};
  };
  const size_t max_total_, max_per_ip_;
  size_t total_ = 0;
  std::unordered_map<std::string, IpState> per_ip_;
};

// Held by whatever owns an admitted socket; gives the slot back on release.
class Ticket {
 public:
  Ticket(std::shared_ptr<Admission> a, std::string ip) : admission_(std::move(a)), ip_(std::move(ip)) {}
  ~Ticket() {
    if (admission_) admission_->Release(ip_);
  }
  // Moving empties the source's admission_ pointer, so its destructor releases nothing and the
  // slot is given back once, by the final holder.
  Ticket(Ticket&& o) noexcept = default;
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  const std::string& ip() const { return ip_; }

 private:
  std::shared_ptr<Admission> admission_;
  std::string ip_;
};

// ---- WebSocket sessions -----------------------------------------------------

// The transport's side of a WebSocket connection, whatever its stream.
class WsBase : public Conn {
 public:
  // Sweep: deadlines for authentication, idleness, stalled relays, closing.
  virtual void Tick(int64_t now) = 0;
  // A sender that waits for this connection's relay backlog to drain.
  virtual void AddWaiter(std::weak_ptr<WsBase> w) = 0;
  // Reading was paused behind another connection's backlog; go on.
  virtual void Resume() = 0;
  virtual void Shutdown() = 0;
};

// The references must outlive every session. The raw pointers in `sessions` are added by
// WsSession::OnAccept after the handshake and removed by Finish, which must happen before the
// session is destroyed.
struct Shared {
  const Options& options;
  Hub& hub;
  std::unordered_set<WsBase*> sessions;  // live WebSocket sessions, for the sweep and shutdown
  bool shutting_down = false;
};

template <class Stream>
class WsSession : public WsBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Shared& shared, Ticket ticket)
      : ws_(std::move(stream)), shared_(shared), ticket_(std::move(ticket)) {
    // Read from the member, because the parameter has already been moved from.
    address = ticket_.ip();
  }
  ~WsSession() override = default;

  // Finishes the upgrade that HttpSession parsed. Beast's own idle timeout and pings are switched
  // off because Tick judges idleness by last_activity; the handshake limit stays with Beast.
  template <class Request>
  void Run(Request req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kWsHandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(shared_.options.max_message);
    // One frame per message: the relay forwards megabyte messages, and
    // splitting them costs a system call per few kilobytes.
    ws_.auto_fragment(false);
    // The HTTP phase left a ten-second deadline on the TCP stream. Unless cleared, it would cut
    // the long-lived WebSocket connection.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Appends to the queue and starts a write if none is running, since Beast allows one async_write
  // at a time. Messages sent once closing has begun are dropped silently. The byte counts rise
  // here and fall in PopFront and PopBack, so all three must agree.
  void Send(SharedText message, bool relay) override {
    if (closing_ || done_) return;
    size_t n = message->size();
    queued_bytes_ += n;
    if (relay) relay_bytes_ += n;
    queue_.push_back(Out{std::move(message), relay});
    // The last resort for a peer that does not read: non-relay messages count too, and the
    // connection is cut without a close handshake, because a close frame would have to wait behind
    // the same backlog.
    if (queued_bytes_ > HardCap()) {
      Log(Level::kWarn, "Closing connection of {} from {}: {} bytes unsent", Who(), address, queued_bytes_);
      Abort();
      return;
    }
    if (!writing_) DoWrite();
  }

  // Starts an orderly close; the first call wins and later ones change nothing. The reason is cut
  // to 120 bytes because a close frame has room for 123 after its code. A message already being
  // written stays at the front of the queue, since the write still reads its text.
  void Close(uint16_t code, std::string_view reason) override {
    if (closing_ || done_) return;
    closing_ = true;
    close_started_ = SteadyNow();
    close_ = websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), std::min<size_t>(reason.size(), 120)));
    // What was not yet being written will not be wanted after the close.
    while (queue_.size() > (writing_ ? 1u : 0u)) PopBack();
    // With a write in flight, OnWrite calls DoClose instead, so the close frame follows that
    // message.
    if (!writing_) DoClose();
  }

  size_t RelayBacklog() const override { return relay_bytes_; }

  // Called about once a second by the sweep. The states are tested in order: a closing session is
  // judged only by its close grace, an unauthenticated one only by auth_deadline, and the idle and
  // stall checks are left for authenticated ones.
  void Tick(int64_t now) override {
    if (done_) return;
    if (closing_) {
      if (now - close_started_ > kCloseGraceS) Abort();
      return;
    }
    if (!authenticated) {
      if (now >= auth_deadline) {
        Log(Level::kInfo, "Closing connection from {}: no authentication in time", address);
        Close(kClosePolicy, "authentication timeout");
      }
      return;
    }
    // A paused reader is exempt: its heartbeats may be waiting unread in the socket, so silence
    // proves nothing.
    if (now - last_activity >= shared_.options.idle_timeout_s && !read_paused_) {
      Log(Level::kInfo, "Closing connection of {}: no heartbeat", device_id);
      Close(kClosePolicy, "heartbeat timeout");
      return;
    }
    // A sender paused at second 100 gets here at 105 if its receiver still has not drained. The
    // hub then ends that one relay session, and this connection goes on reading rather than being
    // closed.
    if (read_paused_ && now - paused_since_ >= kRelayStallS) {
      auto self = this->shared_from_this();
      shared_.hub.EndStalledSession(self, paused_session_);
      Resume();
    }
  }

  void AddWaiter(std::weak_ptr<WsBase> w) override { waiters_.push_back(std::move(w)); }

  // Called by the receiver's WakeWaiters or by this session's Tick. Whichever comes second finds
  // read_paused_ false and returns, so two reads are not started for one pause.
  void Resume() override {
    if (!read_paused_ || done_) return;
    read_paused_ = false;
    // The activity clock did not run while we chose not to read.
    last_activity = SteadyNow();
    // Posted rather than called, because the caller may be in the middle of another session's
    // write handler or of the sweep.
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->DoRead(); });
  }

  void Shutdown() override { Close(kCloseGoingAway, "server shutting down"); }

 private:
  // The relay flag stays with the text so that removal subtracts from the same counters that Send
  // raised.
  struct Out {
    SharedText text;
    bool relay;
  };

  std::string Who() const { return device_id.empty() ? std::string("unauthenticated client") : device_id; }

  // Four times the relay buffer but at least 4 MiB: a 512 KiB buffer gives 4 MiB, a 2 MiB buffer
  // gives 8 MiB.
  size_t HardCap() const { return std::max<size_t>(4 * shared_.options.relay_buffer, 4u << 20); }

  // A failed handshake needs no Finish: the session was not registered and the hub has not heard
  // of it, so dropping the handler's reference frees the socket and the slot.
  void OnAccept(beast::error_code ec) {
    if (ec) {
      Log(Level::kDebug, "WebSocket handshake from {} failed: {}", address, ec.message());
      return;
    }
    // BeginShutdown has already gone through the session set, so a late arrival would not be told
    // to close. It is dropped here instead.
    if (shared_.shutting_down) return;
    shared_.sessions.insert(this);
    registered_ = true;
    Log(Level::kDebug, "WebSocket connection from {}", address);
    auto self = this->shared_from_this();
    // The hub learns of the connection before the first read, so OnOpen precedes any OnMessage.
    shared_.hub.OnOpen(self, SteadyNow());
    DoRead();
  }

  void DoRead() {
    if (done_) return;
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Handles one message and then starts the next read, unless reading is paused. A read error is
  // what leads to Finish, so Abort relies on a read being pending or started later to complete the
  // teardown.
  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        Log(Level::kInfo, "Closing connection of {}: message over {} bytes", Who(), shared_.options.max_message);
        // Beast has already failed the stream with 1009; nothing more to send.
        (void)kCloseTooBig;
      } else {
        Log(Level::kDebug, "Connection of {} ended: {}", Who(), ec.message());
      }
      Finish();
      return;
    }
    // Stays empty for a binary message or while closing, so the wait check below is skipped.
    // Reading continues during a close, which is how the peer's close frame is found.
    Verdict v;
    if (!closing_) {
      auto data = buf_.data();
      // The view points into buf_ and dies at the consume below, so the hub must copy whatever it
      // wants to keep.
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (ws_.got_text()) {
        auto self = this->shared_from_this();
        v = shared_.hub.OnMessage(self, text, SteadyNow());
      } else {
        Log(Level::kDebug, "Ignoring a binary message from {}", Who());
      }
    }
    // A stream of big relay messages keeps its buffer; the first small
    // message after it gives the memory back.
    size_t last_size = buf_.size();
    buf_.consume(last_size);
    if (last_size <= kKeptReadBuffer && buf_.capacity() > kKeptReadBuffer) buf_.shrink_to_fit();
    if (v.wait_for && !closing_) {
      auto target = std::static_pointer_cast<WsBase>(v.wait_for);
      // Checked again here because the pause must rest on the backlog as it is now. While paused
      // no read is started, so the kernel's buffers fill and TCP slows the sending device down.
      if (target->RelayBacklog() > shared_.hub.relay_high_water()) {
        read_paused_ = true;
        paused_since_ = SteadyNow();
        paused_session_ = std::move(v.wait_session);
        target->AddWaiter(std::static_pointer_cast<WsBase>(this->shared_from_this()));
        return;
      }
    }
    DoRead();
  }

  // The message stays at the front of the queue until OnWrite, because the write holds only a
  // pointer to its text.
  void DoWrite() {
    writing_ = true;
    ws_.text(true);
    const std::string& t = *queue_.front().text;
    ws_.async_write(asio::buffer(t.data(), t.size()),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      Log(Level::kDebug, "Write to {} failed: {}", Who(), ec.message());
      Abort();
      return;
    }
    PopFront();
    // Waking at the low mark, not the high one, avoids stopping and starting on each message. With
    // marks of 1000 and 400 and four 300-byte messages queued, the sender pauses at 1200 and wakes
    // after the third write, when 300 are left.
    if (relay_bytes_ <= shared_.hub.relay_low_water()) WakeWaiters();
    if (closing_) {
      DoClose();
    } else if (!queue_.empty()) {
      DoWrite();
    }
  }

  // Reached from Close when nothing is being written, otherwise from OnWrite; close_sent_ keeps
  // the handshake from starting twice.
  void DoClose() {
    if (close_sent_ || done_) return;
    close_sent_ = true;
    writing_ = true;
    ws_.async_close(close_, [self = this->shared_from_this()](beast::error_code) {
      // The read loop sees the end of the stream and finishes the session.
      self->writing_ = false;
      self->Abort();
    });
  }

  // The size is read before the pop, which destroys the entry `o` refers to.
  void PopFront() {
    const Out& o = queue_.front();
    queued_bytes_ -= o.text->size();
    if (o.relay) relay_bytes_ -= o.text->size();
    queue_.pop_front();
  }
  void PopBack() {
    const Out& o = queue_.back();
    queued_bytes_ -= o.text->size();
    if (o.relay) relay_bytes_ -= o.text->size();
    queue_.pop_back();
  }

  void WakeWaiters() {
    if (waiters_.empty()) return;
    // The list is taken out first, so a sender that pauses again joins a fresh list for the next
    // wake-up. Senders that are gone fail the lock and are skipped.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) {
      if (auto s = w.lock()) s->Resume();
    }
  }

  // Ends the connection without a close handshake; pending operations fail
  // and the read loop finishes the session.
  void Abort() {
    beast::error_code ec;
    // Closing an already closed socket fails harmlessly.
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // The one place a registered session ends, reached from the read handler. done_ is set first, so
  // a Send, Close or Resume made by the hub during OnClosed does nothing. If a write is still in
  // flight its queue entry is left alone, as the operation may still use the text.
  void Finish() {
    if (done_) return;
    done_ = true;
    closing_ = true;
    Abort();
    while (!queue_.empty() && !writing_) PopFront();
    if (registered_) shared_.sessions.erase(this);
    auto self = this->shared_from_this();
    shared_.hub.OnClosed(self);
    // Senders waiting for this connection would otherwise stay paused until their own stall limit,
    // since no further write here will wake them.
    WakeWaiters();
  }

  websocket::stream<Stream> ws_;
  Shared& shared_;
  Ticket ticket_;
  beast::flat_buffer buf_;
  std::deque<Out> queue_;
  // Sums of the text sizes in queue_, including the message being written; relay_bytes_ is the
  // part that came from relay sends and is never above queued_bytes_.
  size_t queued_bytes_ = 0, relay_bytes_ = 0;
  // writing_ is true while a write or the close handshake is outstanding. closing_ stops new
  // sends, done_ means Finish has run, and registered_ means the session is in Shared's set.
  bool writing_ = false, closing_ = false, close_sent_ = false, done_ = false, registered_ = false;
  int64_t close_started_ = 0;
  websocket::close_reason close_;
  bool read_paused_ = false;
  int64_t paused_since_ = 0;
  std::string paused_session_;
  // Weak, so two sessions waiting for each other do not keep each other alive.
  std::vector<std::weak_ptr<WsBase>> waiters_;
};

// ---- HTTP sessions ----------------------------------------------------------

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Shared& shared, Ticket ticket)
      : stream_(std::move(stream)), shared_(shared), ticket_(std::move(ticket)) {}

  void Run() { DoRead(); }

 private:
  using Request = http::request<http::string_body>;

  // A parser serves a single message, so a new one is made per request. buf_ is kept, since it may
  // already hold the start of the next request.
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(kHttpHeaderLimit);
    parser_->body_limit(kHttpBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // After either limit the rest of the request is still unread, so the connection cannot be
    // reused and closes after the reply.
    if (ec == http::error::body_limit) return Reply(413, R"({"error":"request body too large"})", false);
    if (ec == http::error::header_limit) return Reply(431, R"({"error":"request header too large"})", false);
    if (ec) {
      if (ec != http::error::end_of_stream) Log(Level::kDebug, "HTTP read from {} failed: {}", ticket_.ip(), ec.message());
      return CloseSocket();
    }
    Request req = parser_->release();
    std::string_view target(req.target().data(), req.target().size());
    // Without a '?' find returns npos and the whole target is the path; "/ws?x=1" gives "/ws".
    // Both views point into req and must not be used once it has been moved.
    std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      if (path != "/ws" || shared_.shutting_down) return Reply(404, R"({"error":"not found"})", false);
      // The socket and its admission slot move on together, so the connection counts do not
      // change. No handler holds this HttpSession any more, and it is destroyed after the return.
      auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), shared_, std::move(ticket_));
      ws->Run(std::move(req));
      return;
    }
    HttpReply r = shared_.hub.OnHttp(std::string_view(req.method_string().data(), req.method_string().size()), path,
                                     req.body(), ticket_.ip());
    Log(Level::kDebug, "HTTP {} {} from {}: {}", std::string_view(req.method_string().data(), req.method_string().size()),
        path.substr(0, 64), ticket_.ip(), r.status);
    // The first 99 requests may keep the connection; on the hundredth the counter reaches 100, the
    // test fails, and the reply announces the close.
    bool keep = req.keep_alive() && ++requests_ < kMaxRequestsPerHttpConn;
    Reply(r.status, std::move(r.body), keep, req.version());
  }

  void Reply(unsigned status, std::string body, bool keep_alive, unsigned version = 11) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), version);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keep_alive);
    res->body() = std::move(body);
    // Must follow the body, because it sets Content-Length from it.
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    // The handler holds `res` so that the response outlives the write. The next request is read
    // only after this one is answered, which keeps replies in order.
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
      if (ec || !keep_alive) return self->CloseSocket();
      self->DoRead();
    });
  }

  // No new operation is started after this, so the last reference goes away and the ticket gives
  // its slot back.
  void CloseSocket() {
    beast::error_code ec;
    // A peer that already went away makes these fail; there is nothing to save.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  Stream stream_;
  Shared& shared_;
  Ticket ticket_;
  // Capped at 24 KiB, enough for the largest header and body the parser accepts.
  beast::flat_buffer buf_{kHttpHeaderLimit + kHttpBodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  int requests_ = 0;
};

}  // namespace

// ---- The server ---------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Options and hub are kept by reference and must outlive this object. Signals are registered
  // here already, so one that arrives before Start is queued by Asio and delivered when Start
  // begins to wait.
  Impl(const Options& o, Hub& h, asio::io_context& i)
      : options(o),
        io(i),
        shared{o, h, {}, false},
        admission(std::make_shared<Admission>(o.max_connections, o.max_conns_per_ip)),
        acceptor(i),
        udp_socket(i),
        sweep_timer(i),
        accept_retry(i),
        signals(i, SIGINT, SIGTERM) {}

  const Options& options;
  asio::io_context& io;
  Shared shared;
  std::shared_ptr<Admission> admission;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  udp::socket udp_socket;
  asio::steady_timer sweep_timer;
  asio::steady_timer accept_retry;
  asio::signal_set signals;
  // Holds one datagram at a time; DoUdp receives again only after the hub has returned.
  std::array<char, 128> udp_buf{};
  udp::endpoint udp_from;
  int64_t last_hub_sweep = 0;
  int shutdown_waits = 0;

  core::Result<void> Bind() {
    beast::error_code ec;
    auto addr = asio::ip::make_address(options.listen_host, ec);
    if (ec) return core::Fail(core::Errc::kInvalidArgument, "listen address: " + ec.message());
    // With port 0 the kernel picks the TCP port; the UDP socket needs the
    // same number, which may be taken for UDP, so try a few.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // New sockets on each try close the pair from the previous one, freeing the TCP port whose
      // number was taken for UDP.
      acceptor = tcp::acceptor(io);
      udp_socket = udp::socket(io);
      tcp::endpoint ep(addr, options.listen_port);
      acceptor.open(ep.protocol(), ec);
      // After the first failure the remaining steps are skipped, so `ec` still holds the error
      // that gets reported.
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return core::Fail(core::Errc::kIo, "listen on tcp: " + ec.message());
      uint16_t port = acceptor.local_endpoint().port();
      udp::endpoint uep(addr, port);
      udp_socket.open(uep.protocol(), ec);
      if (!ec) udp_socket.bind(uep, ec);
      if (!ec) return {};
      // A configured port will not change on another try, so only port 0 goes round again.
      if (options.listen_port != 0) return core::Fail(core::Errc::kIo, "listen on udp: " + ec.message());
    }
    return core::Fail(core::Errc::kIo, "listen on udp: no port free for both protocols");
  }

  // With no certificate configured `tls` stays empty, and OnAccept takes that as plain HTTP. The
  // options leave TLS 1.2 and newer.
  core::Result<void> LoadTls() {
    if (options.cert_file.empty()) return {};
    tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                     ec);
    if (!ec) tls->use_certificate_chain_file(options.cert_file.string(), ec);
    if (ec) {
      return core::Fail(core::Errc::kInvalidArgument,
                        "load certificate " + options.cert_file.string() + ": " + ec.message());
    }
    // Loaded after the certificate, so OpenSSL can reject a key that does not belong to it.
    tls->use_private_key_file(options.key_file.string(), asio::ssl::context::pem, ec);
    if (ec) return core::Fail(core::Errc::kInvalidArgument, "load key " + options.key_file.string() + ": " + ec.message());
    // Idle TLS connections give their record buffers back: with thousands of
    // quiet devices that is most of a connection's memory.
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return {};
  }

  void Start() {
    auto self = shared_from_this();
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" prints as
    // "[::1]:8443". The port is read from the socket, so port 0 shows the one actually chosen.
    std::string host = options.listen_host.find(':') != std::string::npos ? "[" + options.listen_host + "]"
                                                                           : options.listen_host;
    std::string line = "Listening on " + host + ":" + std::to_string(acceptor.local_endpoint().port()) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    Log(Level::kInfo, "Serving {} with presence {}", tls ? "wss/https" : "ws/http",
        options.open_presence ? "open to all devices" : "limited to paired devices");
    // Each of these three chains arms itself again from its handler. The handlers hold a reference
    // to Impl, so it lives as long as an operation is outstanding.
    DoAccept();
    DoUdp();
    ArmSweep();
    signals.async_wait([self](beast::error_code ec, int sig) {
      if (!ec) self->BeginShutdown(sig);
    });
  }

  void DoAccept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      self->OnAccept(ec, std::move(s));
    });
  }

  // Apart from shutdown and an aborted accept, every path must lead to another DoAccept, or the
  // server would stop taking connections.
  void OnAccept(beast::error_code ec, tcp::socket s) {
    if (shared.shutting_down) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Usually out of descriptors; pausing lets closing connections free some
      // instead of spinning on the error.
      Log(Level::kWarn, "Accept failed: {}", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->DoAccept();
      });
      return;
    }
    beast::error_code rec;
    auto remote = s.remote_endpoint(rec);
    if (rec) {
      DoAccept();
      return;
    }
    std::string ip = remote.address().to_string();
    const char* why = "";
    // Done before TLS, so a refused connection costs no handshake.
    if (!admission->Admit(ip, why)) {
      Log(Level::kDebug, "Refusing connection from {}: {}", ip, why);
      s.close(rec);
      DoAccept();
      return;
    }
    Ticket ticket(admission, ip);
    s.set_option(tcp::no_delay(true), rec);
    if (tls) {
      auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(s)), *tls);
      beast::get_lowest_layer(*stream).expires_after(kTlsHandshakeTimeout);
      // The handler's captures are const, so the ticket sits behind a pointer to be movable out of
      // it. If the handshake fails or times out, the last reference gives the slot back.
      auto t = std::make_shared<Ticket>(std::move(ticket));
      stream->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), stream, t](beast::error_code hec) {
        if (hec) {
          Log(Level::kDebug, "TLS handshake from {} failed: {}", t->ip(), hec.message());
          return;
        }
        std::make_shared<HttpSession<TlsStream>>(std::move(*stream), self->shared, std::move(*t))->Run();
      });
    } else {
      std::make_shared<HttpSession<PlainStream>>(beast::tcp_stream(std::move(s)), shared, std::move(ticket))->Run();
    }
    // The next accept does not wait for this connection's handshake or first request.
    DoAccept();
  }

  void DoUdp() {
    udp_socket.async_receive_from(asio::buffer(udp_buf), udp_from,
                                  [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec == asio::error::operation_aborted || self->shared.shutting_down) return;
                                    // Never answered, so the port cannot be
                                    // used to reflect traffic at others.
                                    if (!ec) self->shared.hub.OnUdpHeartbeat({self->udp_buf.data(), n}, SteadyNow());
                                    self->DoUdp();
                                  });
  }

  void ArmSweep() {
    sweep_timer.expires_after(std::chrono::seconds(1));
    sweep_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      // Cancelling the timer does not recall a handler already queued with success. Without the
      // flag it would arm the sweep again on the timer WaitForSessions is using.
      if (ec || self->shared.shutting_down) return;
      self->Sweep();
      self->ArmSweep();
    });
  }

  void Sweep() {
    int64_t now = SteadyNow();
    // Tick never removes a session from the set at once (that happens in
    // completion handlers), so iterating it directly is safe.
    for (WsBase* s : shared.sessions) s->Tick(now);
    if (now - last_hub_sweep >= 10) {
      last_hub_sweep = now;
      // The hub's sweep takes wall-clock time, unlike Tick and OnUdpHeartbeat, which take steady
      // seconds; the two must not be mixed.
      shared.hub.Sweep(UnixNow());
      admission->Sweep();
    }
  }

  void BeginShutdown(int sig) {
    Log(Level::kInfo, "Signal {} received; shutting down", sig);
    // Set before anything is closed, so handlers that complete from here on see it and do not
    // start again.
    shared.shutting_down = true;
    beast::error_code ec;
    // Both fail only when already closed, which is what is wanted here.
    acceptor.close(ec);
    udp_socket.close(ec);
    sweep_timer.cancel();
    accept_retry.cancel();
    // A copy, so that a change to the set during the calls could not upset the loop.
    std::vector<WsBase*> all(shared.sessions.begin(), shared.sessions.end());
    for (WsBase* s : all) s->Shutdown();
    WaitForSessions();
  }

  // Gives the close handshakes a moment, then ends the loop regardless.
  void WaitForSessions() {
    // Thirty waits of 100 ms give sessions about three seconds. Only WebSocket sessions count:
    // HTTP requests still in progress are not waited for.
    if (shared.sessions.empty() || ++shutdown_waits > 30) {
      io.stop();
      return;
    }
    sweep_timer.expires_after(std::chrono::milliseconds(100));
    sweep_timer.async_wait([self = shared_from_this()](beast::error_code) {
      // Connections stuck in a close beyond the grace are cut.
      if (self->shutdown_waits == 20) {
        // After about two seconds Tick is given a time 11 seconds ahead, past the 10-second grace
        // even for a close that has just begun, so it aborts the session. The remaining second
        // lets the failed reads run Finish and empty the set.
        for (WsBase* s : self->shared.sessions) s->Tick(SteadyNow() + kCloseGraceS + 1);
      }
      self->WaitForSessions();
    });
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

// TLS files are loaded first, so a bad certificate or key fails before a port is taken. The
// options, hub and io context must outlive the server.
core::Result<std::unique_ptr<Server>> Server::Create(const Options& options, Hub& hub, asio::io_context& io) {
  auto impl = std::make_shared<Impl>(options, hub, io);
  if (auto r = impl->LoadTls(); !r) return std::unexpected(r.error());
  if (auto r = impl->Bind(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Start() { impl_->Start(); }

// Valid from Create until shutdown closes the acceptor, after which local_endpoint throws.
uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace discovery_server
