/*
 * Runs the server as a child process and talks to it over real loopback sockets, so tests see what
 * a client on the wire sees. ServerProcess starts the binary on a free port and learns that port
 * from its stderr; WsClient and the HTTP helpers dial it. Connect chains Login and Register into
 * an Online, and Pair joins two of those through a PIN sent over HTTP. No thread drives a
 * WsClient's io_context, so background writes advance only while the test is inside Read. A failed
 * or timed-out Read leaves the client broken for good.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace discovery_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

int64_t UnixNowS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

tcp::socket Dial(asio::io_context& io, uint16_t port, const std::string& source_ip, int rcvbuf) {
  tcp::socket s(io);
  s.open(tcp::v4());
  // Must precede connect, because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  s.bind(tcp::endpoint(asio::ip::make_address(source_ip), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

}  // namespace

// ---- Server process ---------------------------------------------------------

ServerProcess::ServerProcess(std::vector<std::string> extra_args) : extra_(std::move(extra_args)) { Start(); }

// A test may have stopped the server already, and Stop dereferences `proc_` without a check.
ServerProcess::~ServerProcess() {
  if (proc_) Stop();
}

// Every run gets a fresh output directory, run1, then run2, while the data directory stays the
// same, which is what lets state carry over a restart.
void ServerProcess::Start() {
  std::filesystem::path out = dir_ / ("run" + std::to_string(++runs_));
  std::filesystem::create_directories(out);
  std::vector<std::string> argv = {TESSARY_DISCOVERY_BINARY, "--listen", "127.0.0.1:0", "--data",
                                   (dir_ / "data").string()};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  // Under AddressSanitizer freed blocks wait in a quarantine of 256 MiB,
  // which would read as growth in the memory checks; keep it small.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options are separated by colons, so an inherited "detect_leaks=0" becomes
  // "detect_leaks=0:quarantine_size_mb=16".
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
  asan_options += "quarantine_size_mb=16";
  proc_ = std::make_unique<testing_support::ChildProcess>(
      argv, std::map<std::string, std::string>{{"ASAN_OPTIONS", asan_options}}, out);
  static const std::regex kListening(R"(Listening on 127\.0\.0\.1:(\d+)\n)");
  std::smatch m;
  // Must outlive the lambda, since `m` holds iterators into this string and is read after the
  // wait.
  std::string err;
  bool up = testing_support::WaitUntil(
      [&] {
        err = proc_->Stderr();
        return std::regex_search(err, m, kListening);
      },
      10s);
  ASSERT_TRUE(up) << "server did not start: " << err;
  port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
}

// Needs a running process. Clearing `proc_` keeps the destructor from stopping twice, but pid(),
// Stderr() and RssKb() dereference it too, so read the log before stopping.
std::optional<int> ServerProcess::Stop() {
  proc_->Signal(SIGTERM);
  auto code = proc_->Wait(10s);
  proc_.reset();
  return code;
}

// A line such as "VmRSS:   12345 kB" yields 12345: stoll skips the blanks and stops at the unit.
// The result is -1 if the file or the line is missing.
int64_t ServerProcess::RssKb() const {
  std::ifstream in("/proc/" + std::to_string(proc_->pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// ---- Devices ----------------------------------------------------------------

Device NewDevice(std::string name) {
  auto keys = crypto::GenerateKeypair();
  EXPECT_TRUE(keys.has_value());
  return Device{crypto::NewUuidV4(), keys.value_or(crypto::Keypair{}), std::move(name)};
}

// The signature covers challenge, ID and decimal timestamp joined without separators: "abc", "d1"
// and 1700 sign as "abcd11700". The same `ts` goes into the payload, so both must stay in step.
Json AuthPayload(const Device& d, const std::string& challenge, int64_t ts) {
  std::string text = challenge + d.id + std::to_string(ts);
  auto sig = d.keys.Sign({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return Json{{"deviceId", d.id},
              {"publicKey", d.keys.PublicKeyString()},
              {"signature", crypto::Base64Encode(sig)},
              {"timestamp", ts}};
}

std::string Envelope(const std::string& type, const Json& payload) {
  return Json{{"type", type}, {"payload", payload}}.dump();
}

// ---- WebSocket client -------------------------------------------------------

WsClient::WsClient(uint16_t port, Config config) : ws_(Dial(io_, port, config.source_ip, config.receive_buffer)) {
  // 64 MiB, above Beast's default limit of 16 MiB for one message.
  ws_.read_message_max(64 << 20);
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
}

// Closes the TCP socket without a WebSocket close frame, so resetting a client looks to the server
// like a lost connection.
WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void WsClient::Send(const std::string& text) {
  // A Beast stream allows one write at a time, and a background write counts as running until its
  // handler has run inside a Read.
  ASSERT_FALSE(writing_) << "a background send is still running";
  beast::error_code ec;
  ws_.text(true);
  ws_.write(asio::buffer(text), ec);
  // A server that already closed makes this fail; the next Read reports it.
  if (ec) broken_ = true;
}

// Starts one asynchronous read and runs the io_context until it finishes or time is up, which also
// moves background writes along. A timeout closes the connection, so it is not a way to poll for
// silence and then carry on.
std::optional<Json> WsClient::Read(std::chrono::milliseconds timeout) {
  if (broken_) return std::nullopt;
  std::optional<beast::error_code> result;
  // async_read appends, so the previous message has to go first.
  buf_.consume(buf_.size());
  // The handler writes to a local by reference, so no path may leave this function before it has
  // run.
  ws_.async_read(buf_, [&](beast::error_code ec, size_t) { result = ec; });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // An io_context that has run out of work stays stopped, and run_one_for would return at once.
  io_.restart();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(deadline - std::chrono::steady_clock::now());
    if (io_.stopped()) io_.restart();
  }
  if (!result) {
    // Abandon the stream: a cancelled read leaves it unusable.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Closing the socket completes the pending read with an error; running that handler here keeps
    // it from touching `result` after the return.
    io_.restart();
    while (!result) io_.run_one();
    broken_ = true;
    close_code_ = -1;
    return std::nullopt;
  }
  if (*result) {
    broken_ = true;
    // The server may cut the socket right after its close frame, so the
    // reply fails; the code it sent still counts.
    close_code_ = static_cast<int>(ws_.reason().code);
    return std::nullopt;
  }
  auto text = beast::buffers_to_string(buf_.data());
  Json j = Json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "server sent invalid JSON: " << text.substr(0, 200);
  return j;
}

// One deadline covers all the skipped messages. They are gone for good, so callers must ask for
// types in the order the server sends them.
std::optional<Json> WsClient::ReadType(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = Read(left);
    if (!m) return std::nullopt;
    if ((*m)["type"] == type) return m;
  }
}

int WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!broken_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return -1;
    Read(left);
  }
  return close_code_;
}

// Reversed so that pop_back takes the messages in their given order. A second call replaces
// whatever is still queued; a write in progress continues with the new list.
void WsClient::SendInBackground(std::vector<std::string> texts) {
  outbox_ = std::move(texts);
  std::reverse(outbox_.begin(), outbox_.end());
  if (!writing_) WriteNext();
}

void WsClient::WriteNext() {
  if (outbox_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // Shared with the handler because the buffer must stay valid until the write completes.
  auto text = std::make_shared<std::string>(std::move(outbox_.back()));
  outbox_.pop_back();
  ws_.text(true);
  ws_.async_write(asio::buffer(*text), [this, text](beast::error_code ec, size_t) {
    // Leaves `broken_` alone, so a later Read can still deliver what the server sent before the
    // failure.
    if (ec) {
      writing_ = false;
      outbox_.clear();
      return;
    }
    ++background_sent_;
    WriteNext();
  });
}

// Uses Read rather than ReadType, so the challenge must be the first message and auth_success the
// next. Returns an empty token on failure.
std::string WsClient::Login(const Device& d) {
  auto challenge = Read();
  EXPECT_TRUE(challenge && (*challenge)["type"] == "auth_challenge");
  if (!challenge) return "";
  Send("auth_response", AuthPayload(d, (*challenge)["payload"]["challenge"].get<std::string>(), UnixNowS()));
  auto ok = Read();
  EXPECT_TRUE(ok && (*ok)["type"] == "auth_success") << (ok ? ok->dump() : "closed");
  if (!ok || !(*ok)["payload"]["udpToken"].is_string()) return "";
  return (*ok)["payload"]["udpToken"].get<std::string>();
}

// Messages that arrive before all_peers are dropped here; a test that wants a queued notice must
// read it between Login and Register.
Json WsClient::Register(const Device& d, std::vector<std::string> addresses) {
  Send("register", Json{{"id", d.id}, {"name", d.name}, {"addresses", addresses}});
  auto all = ReadType("all_peers");
  EXPECT_TRUE(all.has_value()) << "no all_peers after register";
  return all ? (*all)["payload"] : Json();
}

Online Connect(const ServerProcess& server, Device d) {
  Online o{std::move(d), std::make_unique<WsClient>(server.port()), "", Json()};
  o.udp_token = o.ws->Login(o.device);
  o.all_peers = o.ws->Register(o.device);
  return o;
}

// ---- HTTP -------------------------------------------------------------------

namespace {

// Opens a new connection per request and blocks until the response is in. A body that is not JSON
// becomes a discarded value, so the status can still be checked.
HttpResult Request(uint16_t port, http::verb verb, const std::string& path, const std::string& body,
                   const std::string& source_ip) {
  asio::io_context io;
  beast::tcp_stream stream(Dial(io, port, source_ip, 0));
  http::request<http::string_body> req(verb, path, 11);
  req.set(http::field::host, "127.0.0.1");
  if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);
  EXPECT_FALSE(ec) << ec.message();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  HttpResult r;
  r.status = res.result_int();
  r.body = Json::parse(res.body(), nullptr, false);
  return r;
}

}  // namespace

HttpResult Post(uint16_t port, const std::string& path, const std::string& body, const std::string& source_ip) {
  return Request(port, http::verb::post, path, body, source_ip);
}

HttpResult Get(uint16_t port, const std::string& path) { return Request(port, http::verb::get, path, "", "127.0.0.1"); }

// The default source address of Post matches that of WsClient, which the server requires of a
// device calling over HTTP.
std::string IssuePin(const ServerProcess& s, const Online& owner) {
  auto r = Post(s.port(), "/api/pin/register",
                Json{{"deviceId", owner.device.id}, {"name", owner.device.name}, {"publicKey", owner.device.keys.PublicKeyString()}}
                    .dump());
  EXPECT_EQ(r.status, 200u) << r.body.dump();
  return r.body.value("pin", "");
}

HttpResult Redeem(const ServerProcess& s, const Online& redeemer, const std::string& pin) {
  return Post(s.port(), "/api/pin/pair",
              Json{{"pin", pin},
                   {"requesterId", redeemer.device.id},
                   {"requesterName", redeemer.device.name},
                   {"requesterPublicKey", redeemer.device.keys.PublicKeyString()}}
                  .dump());
}

// The redeemer learns of the pairing from the HTTP answer, so only the owner has a
// pairing_complete to read. Draining the peer_update messages means the next one a test reads is
// about a later change.
void Pair(const ServerProcess& s, Online& owner, Online& redeemer) {
  auto r = Redeem(s, redeemer, IssuePin(s, owner));
  ASSERT_EQ(r.status, 200u) << r.body.dump();
  ASSERT_TRUE(owner.ws->ReadType("pairing_complete").has_value());
  // Each now sees the other online.
  ASSERT_TRUE(owner.ws->ReadType("peer_update").has_value());
  ASSERT_TRUE(redeemer.ws->ReadType("peer_update").has_value());
}

}  // namespace discovery_test
