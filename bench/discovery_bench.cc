// Discovery server benchmark: many simulated devices against one running
// tessary-discovery on loopback, then relay throughput between two more.
//
//   tessary-bench-discovery --port PORT --server-pid PID [--devices N]
//       [--heartbeat-seconds S] [--relay-mib M] [--in-flight K]
//       [--open-presence] [--timeout S]
//
// Every device has its own Ed25519 key pair and random device ID, made before
// anything is timed, and speaks the WebSocket protocol itself as a node
// would: it answers the server's challenge, registers, keeps reading whatever
// the server pushes (so the server's send queues drain) and sends a heartbeat
// every 10 s once registered. Heartbeat slots are spread evenly over each
// 10 s round, so the server sees a steady rate rather than bursts.
//
// Phases:
//   connect    N devices join with at most K handshakes in flight; timed from
//              the first connect to the last "all_peers" that lists its own
//              device;
//   heartbeat  S seconds (a multiple of 10) in which every device sends S/10
//              heartbeats; the server's CPU time (from /proc) over that window
//              per heartbeat; its resident memory before and after;
//   relay      two extra devices (paired through the PIN endpoints unless the
//              server runs with open presence) open a relay session and one
//              pushes M MiB of payload to the other in 48 KiB messages while
//              keeping at most 4 MiB in flight, half the server's per-member
//              backlog bound, so what is measured is forwarding, not the bound.
//              The receiver decodes every message and checks its length, its
//              sequence number and every byte.
//
// Figures go to stdout as name=value lines, progress and problems to stderr.
// The exit status is 1 when a device failed to join or the relay failed.
#include <sys/resource.h>
#include <unistd.h>

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "crypto/crypto.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

constexpr auto kHeartbeatInterval = 10s;
constexpr size_t kRelayChunk = 48 * 1024;        // payload bytes per "relay_data"
constexpr size_t kRelayWindow = 4 * 1024 * 1024;  // payload bytes sent and not yet received
// Each chunk starts with its sequence number, so a reordered, repeated or lost
// message shows. Nine bytes keep the Base64 of the rest aligned: the chunk's
// text is the sequence number's text followed by a precomputed text.
constexpr size_t kSeqBytes = 9;
constexpr size_t kPoolChunks = 16;  // distinct chunk bodies, cycled
constexpr size_t kMaxErrorsShown = 5;
constexpr auto kPollInterval = 10ms;
constexpr auto kRelayStallLimit = 30s;
constexpr size_t kKeepReadBuffer = 256 * 1024;  // larger read buffers are dropped after use

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tessary-bench-discovery: %s\n", what.c_str());
  std::exit(2);
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

auto Ec(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

struct Options {
  uint16_t port = 0;
  pid_t server_pid = 0;
  size_t devices = 10000;
  int heartbeat_seconds = 30;
  uint64_t relay_bytes = 512ull * 1024 * 1024;
  size_t in_flight = 256;
  bool open_presence = false;
  int timeout_seconds = 600;  // for the connect phase and for each relay step
};

template <class T>
core::Result<T> ParseNumber(std::string_view flag, std::string_view text, T min) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min) {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("bad value for {}: \"{}\"", flag, text));
  }
  return value;
}

core::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  bool have_port = false, have_pid = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--open-presence") {
      o.open_presence = true;
      continue;
    }
    if (i + 1 >= argc) return core::Fail(core::Errc::kInvalidArgument, fmt::format("{} needs a value", flag));
    std::string_view value = argv[++i];
    core::Result<void> ok;
    auto take = [&](auto& field, auto min) {
      auto v = ParseNumber<std::remove_reference_t<decltype(field)>>(flag, value, min);
      if (!v) return core::Result<void>(std::unexpected(v.error()));
      field = *v;
      return core::Result<void>();
    };
    if (flag == "--port") {
      ok = take(o.port, uint16_t{1});
      have_port = true;
    } else if (flag == "--server-pid") {
      ok = take(o.server_pid, pid_t{1});
      have_pid = true;
    } else if (flag == "--devices") {
      ok = take(o.devices, size_t{1});
    } else if (flag == "--heartbeat-seconds") {
      ok = take(o.heartbeat_seconds, 10);
      if (ok && o.heartbeat_seconds % 10 != 0) {
        ok = core::Fail(core::Errc::kInvalidArgument, "--heartbeat-seconds must be a multiple of 10");
      }
    } else if (flag == "--relay-mib") {
      uint64_t mib = 0;
      ok = take(mib, uint64_t{1});
      o.relay_bytes = mib * 1024 * 1024;
    } else if (flag == "--in-flight") {
      ok = take(o.in_flight, size_t{1});
    } else if (flag == "--timeout") {
      ok = take(o.timeout_seconds, 1);
    } else {
      return core::Fail(core::Errc::kInvalidArgument, fmt::format("unknown option {}", flag));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (!have_port || !have_pid) {
    return core::Fail(core::Errc::kInvalidArgument, "--port and --server-pid are required");
  }
  return o;
}

// ---- The server process, seen through /proc ----------------------------------

core::Result<long> ServerRssKb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return core::Fail(core::Errc::kNotFound, fmt::format("no VmRSS for process {}", pid));
}

// User plus system CPU seconds of all the process's threads.
core::Result<double> ServerCpuSeconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces; the fields after
  // it start with the state (field 3); utime and stime are fields 14 and 15.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return core::Fail(core::Errc::kNotFound, fmt::format("no stat for process {}", pid));
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) {
    return core::Fail(core::Errc::kCorrupt, fmt::format("unreadable stat of process {}", pid));
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- Messages ----------------------------------------------------------------

std::string Envelope(std::string_view type, Json payload) {
  return Json{{"type", std::string(type)}, {"payload", std::move(payload)}}.dump();
}

std::string_view Text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const Json& Payload(const Json& message) {
  static const Json kEmpty = Json::object();
  auto it = message.find("payload");
  return it != message.end() && it->is_object() ? *it : kEmpty;
}

std::string_view View(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

core::Result<Json> ParseMessage(std::string_view text) {
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object() || Text(message, "type").empty()) {
    return core::Fail(core::Errc::kPeer, fmt::format("malformed message: {:.200}", text));
  }
  return message;
}

// Relay messages are the hot path of the relay phase; running 64 KiB texts
// through a general JSON parser would measure this client, not the server.
// Any message in an unexpected form (other spacing, escapes) falls back to
// the parser.
std::optional<std::string_view> FastRelayData(std::string_view text, std::string_view session_tag) {
  constexpr std::string_view kType = R"("type":"relay_data")", kData = R"("data":")";
  if (text.find(kType) == std::string_view::npos || text.find(session_tag) == std::string_view::npos) {
    return std::nullopt;
  }
  size_t start = text.find(kData);
  if (start == std::string_view::npos) return std::nullopt;
  start += kData.size();
  size_t end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view data = text.substr(start, end - start);
  if (data.find('\\') != std::string_view::npos) return std::nullopt;
  return data;
}

constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xff);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return values;
}();

// Standard Base64 with padding into *out; false on any other text. The
// project's decoder goes a character at a time and explains its errors; at
// hundreds of megabytes per second this client would measure itself with it.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* dst = out.data();
  size_t quads = text.size() / 4 - (pad > 0 ? 1 : 0);
  uint8_t bad = 0;
  for (size_t q = 0; q < quads; ++q, in += 4, dst += 3) {
    uint8_t a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]], d = kBase64Values[in[3]];
    bad |= a | b | c | d;
    uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
  }
  if ((bad & 0xc0) != 0) return false;
  if (pad > 0) {
    uint8_t a = kBase64Values[in[0]], b = kBase64Values[in[1]];
    uint8_t c = pad == 1 ? kBase64Values[in[2]] : 0;
    if (((a | b | c) & 0xc0) != 0) return false;
    uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6);
    dst[0] = static_cast<uint8_t>(v >> 16);
    if (pad == 1) dst[1] = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

std::string DescribeReadError(const Ws& ws, const beast::error_code& ec) {
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    return fmt::format("closed by the server with code {} \"{}\"", static_cast<int>(reason.code),
                       std::string(reason.reason.data(), reason.reason.size()));
  }
  return ec.message();
}

// ---- The benchmark -----------------------------------------------------------

struct Device {
  std::string id;
  crypto::Keypair keys;
  std::unique_ptr<Ws> ws;
  struct Outgoing {
    std::string text;
    bool heartbeat;
  };
  std::deque<Outgoing> outbox;  // written one at a time, in order
  bool writing = false;
  bool registered = false;
  bool gone = false;  // failed to join, or its connection ended
  // Sees every message after registration; messages are discarded without it.
  std::function<void(std::string_view)> on_message;
};

// The relay phase's shared state. Sender and receiver are in this process on
// this one thread, so the sender knows exactly what has arrived.
struct RelayState {
  std::string session_id;
  std::string session_tag;  // "sessionId":"<id>" as it appears in a message
  bool sender_connected = false, receiver_connected = false, closed = false;
  std::string error;  // first failure; ends the phase
  uint64_t sent = 0, received = 0, messages_received = 0;
  Clock::time_point last_received{};
  std::vector<std::vector<uint8_t>> pool;  // kPoolChunks bodies of kRelayChunk bytes
  std::vector<std::string> pool_tail_b64;  // Base64 of each body after its sequence number
  std::vector<uint8_t> decoded;            // the receiver's buffer, reused
};

class Bench {
 public:
  Bench(Options options, std::vector<Device> devices)
      : options_(options),
        endpoint_(net::ip::make_address_v4("127.0.0.1"), options.port),
        host_(fmt::format("127.0.0.1:{}", options.port)),
        devices_(std::move(devices)),
        heartbeat_timer_(ioc_),
        credit_(ioc_) {}

  // Runs every phase on the calling thread; returns the exit status.
  int Run() {
    int status = 2;
    net::co_spawn(ioc_, Main(), [&](std::exception_ptr e, int result) {
      if (e) {
        Record("benchmark stopped by an unexpected exception");
        status = 2;
      } else {
        status = result;
      }
      Shutdown();
      // Beast keeps a handshake timer armed for a connection refused
      // mid-handshake; nothing is left to measure, so do not wait it out.
      ioc_.stop();
    });
    ioc_.run();
    return status;
  }

 private:
  size_t N() const { return options_.devices; }

  void Record(std::string error) {
    if (errors_shown_ < kMaxErrorsShown) std::fprintf(stderr, "error: %s\n", error.c_str());
    ++errors_shown_;
  }

  net::awaitable<int> Main() {
    int status = 0;
    // -- connect ---------------------------------------------------------
    first_connect_ = Clock::now();
    net::co_spawn(ioc_, Heartbeats(first_connect_), net::detached);
    for (size_t k = 0; k < std::min(options_.in_flight, N()); ++k) LaunchNext();
    auto deadline = Clock::now() + std::chrono::seconds(options_.timeout_seconds);
    if (!co_await WaitUntil([&] { return registered_ + failed_ == N(); }, deadline)) {
      Record(fmt::format("connect phase timed out after {} s with {} of {} devices registered",
                         options_.timeout_seconds, registered_, N()));
    }
    joining_over_ = true;
    // Whatever has not joined by now is abandoned; its slot in the figures
    // stays empty rather than stretching the measured time.
    for (size_t i = 0; i < N(); ++i) {
      if (!devices_[i].registered) CloseDevice(i);
    }
    if (registered_ < N()) status = 1;
    double connect_seconds = Seconds(last_registered_ - first_connect_);
    std::printf("discovery_devices=%zu\n", registered_);
    if (registered_ > 0 && connect_seconds > 0) {
      std::printf("discovery_connect_per_s=%.1f\n", static_cast<double>(registered_) / connect_seconds);
    }
    std::fprintf(stderr, "connect: %zu devices in %.2f s\n", registered_, connect_seconds);
    std::fflush(stdout);

    // -- heartbeat ---------------------------------------------------------
    long rss_kb = 0;
    if (auto rss = ServerRssKb(options_.server_pid)) rss_kb = *rss;
    auto cpu0 = ServerCpuSeconds(options_.server_pid);
    uint64_t beats0 = heartbeats_written_;
    co_await Sleep(std::chrono::seconds(options_.heartbeat_seconds));
    auto cpu1 = ServerCpuSeconds(options_.server_pid);
    uint64_t beats = heartbeats_written_ - beats0;
    if (auto rss = ServerRssKb(options_.server_pid)) rss_kb = std::max(rss_kb, *rss);
    if (lost_ > 0) {
      Record(fmt::format("{} registered devices lost their connection", lost_));
      status = 1;
    }
    if (rss_kb > 0) {
      std::printf("discovery_rss_kb=%ld\n", rss_kb);
    } else {
      Record(fmt::format("no resident memory figure: /proc/{}/status unreadable", options_.server_pid));
      status = 1;
    }
    if (cpu0 && cpu1 && beats > 0) {
      std::printf("discovery_cpu_per_heartbeat_us=%.2f\n", (*cpu1 - *cpu0) * 1e6 / static_cast<double>(beats));
    } else {
      Record(fmt::format("no heartbeat figure: {} heartbeats written, server CPU {}", beats,
                         cpu0 && cpu1 ? "read" : "unreadable"));
      status = 1;
    }
    std::fprintf(stderr, "heartbeat: %llu heartbeats in %d s\n", static_cast<unsigned long long>(beats),
                 options_.heartbeat_seconds);
    std::fflush(stdout);

    // -- relay -------------------------------------------------------------
    auto relay = co_await Relay();
    if (!relay) {
      std::fprintf(stderr, "error: relay: %s\n", relay.error().message.c_str());
      status = 1;
    } else {
      std::printf("relay_mb_per_s=%.1f\n", static_cast<double>(options_.relay_bytes) / 1e6 / *relay);
      std::printf("relay_seconds=%.3f\n", *relay);
    }
    std::fflush(stdout);
    co_return status;
  }

  // Ends every connection and loop.
  void Shutdown() {
    stopping_ = true;
    heartbeat_timer_.cancel();
    credit_.cancel();
    for (size_t i = 0; i < devices_.size(); ++i) CloseDevice(i);
  }

  void CloseDevice(size_t i) {
    Device& d = devices_[i];
    if (!d.ws) return;
    beast::error_code ignored;  // a socket that is already closed is what we want
    beast::get_lowest_layer(*d.ws).socket().close(ignored);
  }

  net::awaitable<bool> WaitUntil(std::function<bool()> done, Clock::time_point deadline) {
    net::steady_timer timer(ioc_);
    beast::error_code ec;
    while (!done()) {
      if (Clock::now() >= deadline || stopping_) co_return false;
      timer.expires_after(kPollInterval);
      co_await timer.async_wait(Ec(ec));
    }
    co_return true;
  }

  net::awaitable<void> Sleep(Clock::duration d) {
    net::steady_timer timer(ioc_, d);
    beast::error_code ec;
    co_await timer.async_wait(Ec(ec));
  }

  void LaunchNext() {
    if (joining_over_ || next_ >= N()) return;
    Launch(next_++);
  }

  void Launch(size_t i) {
    net::co_spawn(ioc_, Session(i), [this, i](std::exception_ptr e) {
      if (e) Record(fmt::format("device {}: unexpected exception", i));
    });
  }

  // One device for its whole life: join, then read until the connection ends.
  net::awaitable<void> Session(size_t i) {
    Device& d = devices_[i];
    beast::flat_buffer buffer;
    auto joined = co_await Join(d, buffer);
    if (!joined) {
      d.gone = true;
      if (i < N()) {
        ++failed_;
        if (!joining_over_) Record(fmt::format("device {}: {}", i, joined.error().message));
        LaunchNext();
      } else {
        relay_.error = fmt::format("relay device failed to join: {}", joined.error().message);
      }
      co_return;
    }
    d.registered = true;
    if (i < N()) {
      ++registered_;
      last_registered_ = Clock::now();
      LaunchNext();
    }
    beast::error_code ec;
    for (;;) {
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeepReadBuffer) buffer = beast::flat_buffer();
      co_await d.ws->async_read(buffer, Ec(ec));
      if (ec) break;
      if (d.on_message) d.on_message(View(buffer));
    }
    d.gone = true;
    if (stopping_) co_return;
    if (i < N()) {
      ++lost_;
      Record(fmt::format("device {} lost its connection: {}", i, DescribeReadError(*d.ws, ec)));
    } else if (relay_.error.empty()) {
      relay_.error = fmt::format("relay device lost its connection: {}", DescribeReadError(*d.ws, ec));
      credit_.cancel();
    }
  }

  net::awaitable<core::Result<Json>> Read(Device& d, beast::flat_buffer& buffer) {
    buffer.consume(buffer.size());
    beast::error_code ec;
    co_await d.ws->async_read(buffer, Ec(ec));
    if (ec) co_return core::Fail(core::Errc::kIo, fmt::format("read: {}", DescribeReadError(*d.ws, ec)));
    co_return ParseMessage(View(buffer));
  }

  net::awaitable<core::Result<void>> Write(Device& d, std::string text) {
    beast::error_code ec;
    co_await d.ws->async_write(net::buffer(text), Ec(ec));
    if (ec) co_return core::Fail(core::Errc::kIo, fmt::format("write: {}", ec.message()));
    co_return core::Result<void>();
  }

  // Connect, answer the challenge, register, and wait for the "all_peers"
  // that lists this device.
  net::awaitable<core::Result<void>> Join(Device& d, beast::flat_buffer& buffer) {
    d.ws = std::make_unique<Ws>(ioc_);
    beast::error_code ec;
    auto& tcp_stream = beast::get_lowest_layer(*d.ws);
    tcp_stream.expires_after(30s);
    co_await tcp_stream.async_connect(endpoint_, Ec(ec));
    if (ec) co_return core::Fail(core::Errc::kIo, fmt::format("connect: {}", ec.message()));
    tcp_stream.expires_never();
    d.ws->set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    d.ws->read_message_max(64 * 1024 * 1024);
    d.ws->write_buffer_bytes(128 * 1024);
    d.ws->text(true);
    co_await d.ws->async_handshake(host_, "/ws", Ec(ec));
    if (ec) co_return core::Fail(core::Errc::kIo, fmt::format("websocket handshake: {}", ec.message()));

    auto challenge = co_await Read(d, buffer);
    if (!challenge) co_return std::unexpected(challenge.error());
    if (Text(*challenge, "type") != "auth_challenge") {
      co_return core::Fail(core::Errc::kPeer,
                           fmt::format("expected auth_challenge, got {}", Text(*challenge, "type")));
    }
    int64_t now = UnixNow();
    std::string signed_text = fmt::format("{}{}{}", Text(Payload(*challenge), "challenge"), d.id, now);
    crypto::Signature signature = d.keys.Sign(
        std::span(reinterpret_cast<const uint8_t*>(signed_text.data()), signed_text.size()));
    // Messages are built before co_await: g++ 12 miscompiles an initializer
    // list inside a co_await expression.
    std::string response = Envelope("auth_response", {{"deviceId", d.id},
                                                       {"publicKey", d.keys.PublicKeyString()},
                                                       {"signature", crypto::Base64Encode(signature)},
                                                       {"timestamp", now}});
    auto sent = co_await Write(d, std::move(response));
    if (!sent) co_return std::unexpected(sent.error());

    for (;;) {
      auto message = co_await Read(d, buffer);
      if (!message) co_return core::WrapFail(std::move(message.error()), "waiting for auth_success");
      if (Text(*message, "type") == "auth_success") break;
    }
    std::string registration = Envelope("register", {{"id", d.id},
                                                     {"name", fmt::format("bench-{}", d.id.substr(0, 8))},
                                                     {"addresses", Json::array({"127.0.0.1:22000"})}});
    sent = co_await Write(d, std::move(registration));
    if (!sent) co_return std::unexpected(sent.error());
    for (;;) {
      auto message = co_await Read(d, buffer);
      if (!message) co_return core::WrapFail(std::move(message.error()), "waiting for all_peers");
      if (Text(*message, "type") != "all_peers") continue;
      const Json& payload = Payload(*message);
      auto peers = payload.find("peers");
      if (peers != payload.end() && peers->is_object() && peers->contains(d.id)) break;
      co_return core::Fail(core::Errc::kPeer, "all_peers does not list the device itself");
    }
    co_return core::Result<void>();
  }

  // Queues a message; one write at a time per connection, in order.
  void Send(size_t i, std::string text, bool heartbeat = false) {
    Device& d = devices_[i];
    if (d.gone || !d.ws) return;
    d.outbox.push_back({std::move(text), heartbeat});
    if (!d.writing) WriteNext(i);
  }

  void WriteNext(size_t i) {
    Device& d = devices_[i];
    if (d.outbox.empty() || d.gone) {
      d.writing = false;
      return;
    }
    d.writing = true;
    d.ws->async_write(net::buffer(d.outbox.front().text), [this, i](beast::error_code ec, size_t) {
      Device& dev = devices_[i];
      if (ec) {
        // The read side of the same connection reports and counts the loss.
        dev.writing = false;
        dev.outbox.clear();
        return;
      }
      if (dev.outbox.front().heartbeat) ++heartbeats_written_;
      dev.outbox.pop_front();
      WriteNext(i);
    });
  }

  // Device i of N sends at base + i·10 s/N + k·10 s for k = 0, 1, ... once it
  // is registered: every device every 10 s, the N of them evenly spread.
  net::awaitable<void> Heartbeats(Clock::time_point base) {
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kHeartbeatInterval);
    size_t cursor = 0;
    int64_t round = 0;
    beast::error_code ec;
    while (!stopping_) {
      auto due = base + interval * round +
                 std::chrono::nanoseconds(interval.count() * static_cast<int64_t>(cursor) /
                                          static_cast<int64_t>(N()));
      if (due > Clock::now()) {
        heartbeat_timer_.expires_at(due);
        co_await heartbeat_timer_.async_wait(Ec(ec));
        continue;
      }
      const Device& d = devices_[cursor];
      if (d.registered && !d.gone) {
        Send(cursor, Envelope("heartbeat", {{"timestamp", UnixNow()}}), /*heartbeat=*/true);
      }
      if (++cursor == N()) {
        cursor = 0;
        ++round;
        // The relay pair heartbeats too, as any node would, but outside the count.
        for (size_t relay = N(); relay < devices_.size(); ++relay) {
          if (devices_[relay].registered && !devices_[relay].gone) {
            Send(relay, Envelope("heartbeat", {{"timestamp", UnixNow()}}));
          }
        }
      }
    }
  }

  // ---- relay ----

  struct HttpReply {
    unsigned status;
    std::string body;
  };

  net::awaitable<core::Result<HttpReply>> Post(std::string target, const Json& body) {
    beast::tcp_stream stream(ioc_);
    beast::error_code ec;
    stream.expires_after(10s);
    co_await stream.async_connect(endpoint_, Ec(ec));
    if (ec) co_return core::Fail(core::Errc::kIo, fmt::format("connect: {}", ec.message()));
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, host_);
    request.set(http::field::content_type, "application/json");
    request.body() = body.dump();
    request.prepare_payload();
    co_await http::async_write(stream, request, Ec(ec));
    if (ec) co_return core::Fail(core::Errc::kIo, fmt::format("write: {}", ec.message()));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, Ec(ec));
    if (ec) co_return core::Fail(core::Errc::kIo, fmt::format("read: {}", ec.message()));
    beast::error_code ignored;  // the reply is complete; a failed shutdown changes nothing
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return HttpReply{response.result_int(), std::move(response.body())};
  }

  // Without open presence the relay target must be paired with the
  // initiator, through the server's PIN endpoints as two nodes would.
  net::awaitable<core::Result<void>> Pair(const Device& offering, const Device& redeeming) {
    Json registration = {{"deviceId", offering.id},
                         {"name", "bench-relay-sender"},
                         {"publicKey", offering.keys.PublicKeyString()}};
    auto registered = co_await Post("/api/pin/register", registration);
    if (!registered) co_return core::WrapFail(std::move(registered.error()), "pin register");
    if (registered->status != 200) {
      co_return core::Fail(core::Errc::kPeer,
                           fmt::format("pin register: HTTP {}: {}", registered->status, registered->body));
    }
    Json reply = Json::parse(registered->body, nullptr, false);
    std::string pin(Text(reply, "pin"));
    if (pin.empty()) co_return core::Fail(core::Errc::kPeer, "pin register: no pin in " + registered->body);
    Json redemption = {{"pin", pin},
                       {"requesterId", redeeming.id},
                       {"requesterName", "bench-relay-receiver"},
                       {"requesterPublicKey", redeeming.keys.PublicKeyString()}};
    auto paired = co_await Post("/api/pin/pair", redemption);
    if (!paired) co_return core::WrapFail(std::move(paired.error()), "pin pair");
    if (paired->status != 200) {
      co_return core::Fail(core::Errc::kPeer, fmt::format("pin pair: HTTP {}: {}", paired->status, paired->body));
    }
    Json pair_reply = Json::parse(paired->body, nullptr, false);
    if (Text(pair_reply, "deviceId") != offering.id) {
      co_return core::Fail(core::Errc::kPeer, "pin pair: reply names another device: " + paired->body);
    }
    co_return core::Result<void>();
  }

  void PrepareRelayData() {
    std::mt19937_64 random(0x7e55a2);
    relay_.pool.resize(kPoolChunks);
    for (auto& chunk : relay_.pool) {
      chunk.resize(kRelayChunk);
      for (auto& byte : chunk) byte = static_cast<uint8_t>(random());
      relay_.pool_tail_b64.push_back(
          crypto::Base64Encode(std::span(chunk).subspan(kSeqBytes)));
    }
  }

  static std::array<uint8_t, kSeqBytes> SeqBytes(uint64_t seq) {
    std::array<uint8_t, kSeqBytes> out{};
    for (size_t b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(seq >> (8 * b));
    return out;
  }

  size_t ChunkSize(uint64_t seq) const {
    return static_cast<size_t>(std::min<uint64_t>(kRelayChunk, options_.relay_bytes - seq * kRelayChunk));
  }

  std::string RelayMessage(uint64_t seq) const {
    size_t size = ChunkSize(seq);
    std::string data;
    if (size == kRelayChunk) {
      data = crypto::Base64Encode(SeqBytes(seq)) + relay_.pool_tail_b64[seq % kPoolChunks];
    } else {
      std::vector<uint8_t> bytes(relay_.pool[seq % kPoolChunks].begin(),
                                 relay_.pool[seq % kPoolChunks].begin() + static_cast<ptrdiff_t>(size));
      auto head = SeqBytes(seq);
      std::copy_n(head.begin(), std::min(size, kSeqBytes), bytes.begin());
      data = crypto::Base64Encode(bytes);
    }
    return fmt::format(R"({{"type":"relay_data","payload":{{"sessionId":"{}","data":"{}"}}}})",
                       relay_.session_id, data);
  }

  // The receiver's check of one message: its text, its length, its sequence
  // number and every byte. Any failure ends the phase.
  void ReceiveRelayData(std::string_view data_b64) {
    auto& bytes = relay_.decoded;
    if (!DecodeBase64(data_b64, bytes)) {
      relay_.error = fmt::format("message {} is not Base64", relay_.messages_received);
    } else {
      uint64_t seq = relay_.messages_received;
      size_t want = relay_.received < options_.relay_bytes ? ChunkSize(seq) : 0;
      const auto& body = relay_.pool[seq % kPoolChunks];
      auto head = SeqBytes(seq);
      size_t head_size = std::min(want, kSeqBytes);
      if (bytes.size() != want) {
        relay_.error = fmt::format("message {} carries {} bytes, want {}", seq, bytes.size(), want);
      } else if (!std::equal(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(head_size), head.begin()) ||
                 !std::equal(bytes.begin() + static_cast<ptrdiff_t>(head_size), bytes.end(),
                             body.begin() + static_cast<ptrdiff_t>(head_size))) {
        relay_.error = fmt::format("message {} arrived with other bytes than were sent (lost or reordered)", seq);
      } else {
        relay_.received += want;
        ++relay_.messages_received;
        relay_.last_received = Clock::now();
      }
    }
    credit_.cancel();
  }

  // Reactions of the two relay devices to everything but the receiver's data.
  void OnRelayControl(bool sender, std::string_view text) {
    auto message = ParseMessage(text);
    if (!message) {
      relay_.error = message.error().message;
      credit_.cancel();
      return;
    }
    std::string_view type = Text(*message, "type");
    const Json& payload = Payload(*message);
    bool ours = Text(payload, "sessionId") == relay_.session_id;
    if (type == "relay_connected" && ours) {
      (sender ? relay_.sender_connected : relay_.receiver_connected) = true;
    } else if (type == "relay_error" && ours) {
      relay_.error = fmt::format("relay_error to the {}: {}", sender ? "sender" : "receiver",
                                 Text(payload, "error"));
      credit_.cancel();
    } else if (type == "relay_closed" && ours) {
      if (sender || relay_.received < options_.relay_bytes) {
        relay_.error = fmt::format("relay_closed to the {} before the end", sender ? "sender" : "receiver");
        credit_.cancel();
      }
      relay_.closed = true;
    } else if (type == "relay_data" && ours) {
      if (sender) {
        relay_.error = "relay data came back to the sender";
      } else {
        ReceiveRelayData(Text(payload, "data"));
      }
    }
  }

  // Returns the seconds from the first message sent to the last byte received.
  net::awaitable<core::Result<double>> Relay() {
    const size_t sender = N(), receiver = N() + 1;
    const auto step_limit = std::chrono::seconds(options_.timeout_seconds);
    Launch(sender);
    Launch(receiver);
    auto joined = [&] {
      return !relay_.error.empty() || (devices_[sender].registered && devices_[receiver].registered);
    };
    if (!co_await WaitUntil(joined, Clock::now() + step_limit)) {
      co_return core::Fail(core::Errc::kIo, "relay devices did not register in time");
    }
    if (!relay_.error.empty()) co_return core::Fail(core::Errc::kIo, relay_.error);
    if (!options_.open_presence) {
      auto paired = co_await Pair(devices_[sender], devices_[receiver]);
      if (!paired) co_return std::unexpected(paired.error());
    }
    PrepareRelayData();
    relay_.session_id = crypto::NewUuidV4();
    relay_.session_tag = fmt::format(R"("sessionId":"{}")", relay_.session_id);
    devices_[sender].on_message = [this](std::string_view text) { OnRelayControl(true, text); };
    devices_[receiver].on_message = [this](std::string_view text) {
      if (auto data = FastRelayData(text, relay_.session_tag)) {
        ReceiveRelayData(*data);
      } else {
        OnRelayControl(false, text);
      }
    };
    Send(sender, Envelope("relay_request",
                          {{"targetPeerId", devices_[receiver].id}, {"sessionId", relay_.session_id}}));
    auto connected = [&] {
      return !relay_.error.empty() || (relay_.sender_connected && relay_.receiver_connected);
    };
    if (!co_await WaitUntil(connected, Clock::now() + step_limit)) {
      co_return core::Fail(core::Errc::kIo, "no relay_connected in time");
    }
    if (!relay_.error.empty()) co_return core::Fail(core::Errc::kPeer, relay_.error);

    const auto start = Clock::now();
    const double client_cpu0 = OwnCpuSeconds();
    uint64_t seq = 0;
    beast::error_code ec;
    while (relay_.error.empty() && relay_.received < options_.relay_bytes) {
      bool may_send = relay_.sent < options_.relay_bytes &&
                      relay_.sent - relay_.received + ChunkSize(seq) <= kRelayWindow;
      if (may_send) {
        Send(sender, RelayMessage(seq));
        relay_.sent += ChunkSize(seq);
        ++seq;
        // Let the reads in: a full window of writes queued at once would
        // only sit in the outbox.
        if (seq % 8 == 0) co_await net::post(ioc_, net::use_awaitable);
        continue;
      }
      uint64_t before = relay_.received;
      credit_.expires_after(kRelayStallLimit);
      co_await credit_.async_wait(Ec(ec));
      if (!ec && relay_.received == before && relay_.error.empty()) {
        co_return core::Fail(core::Errc::kIo,
                             fmt::format("stalled: nothing received for {} s ({} of {} bytes)",
                                         std::chrono::seconds(kRelayStallLimit).count(), relay_.received,
                                         options_.relay_bytes));
      }
    }
    if (!relay_.error.empty()) co_return core::Fail(core::Errc::kPeer, relay_.error);
    double seconds = Seconds(relay_.last_received - start);
    // This process plays both ends on one thread; when it is near one CPU
    // second per second, the figure is this client's limit, not the server's.
    std::fprintf(stderr, "relay: %.3f s, this client used %.3f CPU s\n", seconds, OwnCpuSeconds() - client_cpu0);

    Send(sender, Envelope("relay_close", {{"sessionId", relay_.session_id}}));
    if (!co_await WaitUntil([&] { return relay_.closed || !relay_.error.empty(); }, Clock::now() + 10s)) {
      Record("the receiver got no relay_closed within 10 s of relay_close");
    }
    co_return seconds;
  }

  // Constant after construction.
  const Options options_;
  net::io_context ioc_{1};  // declared before everything that holds its objects
  const tcp::endpoint endpoint_;
  const std::string host_;

  std::vector<Device> devices_;  // N measured devices, then the relay sender and receiver
  net::steady_timer heartbeat_timer_;
  net::steady_timer credit_;  // cancelled by the receiver when something arrived
  RelayState relay_;

  bool stopping_ = false;
  bool joining_over_ = false;  // no more launches, failures are counted, not shown
  size_t next_ = 0, registered_ = 0, failed_ = 0, lost_ = 0, errors_shown_ = 0;
  uint64_t heartbeats_written_ = 0;
  Clock::time_point first_connect_{}, last_registered_{};
};

void RaiseFileLimit(size_t devices) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) Die(core::ErrnoError(errno, "getrlimit").message);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Die(core::ErrnoError(errno, "setrlimit").message);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < devices + 64) {
    std::fprintf(stderr, "warning: open-file limit %llu is below %zu devices\n",
                 static_cast<unsigned long long>(limit.rlim_cur), devices);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    Die(options.error().message +
        "\nusage: tessary-bench-discovery --port PORT --server-pid PID [--devices N] "
        "[--heartbeat-seconds S] [--relay-mib M] [--in-flight K] [--open-presence] [--timeout S]");
  }
  RaiseFileLimit(options->devices + 2);
  // Key pairs and IDs up front: not part of anything measured.
  std::vector<Device> devices(options->devices + 2);
  for (Device& d : devices) {
    auto keys = crypto::GenerateKeypair();
    if (!keys) Die(keys.error().message);
    d.keys = *keys;
    d.id = crypto::NewUuidV4();
  }
  Bench bench(*options, std::move(devices));
  return bench.Run();
}
