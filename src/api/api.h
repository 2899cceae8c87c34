// The control API: the node's own HTTP service. One port serves the embedded
// dashboard as static files, a JSON API under /api/ (bearer tokens signed
// with HS256), an upgrade hook for the live-update WebSocket at /ws, and the
// unauthenticated /health.
//
// Requests pass, in this order: the request log line (written once the reply
// is known), the fault catcher (a handler that throws is answered 500), the
// Host check against DNS rebinding, the router, and on protected routes the
// token check.
//
// Other components add their endpoints through Router before Server::Start.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace api {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One request as handlers see it.
struct Request {
  HttpRequest msg;
  boost::asio::ip::address peer;  // the client's address as the socket reports it
  std::string path;               // percent-decoded path, without the query
  std::string raw_query;          // after '?', still encoded
  std::map<std::string, std::string> params;  // "{id}" segments, percent-decoded

  // The first value of query parameter `name` (keys and values decoded).
  std::optional<std::string> Query(std::string_view name) const;
  // A path parameter; "" when the route has none of that name.
  std::string Param(const std::string& name) const;
};

// Handlers run on the server's threads, several at a time; they may block
// briefly (database, bcrypt) but must not wait on the network. The server
// fills in version, keep-alive and Content-Length afterwards.
using Handler = std::function<Response(const Request&)>;

// Takes over a connection whose request asked to upgrade (the WebSocket at
// /ws). Called on a server thread after the Host and token checks passed;
// the socket is the handler's from then on and the server forgets it. The
// socket still runs on the server's I/O threads (its executor), so whoever
// keeps it must close it before Server::Stop, and sets its own time-outs.
using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket socket, Request req)>;

enum class Access { kPublic, kToken };

// Routes by method and path pattern. A pattern is literal segments and
// "{name}" segments, each matching one non-empty segment; a literal segment
// wins over a parameter at the first place where two patterns differ.
// REQUIRES: all routes are added before the server starts; afterwards the
// router is only read.
class Router {
 public:
  void Handle(http::verb method, std::string_view pattern, Access access, Handler handler);
  void Upgrade(std::string_view pattern, Access access, UpgradeHandler handler);

  struct Route {
    Access access = Access::kPublic;
    Handler handler;          // set for ordinary routes
    UpgradeHandler upgrade;   // set for upgrade routes (method GET)
  };
  struct Match {
    enum Kind { kFound, kNoPath, kWrongMethod } kind = kNoPath;
    const Route* route = nullptr;                 // kFound
    std::map<std::string, std::string> params;    // kFound
    std::vector<http::verb> methods;              // kWrongMethod: what the path has
  };
  // `path` is split at '/' as given; parameters are percent-decoded.
  Match Find(http::verb method, std::string_view path) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::map<http::verb, Route> routes;
  };
  Route& Add(http::verb method, std::string_view pattern);
  Node root_;
};

// --- Replies --------------------------------------------------------------

// Status, Content-Type "application/json" and the compact encoding of `value`
// with no trailing line feed.
Response JsonReply(http::status status, const nlohmann::json& value);
Response JsonReply(http::status status, const nlohmann::ordered_json& value);
// Status, "text/plain; charset=utf-8", nosniff, and `message` plus a line feed.
Response TextError(http::status status, std::string_view message);
// TextError with the body {"error":"<message>"} (the content type stays
// plain text); `spaced` writes {"error": "<message>"}.
Response JsonError(http::status status, std::string_view message, bool spaced = false);

// --- Embedded files -------------------------------------------------------

struct EmbeddedFile {
  const char* path;  // relative, '/'-separated: "index.html", "assets/app.js"
  const unsigned char* data;
  size_t size;
};
// The dashboard compiled into this binary (see embed.cmake).
std::span<const EmbeddedFile> DashboardFiles();

// --- Server ---------------------------------------------------------------

// Slows down password guessing: after `free_failures` failed logins from one
// client, each further attempt must wait `base_delay` doubled per failure
// beyond that, up to `max_delay`; an attempt made too early is refused with
// 429 without looking at the password. Clients are told apart by address
// (IPv6 by /64); at most `max_clients` are remembered.
struct LoginThrottleOptions {
  int free_failures = 5;
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{60'000};
  size_t max_clients = 4096;
};

struct ServerOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = 8090;  // 0 picks a free port; see Server::port()
  int threads = 4;
  // Connections beyond this are closed as soon as they are accepted, so
  // clients that hold connections open cannot exhaust descriptors.
  size_t max_connections = 256;
  size_t header_limit = 16 * 1024;
  size_t body_limit = 1024 * 1024;
  // A request must arrive whole within read_timeout of the server starting
  // to wait for it (so an idle keep-alive connection closes after it too);
  // a reply must be taken within write_timeout.
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  LoginThrottleOptions login_throttle;
  // Receives one line per request, without the line feed. Defaults to
  // standard output. Query parameters named "token" are already masked.
  std::function<void(std::string_view)> request_log;
  std::span<const EmbeddedFile> static_files = DashboardFiles();
};

class Server {
 public:
  // Builds the server over the process's shared configuration, which must
  // outlive it, and registers the routes it owns itself (/health, login,
  // settings, config read-out). Gives the configuration a token secret from
  // a CSPRNG first if it has none. Starts nothing.
  static core::Result<std::unique_ptr<Server>> Create(config::SharedConfig& cfg,
                                                      ServerOptions options);
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // For other components' endpoints. REQUIRES: before Start.
  Router& router();

  // Binds, listens and starts the server threads.
  core::Result<void> Start();
  // Closes the listener and every connection, then joins the threads.
  // Idempotent. REQUIRES: connections handed to an UpgradeHandler are
  // already closed (see UpgradeHandler).
  void Stop();

  // The bound port; valid after Start.
  uint16_t port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace api
