/*
 * Runs scripted peers for tests of the discovery client, namely WebSocket, TLS, proxy and HTTP
 * endpoints, and reads back what the process logs. Each server binds in its constructor, so its
 * port is known before a client starts, then does its network work on background threads. Test
 * threads meet that work through blocking calls: received items cross over in an Inbox, while
 * ServerConn actions are posted to the connection's executor and waited for. Destructors stop the
 * io_context, or write to a wake pipe, and join before the members those threads use are
 * destroyed.
 */
#include "fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <future>
#include <boost/asio/write.hpp>
#include <sstream>

#include "crypto/crypto.h"
#include "discovery/messages.h"
#include "logging/logging.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace discovery_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The statics are initialised in order, once, on the first call, so the logger is set up before a
// path is handed out and later calls share the same file.
const std::filesystem::path& LogDir() {
  // Removed at exit, after every test has joined its threads; the global
  // logger only keeps an open descriptor to it.
  static testing_support::TempDir dir;
  static const bool ready = [] {
    auto r = logging::Init(dir.path() / "log");
    return r.has_value();
  }();
  (void)ready;  // Init failing shows up as missing lines in every test
  static const std::filesystem::path path = dir.path() / "log" / "tessary.log";
  return path;
}

// A missing file or an offset at its end gives an empty string, which Lines turns into no lines.
std::string ReadFrom(const std::filesystem::path& p, uintmax_t offset) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

tcp::endpoint Loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

}  // namespace

// ---- LogWatch ----------------------------------------------------------------

LogWatch::LogWatch() : path_(LogDir()) {
  std::error_code ec;
  // With 500 bytes already logged, Lines starts at byte 500. On failure file_size returns the
  // largest uintmax_t, which is no use as an offset, so the start falls back to 0.
  start_ = std::filesystem::file_size(path_, ec);
  if (ec) start_ = 0;
}

// Rereads the file on each call. getline also returns a last line without a newline, so a line
// still being written can show up in part.
std::vector<std::string> LogWatch::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFrom(path_, start_));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Counts matching lines, not occurrences: a line that holds the text twice adds 1.
size_t LogWatch::Count(const std::string& text) const {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool LogWatch::WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                       size_t count) const {
  return testing_support::WaitUntil([&] { return Count(text) >= count; }, timeout);
}

// ---- ServerConn ----------------------------------------------------------------

ServerConn::ServerConn(tcp::socket socket) : ws_(std::move(socket)) {}

// Reads the first request as plain HTTP, because only its headers tell whether to upgrade. The
// captured self keeps the connection alive while an operation is pending. Both callbacks run on
// the io thread, so they must not call the blocking Send, CloseWith or Drop.
void ServerConn::Start(std::function<void()> on_ready, HttpHandler handler) {
  http::async_read(ws_.next_layer(), buf_, req_, [self = shared_from_this(), on_ready, handler](
                                                     ErrorCode ec, size_t) {
    if (ec) return;
    if (websocket::is_upgrade(self->req_)) {
      self->ws_.async_accept(self->req_, [self, on_ready](ErrorCode e) {
        if (e) return;
        on_ready();
        self->DoRead();
      });
      return;
    }
    HttpAnswer answer;
    // Without a handler the default HttpAnswer stands, so the client gets a 404 with an empty
    // body.
    if (handler) answer = handler(HttpCall{std::string(self->req_.target()), self->req_.body()});
    // The response is shared with the completion handler because async_write only refers to it; it
    // has to outlive this function.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), 11);
    res->set(http::field::content_type, "application/json");
    res->body() = answer.body;
    res->prepare_payload();
    http::async_write(self->ws_.next_layer(), *res, [self, res](ErrorCode, size_t) {
      ErrorCode ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  });
}

// Keeps one read pending by calling itself after each message, until an error ends the loop and
// wakes WaitEnded. The close code stays 0 unless the read ended with a WebSocket close.
void ServerConn::DoRead() {
  ws_.async_read(buf_, [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) {
      {
        std::lock_guard lock(self->end_mu_);
        self->ended_ = true;
        if (ec == websocket::error::closed) self->close_code_ = self->ws_.reason().code;
      }
      self->end_cv_.notify_all();
      return;
    }
    std::string text = beast::buffers_to_string(self->buf_.data());
    // async_read appends to the buffer, so the old message must go before the next read or the two
    // would be parsed as one.
    self->buf_.consume(self->buf_.size());
    // Parsing without exceptions turns bad JSON into a discarded value. Receive hands that out as
    // it is, while ReceiveType skips it since it is not an object.
    self->inbox_.Push(nlohmann::json::parse(text, nullptr, false));
    self->DoRead();
  });
}

// The write is posted so that the stream is touched on the io thread only. A stream allows one
// write at a time, so two threads must not send at once. False means the write failed or took over
// 10 seconds; the shared promise lets a late completion still finish.
bool ServerConn::Send(const std::string& text) {
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  asio::post(ws_.get_executor(), [self = shared_from_this(), text, done] {
    self->ws_.text(true);
    auto owned = std::make_shared<std::string>(text);
    self->ws_.async_write(asio::buffer(*owned),
                          [owned, done](ErrorCode ec, size_t) { done->set_value(!ec); });
  });
  return f.wait_for(10s) == std::future_status::ready && f.get();
}

bool ServerConn::Send(const std::string& type, const nlohmann::json& payload) {
  // The message type and its data travel as two keys of one object, for example
  // {"payload":{},"type":"auth_success"}.
  return Send(nlohmann::json{{"type", type}, {"payload", payload}}.dump());
}

// Goes below the WebSocket layer, so the bytes need their own frame header, such as one from
// Frame, and must not overlap a Send.
bool ServerConn::SendRaw(const std::string& bytes) {
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  auto owned = std::make_shared<std::string>(bytes);
  asio::post(ws_.get_executor(), [self = shared_from_this(), owned, done] {
    asio::async_write(beast::get_lowest_layer(self->ws_), asio::buffer(*owned),
                      [owned, done](ErrorCode ec, size_t) { done->set_value(!ec); });
  });
  return f.wait_for(10s) == std::future_status::ready && f.get();
}

// The top bit marks a final frame, so text starts with 0x81. Below 126 the length fits in one
// byte; above that, 126 announces two bytes, high one first: 300 becomes 126, 0x01, 0x2c. Payloads
// must stay within 65535 bytes.
std::string Frame(uint8_t opcode, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return out + payload;
}

// async_close also waits for the client's side of the closing handshake, so a client that does not
// answer can hold the caller for up to 10 seconds.
void ServerConn::CloseWith(uint16_t code) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(ws_.get_executor(), [self = shared_from_this(), code, done] {
    self->ws_.async_close(websocket::close_reason(code), [done](ErrorCode) { done->set_value(); });
  });
  f.wait_for(10s);
}

// Closing the socket makes the pending read fail, so WaitEnded then reports an end with code 0.
void ServerConn::Drop() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(ws_.get_executor(), [self = shared_from_this(), done] {
    ErrorCode ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
    done->set_value();
  });
  f.wait_for(10s);
}

std::optional<nlohmann::json> ServerConn::Receive(std::chrono::milliseconds timeout) {
  return inbox_.Pop(timeout);
}

std::optional<nlohmann::json> ServerConn::ReceiveType(const std::string& type,
                                                      std::chrono::milliseconds timeout) {
  // One deadline covers all the messages skipped: with 10 seconds allowed and another type
  // arriving after 4, 6 remain. Skipped messages are gone from the inbox.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = inbox_.Pop(left);
    if (!m) return std::nullopt;
    if (m->is_object() && m->value("type", "") == type) return m;
  }
}

// Nothing means the connection was still open at the time-out; 0 means it ended without a close
// code.
std::optional<uint16_t> ServerConn::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(end_mu_);
  if (!end_cv_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
  return close_code_;
}

// ---- ScriptedServer ----------------------------------------------------------

ScriptedServer::ScriptedServer(uint16_t port) : acceptor_(ioc_) {
  acceptor_.open(tcp::v4());
  // Lets a test start a new server on a port whose earlier connections are still in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(Loopback(port));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // An accept must be pending before run starts, since run returns at once when there is no work.
  DoAccept();
  thread_ = std::thread([this] { ioc_.run(); });
}

// Connections obtained from Accept use this io_context, so tests must release them before the
// server is destroyed.
ScriptedServer::~ScriptedServer() {
  ioc_.stop();
  thread_.join();
}

std::string ScriptedServer::Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

void ScriptedServer::DoAccept() {
  acceptor_.async_accept([this](ErrorCode ec, tcp::socket socket) {
    if (ec) return;
    auto conn = std::make_shared<ServerConn>(std::move(socket));
    // Keeps the connection open until the server goes, even when a test lets go of its own
    // pointer.
    conns_.push_back(conn);
    conn->Start(
        [this, conn] {
          // Counted before it is queued, so accepted() already includes a connection that Accept
          // returns. Plain HTTP requests reach neither.
          ++accepted_count_;
          accepted_.Push(conn);
        },
        http_);
    DoAccept();
  });
}

std::shared_ptr<ServerConn> ScriptedServer::Accept(std::chrono::milliseconds timeout) {
  auto c = accepted_.Pop(timeout);
  return c ? *c : nullptr;
}

// Any mismatch returns without a reply to the client. The key is the one the response carries; the
// returned payload lets the caller compare it with an expected one.
std::optional<nlohmann::json> Authenticate(ServerConn& conn, const std::string& device_id,
                                           const std::string& udp_token) {
  const std::string challenge = crypto::NewUuidV4();
  if (!conn.Send("auth_challenge", {{"challenge", challenge}})) return std::nullopt;
  auto reply = conn.ReceiveType("auth_response");
  if (!reply) return std::nullopt;
  const nlohmann::json& p = (*reply)["payload"];
  if (p.value("deviceId", "") != device_id) return std::nullopt;
  auto key = crypto::Base64Decode(p.value("publicKey", ""));
  auto sig = crypto::Base64Decode(p.value("signature", ""));
  if (!key || !sig) return std::nullopt;
  // The signed text is rebuilt from the challenge sent here and the timestamp in the reply, so a
  // signature over another challenge does not verify.
  const std::string text =
      discovery::SignedText(challenge, device_id, p.value("timestamp", int64_t{0}));
  if (!crypto::VerifySignature(*key, std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                               text.size()),
                               *sig)) {
    return std::nullopt;
  }
  nlohmann::json ok = nlohmann::json::object();
  if (!udp_token.empty()) ok["udpToken"] = udp_token;
  if (!conn.Send("auth_success", ok)) return std::nullopt;
  return p;
}

// ---- TlsServer -----------------------------------------------------------------

namespace {

struct TlsConn : std::enable_shared_from_this<TlsConn> {
  TlsConn(tcp::socket s, asio::ssl::context& ctx) : ws(std::move(s), ctx) {}
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res{http::status::ok, 11};
};

}  // namespace

TlsServer::TlsServer() : acceptor_(ioc_) {
  acceptor_.open(tcp::v4());
  acceptor_.bind(Loopback(0));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // The context, the connections and the accept function are locals that the handlers capture by
  // reference. That holds because run executes those handlers within this same scope.
  thread_ = std::thread([this] {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(TESTDATA_DIR "/localhost.crt");
    ctx.use_private_key_file(TESTDATA_DIR "/localhost.key", asio::ssl::context::pem);
    std::vector<std::shared_ptr<TlsConn>> conns;
    std::function<void()> accept = [&] {
      acceptor_.async_accept([&](ErrorCode ec, tcp::socket s) {
        if (ec) return;
        auto c = std::make_shared<TlsConn>(std::move(s), ctx);
        // After an upgrade no further operation is pending, so this list is what keeps the
        // connection open.
        conns.push_back(c);
        c->ws.next_layer().async_handshake(asio::ssl::stream_base::server, [this, c](ErrorCode e) {
          if (e) return;
          http::async_read(c->ws.next_layer(), c->buf, c->req, [this, c](ErrorCode e1, size_t) {
            if (e1) return;
            if (websocket::is_upgrade(c->req)) {
              c->ws.async_accept(c->req, [this, c](ErrorCode e2) {
                if (!e2) ++handshakes_;
              });
              return;
            }
            // Plain HTTPS: a fixed answer, so callers can tell a completed
            // exchange from a refused handshake.
            ++handshakes_;
            c->res.result(http::status::ok);
            c->res.body() = "{}";
            c->res.prepare_payload();
            http::async_write(c->ws.next_layer(), c->res, [c](ErrorCode, size_t) {});
          });
        });
        accept();
      });
    };
    accept();
    ioc_.run();
  });
}

TlsServer::~TlsServer() {
  ioc_.stop();
  thread_.join();
}

// ---- ConnectProxy -------------------------------------------------------------

namespace {

// send may take only part of the data, so the rest is retried: 4 of 10 bytes leaves 6.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the process.
void WriteAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ConnectProxy::ConnectProxy(int status) : status_(status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  // The address was bound with port 0, so the kernel chose one, and it has to be asked for.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      // The wake byte is never read, so the pipe stays readable and a single write stops this loop
      // and all the workers polling it.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);  // a full pipe already wakes everyone
  }
  // The accepting thread goes first, so no worker can be added after the list is taken. Workers
  // are joined without mu_, because Serve needs it to record a request, and the descriptors stay
  // open until nobody polls them.
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Handles one client on its own thread: reads the request head, records its first line, then
// refuses or tunnels until a side closes or the wake pipe fires.
void ConnectProxy::Serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
      ::close(fd);
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer, so refused requests appear in Requests() too.
    requests_.push_back(line);
  }
  // Only loopback targets are ever dialled: "CONNECT 127.0.0.1:PORT HTTP/1.1".
  const std::string prefix = "CONNECT 127.0.0.1:";
  int target = -1;
  if (status_ == 200 && line.starts_with(prefix)) {
    const int port = std::atoi(line.c_str() + prefix.size());
    target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(target);
      target = -1;
    }
  }
  if (target < 0) {
    // With status 200, a target that is not loopback or does not connect is answered with 502;
    // another configured status is sent as it is.
    WriteAllFd(fd, fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n",
                               status_ == 200 ? 502 : status_));
    ::close(fd);
    return;
  }
  WriteAllFd(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {target, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors count as events too; recv then reports them as 0 or less, which ends
      // both directions.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      // 1 - i is the opposite end: bytes from the client go to the target and the other way round.
      WriteAllFd(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (done) break;
  }
  ::close(target);
  ::close(fd);
}

// ---- HttpStub ---------------------------------------------------------------------

HttpStub::HttpStub(int status, std::string body, bool silent)
    : acceptor_(ioc_), status_(status), body_(std::move(body)), silent_(silent) {
  acceptor_.open(tcp::v4());
  acceptor_.bind(Loopback(0));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::function<void()> accept = [&] {
      acceptor_.async_accept([&](ErrorCode ec, tcp::socket s) {
        if (ec) return;
        auto sock = std::make_shared<tcp::socket>(std::move(s));
        // In silent mode the handlers let go of the socket after the read. This list keeps it
        // open, so the client sees no answer rather than a closed connection.
        held.push_back(sock);
        auto buf = std::make_shared<beast::flat_buffer>();
        auto req = std::make_shared<http::request<http::string_body>>();
        http::async_read(*sock, *buf, *req, [this, sock, buf, req](ErrorCode e, size_t) {
          if (e) return;
          // Queued before the reply is written, so a client that has its answer can rely on Next
          // finding the request.
          requests_.Push(Request{std::string(req->method_string()), std::string(req->target()),
                                 std::string((*req)[http::field::content_type]), req->body()});
          if (silent_) return;
          auto res = std::make_shared<http::response<http::string_body>>(
              static_cast<http::status>(status_), 11);
          res->body() = body_;
          res->prepare_payload();
          http::async_write(*sock, *res, [sock, res](ErrorCode, size_t) {
            ErrorCode ignored;
            sock->shutdown(tcp::socket::shutdown_both, ignored);
          });
        });
        accept();
      });
    };
    accept();
    ioc_.run();
  });
}

HttpStub::~HttpStub() {
  ioc_.stop();
  thread_.join();
}

}  // namespace discovery_test
