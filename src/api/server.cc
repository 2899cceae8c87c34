/*
 * Accepts HTTP connections through Asio and Beast, gives each one a Session on its own strand, and
 * answers from the router or the embedded static files. Create makes sure there is a token secret
 * and registers the core routes, Start binds the port and launches the threads, and Stop joins
 * them and tears the context down. A Session cycles through reading, Dispatch and Write until the
 * connection closes or an upgrade handler takes the socket. Dispatch takes no lock around the
 * router, so routes belong in it before Start.
 */
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <thread>

#include "api/api.h"
#include "api/detail/auth.h"
#include "api/detail/handlers.h"
#include "api/detail/static_files.h"
#include "core/diag.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "logging/logging.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Sessions hold a plain reference to this and decrement connections when they die, so the context
// that keeps them alive has to go while the Impl is still whole. Stop sees to that by resetting
// ioc.
struct Server::Impl {
  // throttle reads options rather than o, which has been moved from by then. Members initialize in
  // declaration order, so options has to stay declared above throttle.
  Impl(config::SharedConfig& c, ServerOptions o) : cfg(c), options(std::move(o)), throttle(options.login_throttle) {}

  // With upgrade set, the response is a default one that is not sent; the route's upgrade handler
  // answers on the socket itself.
  struct Outcome {
    Response response;
    const Router::Route* upgrade = nullptr;  // set: hand the connection over
  };
  // Fills in req.params for the route it finds.
  Outcome Dispatch(Request& req);
  void LogRequest(const Request& req, unsigned status, size_t bytes, std::chrono::steady_clock::duration took);
  void Accept();

  config::SharedConfig& cfg;
  const ServerOptions options;
  detail::LoginThrottle throttle;
  Router router;
  // Empty before Start and after Stop; Stop reads emptiness as nothing to do.
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;
  // Read back from the acceptor after binding, so it holds the real port when options.port is 0.
  uint16_t port = 0;
  std::atomic<size_t> connections{0};  // live sessions
  // Serializes calls to Stop: a second caller waits for the join and then finds ioc empty.
  std::mutex stop_mu;
  std::vector<std::jthread> threads;  // joined by Stop, before ioc goes
};

namespace {

std::string ProtocolText(unsigned version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// One HTTP connection: reads a request, answers it, and goes on while the
// client keeps the connection alive. Lives as long as an operation of its own
// is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {
    // Paired with the decrement in the destructor; Accept compares this count with
    // max_connections.
    server_.connections++;
    // A peer may already have gone by now. The error_code overload keeps that from throwing, and
    // peer_ then stays a default address.
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address();
  }

  ~Session() { server_.connections--; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Run() { ReadRequest(); }

 private:
  void ReadRequest() {
    // A parser takes a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next pipelined request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    parser_->body_limit(server_.options.body_limit);
    // One deadline spans the wait for the request, its header and its body. On a kept-alive
    // connection it therefore also limits how long the client may sit idle.
    stream_.expires_after(server_.options.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // A client that asks before sending its body (curl does for bodies over
  // 1 KiB) is told to go on; the read time-out keeps running meanwhile.
  void OnHeader(beast::error_code ec) {
    // OnRead sorts read errors into silent closes and error answers, so header errors take the
    // same way.
    if (ec) return OnRead(ec);
    auto it = parser_->get().find(http::field::expect);
    if (it != parser_->get().end() && beast::iequals(it->value(), "100-continue") && !parser_->is_done()) {
      // The message is a member because the write refers to it until its handler runs.
      continue_.emplace(http::status::continue_, parser_->get().version());
      return http::async_write(stream_, *continue_, [self = shared_from_this()](beast::error_code wec, size_t) {
        if (wec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // end_of_stream is the ordinary end of a kept-alive connection. In the other cases the client
    // is gone or too slow, so no answer is attempted.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return Close();
    }
    if (ec) {
      // The request cannot be read to its end: answer and close, since the
      // rest of the stream can no longer be framed.
      Response r = ec == http::error::header_limit ? TextError(http::status::request_header_fields_too_large,
                                                               "Request header fields too large")
                   : ec == http::error::body_limit ? TextError(http::status::payload_too_large, "Request body too large")
                                                   : TextError(http::status::bad_request, "Bad request");
      Request req;
      req.peer = peer_;
      // Lets the log line show method, target and host when the header was parsed and only the
      // body failed. If the header itself failed, the request stays empty.
      if (parser_->is_header_done()) req.msg.base() = parser_->get().base();
      r.version(11);
      // Makes the completion handler in Write close the connection instead of reading on.
      r.keep_alive(false);
      r.prepare_payload();
      server_.LogRequest(req, r.result_int(), r.body().size(), {});
      return Write(std::move(r));
    }

    const auto start = std::chrono::steady_clock::now();
    Request req;
    // Moves the message out, which leaves the parser spent until ReadRequest replaces it.
    req.msg = parser_->release();
    req.peer = peer_;
    std::string_view target = detail::Sv(req.msg.target());
    // Only the first '?' splits: "/a?x=1&y=?" gives the path "/a" and the query "x=1&y=?". Without
    // one, substr(0, npos) takes the whole target.
    size_t q = target.find('?');
    req.path = detail::PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));

    Server::Impl::Outcome out = server_.Dispatch(req);
    if (out.upgrade != nullptr) {
      server_.LogRequest(req, 101, 0, std::chrono::steady_clock::now() - start);
      // Drops the read deadline, which must not end a connection that now belongs to the upgrade
      // handler.
      stream_.expires_never();
      // The try block in Dispatch does not cover this call, and the socket has already left the
      // stream, so a failure can only be logged.
      try {
        out.upgrade->upgrade(stream_.release_socket(), std::move(req));
      } catch (const std::exception& e) {
        logging::Error("API", "Upgrade handler failed: {}", e.what());
      } catch (...) {
        logging::Error("API", "Upgrade handler failed");
      }
      // No operation is pending any more, so the Session is destroyed here and the upgraded
      // connection stops counting in connections.
      return;
    }
    Response& r = out.response;
    r.version(req.msg.version());
    r.keep_alive(req.msg.keep_alive());
    // Derives Content-Length from the full body, so it has to come before the body is cleared for
    // HEAD; the other way round the length would be 0.
    r.prepare_payload();
    if (req.msg.method() == http::verb::head) r.body().clear();  // Content-Length stays
    server_.LogRequest(req, r.result_int(), r.body().size(), std::chrono::steady_clock::now() - start);
    Write(std::move(r));
  }

  void Write(Response r) {
    // response_ owns the message for the length of the write, which only refers to it.
    response_.emplace(std::move(r));
    stream_.expires_after(server_.options.write_timeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // The next request is read only after this response is out, so pipelined requests are
      // answered one at a time and in order.
      if (ec || !self->response_->keep_alive()) return self->Close();
      self->response_.reset();
      self->ReadRequest();
    });
  }

  // Starts no further operation, so the Session ends once the calling handler drops its reference.
  void Close() {
    beast::error_code ec;
    // Errors here mean the peer is already gone, which is what we want.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  asio::ip::address peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
  std::optional<http::response<http::empty_body>> continue_;
};

}  // namespace

// Checks run in a fixed order: host, route, token, then handler, so a refused request never
// reaches a handler. Exceptions end here as a 500 instead of escaping into the thread's run loop.
Server::Impl::Outcome Server::Impl::Dispatch(Request& req) {
  try {
    std::optional<std::string_view> host;
    if (auto it = req.msg.find(http::field::host); it != req.msg.end()) host = detail::Sv(it->value());
    // Interface addresses are looked up only for a name that is not
    // loopback, which costs a netlink round trip.
    const bool http10 = req.msg.version() == 10;
    if (!detail::HostAllowed(host, http10, {}, detail::MachineName()) &&
        !detail::HostAllowed(host, http10, detail::LocalAddresses(), detail::MachineName())) {
      // HTTP/1.1 requires Host, so its absence is a malformed request (400) and not a refused name
      // (403).
      if (!host && req.msg.version() != 10) return {TextError(http::status::bad_request, "Missing Host header")};
      logging::Warn("API", "Refused request for host {} from {}", host ? std::string(*host) : "",
                    req.peer.to_string());
      return {TextError(http::status::forbidden, "Forbidden: unknown host")};
    }

    // Routing sees the path as sent, so an encoded '/' stays inside its
    // parameter; the router decodes each parameter on its own.
    std::string_view target = detail::Sv(req.msg.target());
    // HEAD is answered as GET would be, without the body.
    const http::verb method = req.msg.method() == http::verb::head ? http::verb::get : req.msg.method();
    Router::Match m = router.Find(method, target.substr(0, target.find('?')));
    if (m.kind != Router::Match::kFound) {
      // A GET or HEAD without a route goes to the static files, even if the path has routes for
      // other methods. Any other method gets a 405, and since GET would be answered, it is added
      // to Allow when missing: POST alone becomes "POST, GET", and an empty list becomes "GET".
      if (method == http::verb::get) return {detail::ServeStatic(req, options.static_files)};
      std::string allow;
      bool has_get = false;
      for (http::verb v : m.methods) {
        has_get = has_get || v == http::verb::get;
        allow.append(allow.empty() ? "" : ", ").append(detail::Sv(http::to_string(v)));
      }
      if (!has_get) allow.append(allow.empty() ? "" : ", ").append("GET");
      Response r{http::status::method_not_allowed, 11};
      r.set(http::field::allow, allow);
      return {std::move(r)};
    }

    req.params = std::move(m.params);
    if (m.route->access == Access::kToken) {
      std::string token = detail::RequestToken(req);
      // The secret is fetched for each check, so a changed one applies without a restart.
      if (token.empty() || !detail::VerifyToken(cfg.Get().jwt_secret, token, core::Clock::now())) {
        return {TextError(http::status::unauthorized, "Unauthorized")};
      }
    }
    if (m.route->upgrade) {
      // Comes after the token check, so an upgrade route is guarded like any other. The handler is
      // left to the Session, which owns the socket.
      if (!beast::websocket::is_upgrade(req.msg)) return {TextError(http::status::bad_request, "Bad Request")};
      Outcome o{Response{}, m.route};
      return o;
    }
    return {m.route->handler(req)};
  } catch (const std::exception& e) {
    logging::Error("API", "Handler for {} {} failed: {}", std::string(detail::Sv(http::to_string(req.msg.method()))),
                   req.path, e.what());
  } catch (...) {
    logging::Error("API", "Handler for {} {} failed", std::string(detail::Sv(http::to_string(req.msg.method()))), req.path);
  }
  return {TextError(http::status::internal_server_error, "Internal server error")};
}

void Server::Impl::LogRequest(const Request& req, unsigned status, size_t bytes,
                              std::chrono::steady_clock::duration took) {
  std::string host;
  if (auto it = req.msg.find(http::field::host); it != req.msg.end()) host = std::string(detail::Sv(it->value()));
  std::string line = fmt::format(
      "{} \"{} http://{}{} {}\" from {} - {} {}B in {:.3f}ms", core::FormatDiagStamp(core::Clock::now()),
      std::string(detail::Sv(req.msg.method_string())), host, detail::RedactTarget(detail::Sv(req.msg.target())),
      ProtocolText(req.msg.version()), req.peer.to_string(), status, bytes,
      std::chrono::duration<double, std::milli>(took).count());
  // The hook replaces standard output and gets the line without a newline.
  if (options.request_log) {
    options.request_log(line);
    return;
  }
  line.push_back('\n');
  // One write per line keeps lines whole among concurrent requests; a lost
  // log line is no reason to fail a request.
  ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

// Keeps one accept in flight: the handler starts the next one itself, or through the timer after a
// failure. The strand given to each socket keeps a session's handlers from running at the same
// time, though several threads run the context.
void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    // Ends the chain, since a closed acceptor has nothing more to accept.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    // Connections over the limit are taken and dropped at once instead of waiting in the backlog.
    if (!ec && connections.load() >= options.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);  // closing a socket we never used cannot matter
    } else if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->Run();
    } else {
      // Out of descriptors, most likely: retrying at once would only spin.
      logging::Warn("API", "Accept failed: {}", ec.message());
      accept_pause->expires_after(std::chrono::milliseconds(100));
      accept_pause->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

core::Result<std::unique_ptr<Server>> Server::Create(config::SharedConfig& cfg, ServerOptions options) {
  // Without a thread nothing would run the context, and no connection would be served.
  if (options.threads < 1) options.threads = 1;
  if (cfg.Get().jwt_secret.empty()) {
    // Tokens under an empty or guessable key would be forgeable by anyone.
    std::array<uint8_t, 32> secret{};
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
      return core::Fail(core::Errc::kInternal, "create token secret: no random bytes");
    }
    std::string text = crypto::HexEncode(secret);
    auto saved = cfg.UpdateAndSave([&](config::Config& c) {
      // Checked again inside the update: if a secret was set since the look above, it is kept and
      // text is dropped.
      if (c.jwt_secret.empty()) c.jwt_secret = text;
    });
    if (!saved) return core::WrapFail(std::move(saved.error()), "save token secret");
  }
  auto impl = std::make_unique<Impl>(cfg, std::move(options));
  detail::RegisterCoreRoutes(impl->router, impl->cfg, impl->throttle);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Router& Server::router() { return impl_->router; }
uint16_t Server::port() const { return impl_->port; }

// Binding happens before any thread exists, so a port in use comes back to the caller as kIo.
core::Result<void> Server::Start() {
  Impl& s = *impl_;
  try {
    s.ioc.emplace(s.options.threads);
    tcp::endpoint ep(asio::ip::make_address(s.options.bind_address), s.options.port);
    s.acceptor.emplace(*s.ioc);
    s.accept_pause.emplace(*s.ioc);
    s.acceptor->open(ep.protocol());
    // Has to precede bind; it lets a restarted server take its port while old connections linger
    // in TIME_WAIT.
    s.acceptor->set_option(asio::socket_base::reuse_address(true));
    s.acceptor->bind(ep);
    s.acceptor->listen(asio::socket_base::max_listen_connections);
    s.port = s.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    // The timer and the acceptor refer to the context, so they go before it.
    s.accept_pause.reset();
    s.acceptor.reset();
    s.ioc.reset();
    return core::Fail(core::Errc::kIo, fmt::format("listen on {}:{}: {}", s.options.bind_address,
                                                   s.options.port, e.what()));
  }
  bool has_index = std::any_of(s.options.static_files.begin(), s.options.static_files.end(),
                               [](const EmbeddedFile& f) { return std::string_view(f.path) == "index.html"; });
  if (has_index) {
    core::Diag("UI embedded successfully, index.html found");
  } else {
    core::Diag("Warning: index.html not found in embedded UI");
  }
  core::Diag("HTTP server starting on port {}", s.port);
  // The first accept must be pending before the threads start, because run returns at once when
  // the context has no work.
  s.Accept();
  for (int i = 0; i < s.options.threads; ++i) {
    s.threads.emplace_back([&s] {
      // An exception from a handler leaves run; the loop enters it again so the server does not
      // lose a thread. A normal return ends the thread.
      while (true) {
        try {
          s.ioc->run();
          return;
        } catch (const std::exception& e) {
          logging::Error("API", "HTTP server thread: {}", e.what());
        } catch (...) {
          logging::Error("API", "HTTP server thread failed");
        }
      }
    });
  }
  logging::Info("API", "HTTP server listening on {}:{}", s.options.bind_address, s.port);
  return {};
}

// Can be called repeatedly, and the destructor calls it too. It must not be called from a handler
// on a server thread, which cannot join itself.
void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard lock(s.stop_mu);
  if (!s.ioc) return;
  s.ioc->stop();
  // The join must come before the resets below, as a handler still running may use the acceptor or
  // the timer.
  s.threads.clear();  // joins
  // Sessions die with the handlers the context still holds.
  s.accept_pause.reset();
  s.acceptor.reset();
  s.ioc.reset();
}

}  // namespace api
