/*
 * Dials the discovery WebSocket, runs the resulting session and posts single JSON requests over
 * HTTP. DialCoro goes from name lookup through an optional CONNECT proxy and TLS to
 * FinishWebSocket, which hands the finished stream to a SessionImpl. On the way a DialCanceller is
 * armed with whatever object the current stage would have to abort, and it is let go once the
 * stream is ready. The session posts its calls to the stream's executor, where reading, the write
 * queue and closing share state without a lock. IoRunner keeps an io_context running on one thread
 * of its own, while HttpPostJson runs a private loop on the calling thread.
 */
#include "discovery/detail/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <exception>
#include <utility>

#include "logging/logging.h"

namespace discovery::detail {

using discovery::HttpReply;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

core::Result<std::shared_ptr<ssl::context>> MakeClientTlsContext(const std::string& ca_file) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Makes the handshake fail on a certificate that does not chain to the loaded trust store.
    // Whether it belongs to the right host is set per connection by PrepareTlsHandle.
    ctx->set_verify_mode(ssl::verify_peer);
    ErrorCode ec;
    // A given CA file takes the place of the system store and does not add to it, so a server with
    // a public certificate is then refused unless its CA is in the file.
    if (ca_file.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(ca_file, ec);
    }
    if (ec) {
      return core::Fail(core::Errc::kIo, fmt::format("load trust store: {}", ec.message()));
    }
    return ctx;
  } catch (const std::exception& e) {
    return core::Fail(core::Errc::kInternal, fmt::format("tls context: {}", e.what()));
  }
}

// Must run before the handshake: the server name goes out in the first TLS message and the
// expected host is compared while the certificate is verified.
core::Result<void> PrepareTlsHandle(void* ssl_handle, const std::string& host) {
  SSL* s = static_cast<SSL*>(ssl_handle);
  ErrorCode ec;
  // Parsing serves as the test for an address literal. An IPv6 literal must come without its
  // brackets, or it would be treated as a name.
  asio::ip::make_address(host, ec);
  if (!ec) {
    // An address literal is checked against the certificate's IP entries and
    // sent without SNI, which is for names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1) {
      return core::Fail(core::Errc::kInvalidArgument, "set expected address");
    }
    return {};
  }
  // The first call tells the server which certificate to present, the second makes OpenSSL require
  // that name in it. Without the second, a valid certificate for some other host would pass.
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1 || SSL_set1_host(s, host.c_str()) != 1) {
    return core::Fail(core::Errc::kInvalidArgument, "set expected host name");
  }
  return {};
}

void DialCanceller::Cancel() {
  {
    std::lock_guard lock(mu_);
    // Set before the abort is posted, so a dial that is between two steps still sees the
    // cancellation at its next check, even if there is nothing to abort.
    cancelled_ = true;
  }
  // The abort touches sockets, so it runs on the io_context and not on the caller's thread. It is
  // looked up only then, which picks the stage armed at that moment, and the captured pointer
  // keeps the canceller alive until it has run.
  asio::post(ioc_, [self = shared_from_this()] {
    std::function<void()> abort;
    {
      std::lock_guard lock(self->mu_);
      abort = self->abort_;
    }
    if (abort) abort();
  });
}

namespace {

// Disarms the canceller when the dial's objects go away.
struct ArmGuard {
  // Null when the dial has no canceller, and again after FinishWebSocket lets go of it; arming
  // then does nothing and Cancelled() is false.
  std::shared_ptr<DialCanceller> c;
  template <class Stream>
  void Arm(Stream& s) {
    if (!c) return;
    // Holds a plain reference, so the dial has to arm again each time the socket moves into
    // another stream object.
    c->Arm([&s] {
      ErrorCode ignored;  // the dial sees the abort as its own error
      beast::get_lowest_layer(s).socket().close(ignored);
    });
  }
  void Arm(tcp::resolver& r) {
    if (c) c->Arm([&r] { r.cancel(); });
  }
  bool Cancelled() const { return c && c->cancelled(); }
  ~ArmGuard() {
    if (c) c->Disarm();
  }
};

core::Error Cancelled() { return core::Error{core::Errc::kCancelled, "client closed"}; }

core::Error NetError(std::string_view what, const ErrorCode& ec) {
  return core::Error{core::Errc::kIo, fmt::format("{}: {}", what, ec.message())};
}

// Works over a plain or a TLS stream. The callbacks of pending operations hold Self(), so the
// session lives at least until the last of them has finished, even if its owner drops it earlier.
template <class Ws>
class SessionImpl final : public Session {
 public:
  // The timer takes its executor from the member ws_, as the parameter is already empty by then;
  // ws_ must therefore stay declared before close_timer_.
  SessionImpl(std::unique_ptr<Ws> ws, std::shared_ptr<ssl::context> tls,
              std::chrono::milliseconds close_wait)
      : tls_(std::move(tls)),
        ws_(std::move(ws)),
        close_timer_(ws_->get_executor()),
        close_wait_(close_wait) {}

  // Call once: a second call would start a second read beside the first, which Beast does not
  // allow. The handlers are in place before the first read begins, so no message can miss them.
  void StartReading(Handlers handlers) override {
    asio::post(ws_->get_executor(), [self = Self(), h = std::move(handlers)]() mutable {
      self->handlers_ = std::move(h);
      self->DoRead();
    });
  }

  void Write(std::string text, std::function<void(ErrorCode)> done) override {
    asio::post(ws_->get_executor(),
               [self = Self(), t = std::move(text), d = std::move(done)]() mutable {
                 // Nothing may follow the close frame, so a text that arrives after closing began
                 // is reported as not connected and never queued.
                 if (self->close_started_) {
                   if (d) d(asio::error::not_connected);
                   return;
                 }
                 self->writes_.emplace_back(std::move(t), std::move(d));
                 // Beast allows one write at a time. If one is running, its completion picks up
                 // this text, which also keeps the messages in order.
                 if (!self->writing_) self->DoWrite();
               });
  }

  // May be called repeatedly: the first call starts the close handshake, later ones join the
  // waiting list, and once all is over a callback runs at once.
  void Close(std::function<void()> done) override {
    asio::post(ws_->get_executor(), [self = Self(), d = std::move(done)]() mutable {
      if (self->closed_) {
        if (d) d();
        return;
      }
      if (d) self->closers_.push_back(std::move(d));
      if (self->close_started_) return;
      self->close_started_ = true;
      self->close_timer_.expires_after(self->close_wait_);
      // Bounds the wait for a peer that does not answer. With a close_wait of 1000 ms the socket
      // is shut after one second, async_close then ends with an error, and FinishClose runs as it
      // would after a proper reply. A cancelled timer arrives with an error and does nothing.
      self->close_timer_.async_wait([self](ErrorCode ec) {
        if (!ec) self->ShutSocket();
      });
      self->ws_->async_close(websocket::close_code::normal,
                             [self](ErrorCode) { self->FinishClose(); });
    });
  }

 private:
  // shared_from_this yields a pointer to the base class, hence the cast. It requires that the
  // session is owned by a shared_ptr, as FinishWebSocket arranges.
  std::shared_ptr<SessionImpl> Self() {
    return std::static_pointer_cast<SessionImpl>(shared_from_this());
  }

  void DoRead() {
    ws_->async_read(read_buf_, [self = Self()](ErrorCode ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(ErrorCode ec) {
    if (ec) {
      ReadEnd end;
      if (ec == websocket::error::closed) {
        const auto code = ws_->reason().code;
        // Codes 1000 and 1001 count as an orderly end; a 1011, for instance, gives graceful =
        // false and an error text starting "websocket: close 1011".
        end.graceful = code == websocket::close_code::normal ||
                       code == websocket::close_code::going_away;
        end.error = fmt::format("websocket: close {} {}", static_cast<unsigned>(code),
                                std::string(ws_->reason().reason.c_str()));
      } else if (close_started_) {
        // Our own close (code 1000) ended the read: as graceful as the
        // server's, and no cause for a warning at every shutdown.
        end.graceful = true;
        end.error = "websocket: close 1000";
      } else {
        end.error = ec.message();
      }
      // The socket stays open until Close: a close frame of our own may
      // still be on its way, and the owner closes every session it drops.
      if (handlers_.on_end) handlers_.on_end(std::move(end));
      // No further read is started, so on_end runs once. Clearing the handlers frees what they
      // captured, which would otherwise keep the session alive if they hold a pointer to it.
      handlers_ = {};
      return;
    }
    std::string text = beast::buffers_to_string(read_buf_.data());
    // async_read appends to the buffer; without this the next message would begin with the text of
    // this one.
    read_buf_.consume(read_buf_.size());
    // The next read starts only after the handler returns, so messages are handled one by one and
    // in order, and a slow handler holds up the other work on this thread.
    if (handlers_.on_message) handlers_.on_message(std::move(text));
    DoRead();
  }

  void DoWrite() {
    writing_ = true;
    ws_->text(true);
    // The buffer points into the front element. Appending to a deque does not move its elements,
    // so texts queued meanwhile leave it valid; the element may be removed only in the completion.
    ws_->async_write(asio::buffer(writes_.front().first), [self = Self()](ErrorCode ec, size_t) {
      // Taken out first because pop_front destroys the element. After a failed write the remaining
      // texts are still tried, so each callback gets a result of its own.
      auto done = std::move(self->writes_.front().second);
      self->writes_.pop_front();
      if (done) done(ec);
      if (!self->writes_.empty()) {
        self->DoWrite();
      } else {
        self->writing_ = false;
      }
    });
  }

  // Closing the socket makes the operations still pending on it complete with an error, which is
  // how the close timer gets async_close to finish.
  void ShutSocket() {
    ErrorCode ignored;  // closing a socket that is already gone changes nothing
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  void FinishClose() {
    close_timer_.cancel();
    ShutSocket();
    // Set before the callbacks run, so a Close handled from now on is answered directly and does
    // not join a list that nobody will go through again.
    closed_ = true;
    auto closers = std::move(closers_);
    for (auto& c : closers) c();
  }

  // Declared before the stream, which refers to it.
  std::shared_ptr<ssl::context> tls_;
  std::unique_ptr<Ws> ws_;
  asio::steady_timer close_timer_;
  const std::chrono::milliseconds close_wait_;
  // Touched only on the io_context's thread.
  beast::flat_buffer read_buf_;
  Handlers handlers_;
  // While writing_ is true the front entry is the one being sent; the others wait behind it.
  std::deque<std::pair<std::string, std::function<void(ErrorCode)>>> writes_;
  bool writing_ = false;
  // From here until closed_ is set the close handshake is under way: new texts are refused and
  // further Close callers wait in closers_.
  bool close_started_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> closers_;
};

using DialResult = core::Result<std::shared_ptr<Session>>;

template <class Ws>
asio::awaitable<DialResult> FinishWebSocket(std::unique_ptr<Ws> ws, const Url& url,
                                            const DialOptions& o, ArmGuard& guard) {
  ErrorCode ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  guard.Arm(*ws);
  // A longer incoming message fails the read, which ends the session's reading through OnRead.
  ws->read_message_max(o.max_message_bytes);
  co_await ws->async_handshake(url.HostHeader(), url.target, token);
  if (guard.Cancelled()) co_return std::unexpected(Cancelled());
  if (ec) co_return std::unexpected(NetError("websocket handshake", ec));
  if (guard.c) {
    // The stream is about to belong to the session. A Cancel that came later would otherwise close
    // the socket of a working connection.
    guard.c->Disarm();
    guard.c.reset();
  }
  // The session is the owner's to close from here on.
  beast::get_lowest_layer(*ws).expires_never();
  // The dial's deadline has just been lifted, as it would otherwise cut off a session that is
  // merely idle. The session keeps the TLS context alive along with the stream.
  co_return std::make_shared<SessionImpl<Ws>>(std::move(ws), o.tls, o.close_wait);
}

// Takes its arguments by value, since the coroutine outlives the call that starts it and the
// caller's objects may be gone when it resumes. FinishWebSocket can take references because this
// frame waits for it.
asio::awaitable<DialResult> DialCoro(Url url, DialOptions o) {
  try {
    auto ex = co_await asio::this_coro::executor;
    ErrorCode ec;
    // Failed operations store their error in ec and do not throw. The next operation overwrites
    // it, so it has to be checked after each step.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    ArmGuard guard{o.canceller};
    if (guard.Cancelled()) co_return std::unexpected(Cancelled());
    // With a proxy only the proxy's name is resolved here; the server's name travels in the
    // CONNECT request and is left to the proxy.
    const Url& first = o.proxy ? *o.proxy : url;
    tcp::resolver resolver(ex);
    guard.Arm(resolver);
    auto endpoints =
        co_await resolver.async_resolve(first.host, std::to_string(first.EffectivePort()), token);
    // Checked before ec, because an abort shows up as an ordinary I/O error and would otherwise be
    // reported as kIo and not as kCancelled.
    if (guard.Cancelled()) co_return std::unexpected(Cancelled());
    if (ec) co_return std::unexpected(NetError(fmt::format("resolve {}", first.host), ec));
    beast::tcp_stream tcp(ex);
    guard.Arm(tcp);
    if (guard.Cancelled()) co_return std::unexpected(Cancelled());
    // One deadline for all that follows up to the WebSocket handshake, not one per step: with 45
    // s, a connect that takes 5 s leaves 40 s for proxy, TLS and upgrade. The lookup above is not
    // covered by it.
    tcp.expires_after(o.handshake_timeout);
    co_await tcp.async_connect(endpoints, token);
    if (guard.Cancelled()) co_return std::unexpected(Cancelled());
    if (ec) co_return std::unexpected(NetError(fmt::format("dial tcp {}", first.Authority()), ec));
    if (o.proxy) {
      http::request<http::empty_body> req{http::verb::connect, url.Authority(), 11};
      req.set(http::field::host, url.Authority());
      co_await http::async_write(tcp, req, token);
      if (ec) co_return std::unexpected(NetError("proxy connect", ec));
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT reply has no body; the tunnel follows
      parser.header_limit(16 * 1024);
      co_await http::async_read(tcp, buf, parser, token);
      if (guard.Cancelled()) co_return std::unexpected(Cancelled());
      if (ec) co_return std::unexpected(NetError("proxy connect", ec));
      // Only 200 opens the tunnel; another success code such as 204 is refused as well.
      if (parser.get().result_int() != 200) {
        co_return core::Fail(core::Errc::kIo, fmt::format("proxy refused tunnel: {} {}",
                                                          parser.get().result_int(),
                                                          std::string(parser.get().reason())));
      }
      // In TLS and in WebSocket the client speaks first, so nothing should follow the reply yet.
      // Such bytes would be lost, since buf is not handed on to the next layer.
      if (buf.size() != 0) {
        co_return core::Fail(core::Errc::kPeer, "proxy sent data before the tunnel opened");
      }
    }
    if (url.Secure()) {
      if (!o.tls) co_return core::Fail(core::Errc::kInternal, "no TLS context");
      using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto ws = std::make_unique<Ws>(std::move(tcp), *o.tls);
      // The socket has moved out of tcp into the new stream, so the abort must now refer to that
      // one.
      guard.Arm(*ws);
      if (auto r = PrepareTlsHandle(ws->next_layer().native_handle(), url.host); !r) {
        co_return std::unexpected(r.error());
      }
      co_await ws->next_layer().async_handshake(ssl::stream_base::client, token);
      if (guard.Cancelled()) co_return std::unexpected(Cancelled());
      if (ec) co_return std::unexpected(NetError("tls handshake", ec));
      co_return co_await FinishWebSocket(std::move(ws), url, o, guard);
    }
    using Ws = websocket::stream<beast::tcp_stream>;
    co_return co_await FinishWebSocket(std::make_unique<Ws>(std::move(tcp)), url, o, guard);
  } catch (const std::exception& e) {
    co_return core::Fail(core::Errc::kInternal, fmt::format("dial: {}", e.what()));
  }
}

// Sends one request and reads one reply over a plain or TLS stream, under the deadline PostCoro
// has set. The HTTP status is passed on without judgement: a 404 is a successful result with
// status 404.
template <class Stream>
asio::awaitable<core::Result<HttpReply>> Exchange(Stream& stream, const Url& url,
                                                  const std::string& body, size_t max_reply) {
  ErrorCode ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  http::request<http::string_body> req{http::verb::post, url.target, 11};
  req.set(http::field::host, url.HostHeader());
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  co_await http::async_write(stream, req, token);
  if (ec) co_return std::unexpected(NetError("send request", ec));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A larger reply body ends in a "read reply" error and is not cut short.
  parser.body_limit(max_reply);
  co_await http::async_read(stream, buf, parser, token);
  if (ec) co_return std::unexpected(NetError("read reply", ec));
  co_return HttpReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// Follows the same steps as DialCoro, but without proxy or canceller; the timeout starts once the
// name is resolved and covers the rest together.
asio::awaitable<core::Result<HttpReply>> PostCoro(Url url, std::string body,
                                                  std::chrono::milliseconds timeout,
                                                  std::string ca_file, size_t max_reply) {
  try {
    auto ex = co_await asio::this_coro::executor;
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    tcp::resolver resolver(ex);
    auto endpoints =
        co_await resolver.async_resolve(url.host, std::to_string(url.EffectivePort()), token);
    if (ec) co_return std::unexpected(NetError(fmt::format("resolve {}", url.host), ec));
    beast::tcp_stream tcp(ex);
    tcp.expires_after(timeout);
    co_await tcp.async_connect(endpoints, token);
    if (ec) co_return std::unexpected(NetError(fmt::format("dial tcp {}", url.Authority()), ec));
    if (!url.Secure()) co_return co_await Exchange(tcp, url, body, max_reply);
    // Built anew for each call, and declared before the stream that uses it.
    auto ctx = MakeClientTlsContext(ca_file);
    if (!ctx) co_return std::unexpected(ctx.error());
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), **ctx);
    if (auto r = PrepareTlsHandle(tls.native_handle(), url.host); !r) {
      co_return std::unexpected(r.error());
    }
    co_await tls.async_handshake(ssl::stream_base::client, token);
    if (ec) co_return std::unexpected(NetError("tls handshake", ec));
    co_return co_await Exchange(tls, url, body, max_reply);
  } catch (const std::exception& e) {
    co_return core::Fail(core::Errc::kInternal, fmt::format("http post: {}", e.what()));
  }
}

}  // namespace

IoRunner::IoRunner()
    : work_(boost::asio::make_work_guard(ioc_)), thread_([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws must not take the process down; the
            // loop goes on with the next handler.
            logging::Error("DISCOVERY", "Internal error in discovery I/O: {}", e.what());
          }
        }
      }) {}

IoRunner::~IoRunner() {
  work_.reset();
  // Handlers still queued are dropped, not run, so callbacks waiting at this point are never
  // called. The destructor must not run on the io thread, which cannot join itself.
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

// The future is filled in by the thread running ioc, so waiting for it on that thread would block
// the dial itself.
std::future<DialResult> Dial(asio::io_context& ioc, const Url& url, DialOptions options) {
  return asio::co_spawn(ioc, DialCoro(url, std::move(options)), asio::use_future);
}

core::Result<HttpReply> HttpPostJson(const Url& url, const std::string& body,
                                     std::chrono::milliseconds timeout, const std::string& ca_file,
                                     size_t max_reply_bytes) {
  try {
    // Declared first: coroutine frames still queued when the time runs out
    // are destroyed with the io_context and must not outlive the result.
    std::optional<core::Result<HttpReply>> result;
    asio::io_context ioc;
    asio::co_spawn(ioc, PostCoro(url, body, timeout, ca_file, max_reply_bytes),
                   [&](std::exception_ptr e, core::Result<HttpReply> r) {
                     if (e) {
                       result = core::Fail(core::Errc::kInternal, "http post failed");
                     } else {
                       result = std::move(r);
                     }
                   });
    // The stream's own expiry ends every step; this bounds the rest (name
    // resolution) so the whole call keeps to its time limit.
    ioc.run_for(timeout + std::chrono::milliseconds(100));
    // Empty means the coroutine had not finished when the loop stopped, which for a timeout of
    // 5000 ms is after 5100 ms.
    if (!result) return core::Fail(core::Errc::kIo, "http post: timed out");
    return std::move(*result);
  } catch (const std::exception& e) {
    return core::Fail(core::Errc::kInternal, fmt::format("http post: {}", e.what()));
  }
}

}  // namespace discovery::detail
