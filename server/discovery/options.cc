/*
 * Turns the argument list into an Options value or an error that names the offending flag.
 * ParseOptions walks the arguments once, and two small lambdas fetch a flag's value and advance
 * the shared index, so the loop does not see the value as a flag. Numbers go through ParseCount,
 * which also handles the port inside ParseListen. Rules that span several flags, such as required
 * ones and the certificate pair, are checked only after the loop, so flags may come in any order
 * and a repeated one overrides the earlier value.
 */
#include "server/discovery/options.h"

#include <charconv>

namespace discovery_server {
namespace {

// Both bounds are inclusive. For --max-message, 1023 gives "--max-message: out of range
// 1024..67108864".
core::Result<uint64_t> ParseCount(std::string_view flag, std::string_view text, uint64_t min,
                                  uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing the end pointer rejects trailing text: "12k" parses as 12 but stops at the k. Empty
  // text, a sign, and a number too big for 64 bits also end here as "not a number".
  if (ec != std::errc() || end != text.data() + text.size()) {
    return core::Fail(core::Errc::kInvalidArgument, std::string(flag) + ": not a number");
  }
  if (v < min || v > max) {
    return core::Fail(core::Errc::kInvalidArgument,
                      std::string(flag) + ": out of range " + std::to_string(min) + ".." +
                          std::to_string(max));
  }
  return v;
}

core::Result<void> ParseListen(std::string_view text, Options& o) {
  // HOST:PORT with an IPv6 host in brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return core::Fail(core::Errc::kInvalidArgument, "--listen: expected HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = ParseCount("--listen", text.substr(colon + 1), 0, 65535);
  if (!port) return std::unexpected(port.error());
  // The options are written only once the port has parsed, and its limit of 65535 is what makes
  // the narrowing cast lossless. The host is stored as text and not checked to be an address.
  o.listen_host = std::string(host);
  o.listen_port = static_cast<uint16_t>(*port);
  return {};
}

}  // namespace

// The defaults quoted in this text are typed by hand, so a change to an initializer in Options or
// to a flag must be repeated here.
std::string Usage() {
  return R"(Usage: tessary-discovery --listen HOST:PORT --data DIR [options]

Rendezvous server for Tessary nodes: WebSocket /ws, HTTP /api/pin/register,
/api/pin/pair, /api/unpair and GET /health on one TCP port, and UDP heartbeats
on the same port number.

  --listen HOST:PORT        address to listen on (port 0 picks a free port)
  --data DIR                directory of the server's database
  --cert FILE --key FILE    PEM certificate chain and key: serve wss:// and
                            https:// instead of ws:// and http://
  --open-presence           every device sees every other device (for a closed
                            deployment); by default a device sees only the
                            devices it paired with through this server
  --max-conns-per-ip N      connections per client address (default 64); also
                            the burst and per-second rate of new connections
  --max-connections N       connections in all (default 20000)
  --max-message BYTES       largest WebSocket message accepted (default 1048576)
  --relay-buffer BYTES      unsent relay data a session may hold before it is
                            ended with "relay buffer full" (default 8388608)
  --log-level LEVEL         debug, info, warn or error (default info)
  --help                    this text

Testing aids (keep the defaults in production):
  --pin-lifetime SECONDS    lifetime of a pairing PIN (default 300)
  --idle-timeout SECONDS    close a WebSocket silent for this long (default 45)
  --auth-timeout SECONDS    time to authenticate after the upgrade (default 10)
)";
}

core::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool have_listen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> core::Result<std::string> {
      if (i + 1 >= args.size()) {
        return core::Fail(core::Errc::kInvalidArgument, a + ": missing value");
      }
      // The index is captured by reference, so this consumes the value and the loop's own
      // increment then moves to the next flag. The reference a still names the flag, which the
      // error messages rely on.
      return args[++i];
    };
    auto count = [&](uint64_t min, uint64_t max) -> core::Result<uint64_t> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      return ParseCount(a, *v, min, max);
    };
    if (a == "--help" || a == "-h") {
      // Returns at once, so help works without --listen or --data. An error in an earlier argument
      // still wins, and later arguments are not looked at.
      o.help = true;
      return o;
    } else if (a == "--listen") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (auto r = ParseListen(*v, o); !r) return std::unexpected(r.error());
      have_listen = true;
    } else if (a == "--data") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.data_dir = *v;
    } else if (a == "--cert") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.cert_file = *v;
    } else if (a == "--key") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.key_file = *v;
    } else if (a == "--open-presence") {
      o.open_presence = true;
    } else if (a == "--log-level") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.log_level = *v;
    } else {
      struct CountFlag {
        const char* name;
        uint64_t min, max;
        uint64_t* out;
      };
      // Zero means "not given on this pass". That works because every minimum in the table is at
      // least 1; a flag that allowed 0 would have its 0 silently ignored by the assignments below.
      uint64_t conns_per_ip = 0, conns = 0, message = 0, relay = 0, pin = 0, idle = 0, auth = 0;
      // The relay minimum also bounds the hub's flow control marks, which are a half and a quarter
      // of the buffer: 4096 gives 2048 and 1024.
      const CountFlag kFlags[] = {
          {"--max-conns-per-ip", 1, 1000000, &conns_per_ip},
          {"--max-connections", 1, 10000000, &conns},
          {"--max-message", 1024, 64ull << 20, &message},
          {"--relay-buffer", 4096, 1ull << 30, &relay},
          {"--pin-lifetime", 1, 86400, &pin},
          {"--idle-timeout", 1, 86400, &idle},
          {"--auth-timeout", 1, 3600, &auth},
      };
      const CountFlag* flag = nullptr;
      for (const CountFlag& f : kFlags) {
        if (a == f.name) flag = &f;
      }
      // Rejected before a value is fetched, so an unknown last argument is reported as unknown and
      // not as missing its value.
      if (flag == nullptr) return core::Fail(core::Errc::kInvalidArgument, "unknown argument: " + a);
      auto v = count(flag->min, flag->max);
      if (!v) return std::unexpected(v.error());
      *flag->out = *v;
      if (conns_per_ip) o.max_conns_per_ip = conns_per_ip;
      if (conns) o.max_connections = conns;
      if (message) o.max_message = message;
      if (relay) o.relay_buffer = relay;
      if (pin) o.pin_lifetime_s = static_cast<int64_t>(pin);
      if (idle) o.idle_timeout_s = static_cast<int64_t>(idle);
      if (auth) o.auth_timeout_s = static_cast<int64_t>(auth);
    }
  }
  if (!have_listen) return core::Fail(core::Errc::kInvalidArgument, "--listen is required");
  if (o.data_dir.empty()) return core::Fail(core::Errc::kInvalidArgument, "--data is required");
  // True when exactly one of the two is set: with only --cert, the test is false != true.
  if (o.cert_file.empty() != o.key_file.empty()) {
    return core::Fail(core::Errc::kInvalidArgument, "--cert and --key go together");
  }
  // These names must match the ones SetLogLevel accepts, since its caller does not look at the
  // result.
  if (o.log_level != "debug" && o.log_level != "info" && o.log_level != "warn" &&
      o.log_level != "error") {
    return core::Fail(core::Errc::kInvalidArgument, "--log-level: expected debug, info, warn or error");
  }
  return o;
}

}  // namespace discovery_server
