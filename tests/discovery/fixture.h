// Loopback stand-ins for the discovery server and what sits between the
// client and it: a scripted WebSocket server, a TLS WebSocket server, an
// HTTP CONNECT proxy and a one-answer HTTP server. All bind to 127.0.0.1
// and own their threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace discovery_test {

using namespace std::chrono_literals;

// A FIFO that a test thread waits on with a deadline.
template <class T>
class Inbox {
 public:
  void Push(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> Pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// The log lines written since construction (the process-wide logger is set
// up on first use, into a directory that lives as long as the process).
class LogWatch {
 public:
  LogWatch();
  std::vector<std::string> Lines() const;
  // Waits until `count` lines contain `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s,
               size_t count = 1) const;
  size_t Count(const std::string& text) const;

 private:
  std::filesystem::path path_;
  uintmax_t start_ = 0;
};

// An HTTP request the scripted server answered instead of upgrading.
struct HttpCall {
  std::string target;
  std::string body;
};
struct HttpAnswer {
  int status = 404;
  std::string body;
};
using HttpHandler = std::function<HttpAnswer(const HttpCall&)>;

// One accepted WebSocket connection of the scripted server.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  explicit ServerConn(boost::asio::ip::tcp::socket socket);
  // Upgrades a WebSocket request (then calls on_ready); any other request
  // is answered by `http` and the connection closed.
  void Start(std::function<void()> on_ready, HttpHandler http);
  // Writes one text message; waits until it is written.
  bool Send(const std::string& text);
  bool Send(const std::string& type, const nlohmann::json& payload);
  // Writes bytes as they are onto the TCP stream (frames built by hand),
  // in one write.
  bool SendRaw(const std::string& bytes);
  // Closes with a WebSocket close code and waits for the close to finish.
  void CloseWith(uint16_t code);
  // Drops the TCP connection without a close frame.
  void Drop();
  // The next text message from the client, or nothing on time-out.
  std::optional<nlohmann::json> Receive(std::chrono::milliseconds timeout = 10s);
  // The next message of `type`, skipping others (heartbeats, ...).
  std::optional<nlohmann::json> ReceiveType(const std::string& type,
                                            std::chrono::milliseconds timeout = 10s);
  // Waits until the client has closed or dropped the connection; the close
  // code the client sent (0 when none).
  std::optional<uint16_t> WaitEnded(std::chrono::milliseconds timeout = 10s);

 private:
  void DoRead();
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  Ws ws_;
  boost::beast::flat_buffer buf_;
  boost::beast::http::request<boost::beast::http::string_body> req_;
  Inbox<nlohmann::json> inbox_;
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  bool ended_ = false;
  uint16_t close_code_ = 0;
};

class ScriptedServer {
 public:
  // Port 0 picks a free one.
  explicit ScriptedServer(uint16_t port = 0);
  ~ScriptedServer();
  uint16_t port() const { return port_; }
  std::string Url() const;
  std::shared_ptr<ServerConn> Accept(std::chrono::milliseconds timeout = 10s);
  size_t accepted() const { return accepted_count_; }
  // Answers plain HTTP requests on the same port. Set before clients come.
  void SetHttpHandler(HttpHandler h) { http_ = std::move(h); }

 private:
  void DoAccept();
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  Inbox<std::shared_ptr<ServerConn>> accepted_;
  std::atomic<size_t> accepted_count_{0};
  std::vector<std::shared_ptr<ServerConn>> conns_;  // io thread only
  HttpHandler http_;
  std::thread thread_;
};

// One unmasked server frame: text (opcode 1) or close (opcode 8).
std::string Frame(uint8_t opcode, const std::string& payload);

// Sends the challenge, checks the answer's signature against `public_key`
// and replies auth_success (with the token when non-empty). Returns the
// auth_response payload, or nothing when it did not come or did not verify.
std::optional<nlohmann::json> Authenticate(ServerConn& conn, const std::string& device_id,
                                           const std::string& udp_token);

// A wss server with the certificate of testdata/localhost.crt: it completes
// TLS and WebSocket handshakes and then holds the connection; a plain HTTPS
// request gets 200 "{}". handshakes() counts both.
class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  uint16_t port() const { return port_; }
  size_t handshakes() const { return handshakes_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> handshakes_{0};
  std::thread thread_;
};

// An HTTP CONNECT proxy: answers each request with `status` and, for 200,
// tunnels bytes both ways. Records the request lines it saw.
class ConnectProxy {
 public:
  explicit ConnectProxy(int status = 200);
  ~ConnectProxy();
  uint16_t port() const { return port_; }
  std::vector<std::string> Requests() const;

 private:
  void Serve(int fd);
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  int status_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread thread_;
};

// Answers every HTTP request with one scripted reply (or never, when
// `silent`), recording method, target, content type and body.
class HttpStub {
 public:
  struct Request {
    std::string method, target, content_type, body;
  };
  HttpStub(int status, std::string body, bool silent = false);
  ~HttpStub();
  uint16_t port() const { return port_; }
  std::optional<Request> Next(std::chrono::milliseconds timeout = 10s) { return requests_.Pop(timeout); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  int status_;
  std::string body_;
  bool silent_;
  std::atomic<bool> stop_{false};
  Inbox<Request> requests_;
  std::thread thread_;
};

}  // namespace discovery_test
