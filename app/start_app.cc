/*
 * Turns the command line into Options and then runs the node from them. ParseArgs does its checks
 * on the main thread before a shell or node thread exists, so a bad argument ends the process with
 * the usage text. StartApp later runs on the node's thread, lays the options over the
 * configuration file and environment, builds and starts the node, then sleeps until its stop token
 * fires. Both use SplitHostPort, which keeps one reading of HOST:PORT for checking and for use.
 */
#include "app/start_app.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "core/diag.h"
#include "logging/logging.h"
#include "node/connectivity.h"
#include "node/node.h"
#include "util/util.h"

namespace app {
namespace {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// "host:port" or "[v6]:port"; the port is required and may be 0.
core::Result<HostPort> SplitHostPort(std::string_view text) {
  // The last colon separates the port, so "[::1]:8090" gives "[::1]" and "8090". Refusing a colon
  // at position 0 keeps the host non-empty, which host.front() below relies on.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("{}: expected HOST:PORT", text));
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    // A size under 3 refuses "[]", which has brackets but no address. What stands between the
    // brackets is not examined here.
    if (host.size() < 3 || host.back() != ']') {
      return core::Fail(core::Errc::kInvalidArgument, fmt::format("{}: bad host", text));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // A bare IPv6 address would make the port ambiguous.
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("{}: an IPv6 host goes in brackets", text));
  }
  const std::string_view digits = text.substr(colon + 1);
  // Wider than the result, so "65536" parses and is then refused by the range test, and the cast
  // below loses nothing. from_chars skips no spaces and takes no sign here, and the test on end
  // refuses trailing text such as "80x".
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("{}: bad port", text));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

bool IsIpAddress(const std::string& host) {
  // in6_addr is the larger of the two address forms, so one buffer serves both attempts. Only the
  // return value matters; nothing is resolved, so "localhost" is not an address.
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

std::string Upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::filesystem::path DataDir() { return util::HomeDir() / kDataDirName; }

std::string PeerListenAddress() {
  const char* address = std::getenv(kPeerAddressVariable);
  // A variable that is set but empty counts as unset.
  return address != nullptr && *address != '\0' ? address : node::kDefaultListenAddress;
}

// The defaults are spelled out as plain text, so a change to kDataDirName or kDefaultApiAddress
// has to be repeated here.
std::string Usage() {
  return "usage: tessary-node [--data DIR] [--peer-listen HOST:PORT] [--api-listen IP:PORT]\n"
         "                    [--discovery URL]... [--no-discovery] [--discovery-ca FILE]\n"
         "                    [--advertise HOST]... [--stun HOST:PORT]... [--no-stun]\n"
         "                    [--no-mdns] [--log-level DEBUG|INFO|WARN|ERROR] [--headless]\n"
         "  --data DIR             data directory (default ~/.tessary)\n"
         "  --peer-listen H:P      peer service address (default 0.0.0.0:50051)\n"
         "  --api-listen IP:P      control API address (default 0.0.0.0:8090; port 0: any)\n"
         "  --discovery URL        discovery server, instead of the configured ones\n"
         "  --no-discovery         no discovery server at all\n"
         "  --discovery-ca FILE    PEM trust store for the discovery server\n"
         "  --advertise HOST       address registered with discovery (default: this host's)\n"
         "  --stun HOST:PORT       STUN server, instead of the configured ones\n"
         "  --no-stun              learn no public address\n"
         "  --no-mdns              neither announce nor browse on the local network\n"
         "  --headless             no tray icon and no dashboard window, even on a desktop\n";
}

// One pass that stops at the first error. A repeated single-value flag overwrites the earlier one,
// while --discovery, --advertise and --stun add up. --help does not end the pass, so a bad
// argument after it is still an error.
core::Result<Options> ParseArgs(std::span<const std::string> args) {
  Options o;
  bool no_discovery = false, no_stun = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // Bound to this element, so it still names the flag in errors after value() has moved i on.
    const std::string& flag = args[i];
    auto value = [&]() -> core::Result<std::string> {
      // An empty value is refused because empty text in Options means "not given" and the flag
      // would be silently ignored.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return core::Fail(core::Errc::kInvalidArgument, flag + " needs a value");
      }
      // Moves i onto the value, and the loop's own step then passes it: with "--stun" at 0 and its
      // value at 1, the next flag read is at 2.
      return args[++i];
    };
    if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--no-mdns") {
      o.mdns = false;
    } else if (flag == "--headless") {
      o.headless = true;
    } else if (flag == "--no-discovery") {
      no_discovery = true;
    } else if (flag == "--no-stun") {
      no_stun = true;
    } else if (flag == "--data" || flag == "--peer-listen" || flag == "--api-listen" ||
               flag == "--discovery" || flag == "--discovery-ca" || flag == "--advertise" ||
               flag == "--stun" || flag == "--log-level") {
      // Called only for flags known to take a value, so an unknown last argument is reported as
      // unknown, not as lacking a value.
      auto v = value();
      if (!v) return std::unexpected(std::move(v.error()));
      if (flag == "--data") {
        o.data_dir = *v;
      } else if (flag == "--peer-listen") {
        // The parts are dropped after the check; the node is given the original text.
        if (auto hp = SplitHostPort(*v); !hp) return core::WrapFail(std::move(hp.error()), flag);
        o.peer_listen = *v;
      } else if (flag == "--api-listen") {
        auto hp = SplitHostPort(*v);
        if (!hp) return core::WrapFail(std::move(hp.error()), flag);
        if (!IsIpAddress(hp->host)) {
          return core::Fail(core::Errc::kInvalidArgument,
                            fmt::format("{}: {} is not an IP address", flag, hp->host));
        }
        o.api_listen = *v;
      } else if (flag == "--discovery") {
        // The list is created at the first use, since its mere presence makes StartApp ignore the
        // configured servers.
        if (!o.discovery_servers) o.discovery_servers.emplace();
        o.discovery_servers->push_back(*v);
      } else if (flag == "--discovery-ca") {
        o.discovery_ca = *v;
      } else if (flag == "--advertise") {
        o.advertise.push_back(*v);
      } else if (flag == "--stun") {
        if (auto hp = SplitHostPort(*v); !hp) return core::WrapFail(std::move(hp.error()), flag);
        if (!o.stun_servers) o.stun_servers.emplace();
        o.stun_servers->push_back(*v);
      } else {
        // Only --log-level is left here. A new flag added to the outer condition needs its own
        // branch above, or its value would be read as a level.
        std::string level = Upper(*v);
        if (level != logging::kDebug && level != logging::kInfo && level != logging::kWarn &&
            level != logging::kError) {
          return core::Fail(core::Errc::kInvalidArgument,
                            fmt::format("{}: unknown level {}", flag, *v));
        }
        o.log_level = std::move(level);
      }
    } else {
      return core::Fail(core::Errc::kInvalidArgument, "unknown argument " + flag);
    }
  }
  // Settled after the loop so that a conflict is found in either order of the flags.
  if (no_discovery) {
    if (o.discovery_servers) {
      return core::Fail(core::Errc::kInvalidArgument, "--discovery and --no-discovery together");
    }
    // A present but empty list means no servers; an absent one would leave the configured servers
    // in force.
    o.discovery_servers.emplace();
  }
  if (no_stun) {
    if (o.stun_servers) {
      return core::Fail(core::Errc::kInvalidArgument, "--stun and --no-stun together");
    }
    o.stun_servers.emplace();
  }
  return o;
}

// Every early return first calls shell.Quit(), because main is blocked in its own loop and would
// not otherwise learn that this thread gave up. That request also makes main return 1.
void StartApp(Shell& shell, const Options& opts, std::stop_token stop) {
  std::filesystem::path data_dir = opts.data_dir.empty() ? DataDir() : opts.data_dir;
  // The certificate paths stored in the configuration are made from it:
  // they must not depend on the working directory of a later start.
  std::error_code ec;
  // A failure is reported through ec rather than thrown, and the path then stays as given.
  if (auto absolute = std::filesystem::absolute(data_dir, ec); !ec) data_dir = std::move(absolute);
  // Without a log file the node still logs to the console.
  if (auto logged = logging::Init(data_dir); !logged) {
    core::Diag("Logging to the console only: {}", logged.error().message);
  }
  if (!opts.log_level.empty()) logging::SetLogLevel(opts.log_level);
  logging::Info("SYS", "Tessary Peer Node Starting...");

  auto loaded = config::Load(data_dir / config::kConfigFileName);
  if (!loaded) {
    logging::Error("SYS", "Failed to load config: {}", loaded.error().message);
    shell.Quit();
    return;
  }
  // Declared before the node, which is given a pointer to it: locals are destroyed in reverse
  // order, so the node goes first.
  config::SharedConfig cfg(data_dir / config::kConfigFileName, std::move(*loaded));
  shell.SetTooltip("Tessary: " + cfg.Get().device_name);

  node::Options options;
  options.data_dir = data_dir;
  options.config = cfg.Get();
  options.listen_address = opts.peer_listen.empty() ? PeerListenAddress() : opts.peer_listen;
  options.live_config = &cfg;

  node::ConnectivityOptions connectivity;
  // Tests presence, not emptiness: after --no-discovery the list is present with no entries, and
  // the configured servers are not consulted.
  if (opts.discovery_servers) {
    connectivity.discovery_servers = *opts.discovery_servers;
  } else {
    // The list always has an entry, which is empty text when nothing is
    // configured: that one means no server, not a server named "".
    for (std::string& url : config::GetDiscoveryServers(options.config)) {
      if (!url.empty()) connectivity.discovery_servers.push_back(std::move(url));
    }
  }
  connectivity.discovery_ca = opts.discovery_ca;
  connectivity.advertise = opts.advertise;
  connectivity.mdns = opts.mdns;
  connectivity.stun_servers =
      opts.stun_servers ? *opts.stun_servers : node::StunServers(options.config);
  options.connectivity = std::move(connectivity);

  // Checked when parsed; the default is well-formed.
  auto api_address = SplitHostPort(opts.api_listen);
  if (!api_address) {
    logging::Error("SYS", "Bad control API address: {}", api_address.error().message);
    shell.Quit();
    return;
  }
  api::ServerOptions api_options;
  // The brackets are already gone: "[::1]:0" gives "::1" and port 0.
  api_options.bind_address = api_address->host;
  api_options.port = api_address->port;
  options.control_api = std::move(api_options);

  // Build and Start report their own failures ("Failed to init DB", "gRPC
  // listen failed", "HTTP server failed").
  auto node = node::Node::Build(std::move(options));
  if (!node) {
    shell.Quit();
    return;
  }
  if (auto started = (*node)->Start(); !started) {
    // Stops what did start, and closes the database, before the process
    // ends.
    (*node)->Stop();
    shell.Quit();
    return;
  }

  // Asked of the started node rather than taken from the options, where the port may be 0.
  if (const int port = (*node)->api_port(); port > 0) {
    shell.ApiListening(static_cast<uint16_t>(port));
  }
  logging::Info("SYS", "Tessary node running in the background.");
  // The mutex guards no data; the wait merely requires a lock. Nothing notifies the condition
  // variable and the predicate is always false, so spurious wake-ups are ignored and only the stop
  // token ends the wait. A stop requested during start-up is not lost: the wait then returns at
  // once and the node is stopped.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  (*node)->Stop();
}

}  // namespace app
