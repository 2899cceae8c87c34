// Sockets of tessary-discovery: one TCP port that serves HTTP and upgrades
// "/ws" to WebSocket (optionally under TLS), and a UDP socket on the same
// port number for heartbeats. Everything runs on the one io_context given;
// call Run on exactly one thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "server/discovery/hub.h"
#include "server/discovery/options.h"

namespace discovery_server {

class Server {
 public:
  // Binds both sockets and loads the TLS material; nothing is accepted
  // before Start.
  static core::Result<std::unique_ptr<Server>> Create(const Options& options, Hub& hub,
                                                      boost::asio::io_context& io);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting, writes "Listening on HOST:PORT" to standard error and
  // ends the io_context's work after SIGTERM or SIGINT, once connections
  // have been closed with code 1001 (or a short grace period passed).
  void Start();
  uint16_t port() const;

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace discovery_server
