// Drives a real tessary-discovery process over loopback: starts it, speaks
// WebSocket and HTTP to it as a node would, and as a hostile client would.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "server/discovery/wire.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace discovery_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The server process. Its data directory outlives restarts of the process.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra_args = {});
  ~ServerProcess();

  // Starts (again) with the same data directory; the port may change.
  void Start();
  // SIGTERM and wait; the exit code.
  std::optional<int> Stop();

  uint16_t port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  std::string Stderr() const { return proc_->Stderr(); }
  // Resident set size in KiB, from /proc.
  int64_t RssKb() const;

 private:
  std::vector<std::string> extra_;
  testing_support::TempDir dir_;
  int runs_ = 0;
  std::unique_ptr<testing_support::ChildProcess> proc_;
  uint16_t port_ = 0;
};

struct Device {
  std::string id;
  crypto::Keypair keys;
  std::string name;
};
Device NewDevice(std::string name);

// The auth_response payload a node sends for `challenge` at Unix time `ts`.
Json AuthPayload(const Device& d, const std::string& challenge, int64_t ts);
std::string Envelope(const std::string& type, const Json& payload);

class WsClient {
 public:
  struct Config {
    std::string source_ip = "127.0.0.1";
    int receive_buffer = 0;  // SO_RCVBUF when > 0
  };
  // Connects and upgrades to "/ws"; fails the test on error.
  WsClient(uint16_t port, Config config);
  explicit WsClient(uint16_t port) : WsClient(port, Config{}) {}
  ~WsClient();

  void Send(const std::string& text);
  void Send(const std::string& type, const Json& payload) { Send(Envelope(type, payload)); }
  // The next message, or nullopt on time-out or close (see close_code).
  std::optional<Json> Read(std::chrono::milliseconds timeout = 10s);
  // Skips messages until one of `type` arrives.
  std::optional<Json> ReadType(const std::string& type, std::chrono::milliseconds timeout = 10s);
  // Waits for the server to close; the close code, or -1 on time-out.
  int WaitClosed(std::chrono::milliseconds timeout = 15s);
  int close_code() const { return close_code_; }

  // Queues messages and writes them in the background of later Reads, so a
  // sender can keep reading while the server stops reading it.
  void SendInBackground(std::vector<std::string> texts);
  size_t background_sent() const { return background_sent_; }

  // Answers the challenge for `d` and waits for auth_success; the UDP token.
  std::string Login(const Device& d);
  // Registers and returns the "all_peers" payload.
  Json Register(const Device& d, std::vector<std::string> addresses = {"192.0.2.1:22000"});

 private:
  void WriteNext();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buf_;
  int close_code_ = 0;
  bool broken_ = false;
  std::vector<std::string> outbox_;
  size_t background_sent_ = 0;
  bool writing_ = false;
};

// An authenticated, registered device on its own connection.
struct Online {
  Device device;
  std::unique_ptr<WsClient> ws;
  std::string udp_token;
  Json all_peers;
};
Online Connect(const ServerProcess& server, Device d);

struct HttpResult {
  unsigned status = 0;
  Json body;
};
HttpResult Post(uint16_t port, const std::string& path, const std::string& body,
                const std::string& source_ip = "127.0.0.1");
HttpResult Get(uint16_t port, const std::string& path);

// PIN of `owner` redeemed by `redeemer`; both must be online.
std::string IssuePin(const ServerProcess& s, const Online& owner);
HttpResult Redeem(const ServerProcess& s, const Online& redeemer, const std::string& pin);
// Pairs two online devices through a PIN and drains the resulting messages.
void Pair(const ServerProcess& s, Online& owner, Online& redeemer);

}  // namespace discovery_test
