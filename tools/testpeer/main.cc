// tessary-testpeer: one peer without the rest of the node, so tests,
// benchmarks and tools can run several peers as processes on one machine.
//
//   tessary-testpeer --data DIR --listen HOST:PORT [--folder ID=PATH]...
//                    [--pair PEERID=BASE64KEY]... [--share FOLDERID=PEERID]...
//                    [--sync PEERID@HOST:PORT [--interval SECONDS]]
//                    [--discovery URL [--discovery-ca FILE] [--register-pin]
//                     [--pair-pin PIN]]
//                    [--mdns] [--stun HOST:PORT]... [--advertise HOST]...
//                    [--health-interval SECONDS] [--log-level LEVEL]
//
// With --sync it also runs an engine against that peer for every folder
// shared with or linked to it: at start, every interval (default 5 s) and
// whenever the watcher reports a change; indexes the peer sends are synced
// passively.
//
// With --discovery or --mdns and no --sync it runs the connection manager:
// every paired peer that discovery or the LAN reports is dialled (directly,
// by hole punch, by asking it to dial back, or through the discovery
// server's relay) at the port of --listen, and every connected peer is
// synced with, a round every interval. The log tells how each connection
// was made ("Handshake successful with <name> (ID: <id>) via
// <direct|holepunch|relay>.").
//
// With --discovery it keeps a connection to that discovery server (and no
// other), registers its addresses (the --listen host, or every --advertise
// HOST instead), logs what the server tells it and stores devices that pair
// with it. --register-pin asks the server for a PIN once authenticated and
// prints "PIN <pin>"; --pair-pin redeems another peer's PIN and stores that
// peer as paired.
//
// --mdns announces and browses on this host's links. --stun names a STUN
// server to learn the public address from (none unless given: a test never
// reaches a public server); the address is published to discovery and hole
// punches are sent from the --listen port over UDP. --health-interval sets
// how often connections are checked (default 30 s). --log-level sets the
// lowest level logged (default INFO).
//
// DIR holds config.json, cert.pem, key.pem and state.db exactly as the
// node's data directory does. Prints "device=<id> key=<public key>" once it
// serves; ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/diag.h"
#include "core/memory.h"
#include "core/time.h"
#include "logging/logging.h"
#include "node/discovery_link.h"
#include "node/node.h"

namespace {

namespace fs = std::filesystem;

struct Args {
  fs::path data;
  std::string listen;
  std::string sync_peer, sync_address;
  int interval_seconds = 5;
  std::string discovery, discovery_ca, pair_pin;
  bool register_pin = false;
  bool mdns = false;
  int health_interval_seconds = 0;  // 0: the manager's default
  std::string log_level;            // empty: the logger's default
  std::vector<std::string> stun, advertise;
  std::vector<std::pair<std::string, std::string>> folders, pairs, shares;
};

bool SplitEq(const std::string& s, std::pair<std::string, std::string>& out) {
  size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return false;
  out = {s.substr(0, eq), s.substr(eq + 1)};
  return true;
}

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--register-pin") {
      a.register_pin = true;
      continue;
    }
    if (flag == "--mdns") {
      a.mdns = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    std::pair<std::string, std::string> kv;
    if (flag == "--data") {
      a.data = value;
    } else if (flag == "--listen") {
      a.listen = value;
    } else if (flag == "--sync") {
      size_t at = value.find('@');
      if (at == std::string::npos || at == 0 || at + 1 == value.size()) return false;
      a.sync_peer = value.substr(0, at);
      a.sync_address = value.substr(at + 1);
    } else if (flag == "--discovery") {
      a.discovery = value;
    } else if (flag == "--discovery-ca") {
      a.discovery_ca = value;
    } else if (flag == "--pair-pin") {
      a.pair_pin = value;
    } else if (flag == "--stun") {
      if (value.find(':') == std::string::npos) return false;
      a.stun.push_back(value);
    } else if (flag == "--advertise") {
      a.advertise.push_back(value);
    } else if (flag == "--log-level") {
      if (value != "DEBUG" && value != "INFO" && value != "WARN" && value != "ERROR") return false;
      a.log_level = value;
    } else if (flag == "--health-interval") {
      try {
        a.health_interval_seconds = std::stoi(value);
      } catch (const std::exception&) {
        return false;
      }
      if (a.health_interval_seconds <= 0) return false;
    } else if (flag == "--interval") {
      try {
        a.interval_seconds = std::stoi(value);
      } catch (const std::exception&) {
        return false;
      }
      if (a.interval_seconds <= 0) return false;
    } else if ((flag == "--folder" || flag == "--pair" || flag == "--share") && SplitEq(value, kv)) {
      (flag == "--folder" ? a.folders : flag == "--pair" ? a.pairs : a.shares).push_back(kv);
    } else {
      return false;
    }
  }
  if (a.discovery.empty() && (a.register_pin || !a.pair_pin.empty() || !a.discovery_ca.empty())) {
    return false;
  }
  return !a.data.empty() && !a.listen.empty();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "tessary-testpeer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  core::KeepFreedMemoryForReuse();
  Args args;
  if (!Parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: %s --data DIR --listen HOST:PORT [--folder ID=PATH]... "
                 "[--pair PEERID=BASE64KEY]... [--share FOLDERID=PEERID]... "
                 "[--sync PEERID@HOST:PORT [--interval SECONDS]] "
                 "[--discovery URL [--discovery-ca FILE] [--register-pin] [--pair-pin PIN]] "
                 "[--mdns] [--stun HOST:PORT]... [--advertise HOST]... "
                 "[--health-interval SECONDS] [--log-level LEVEL]\n",
                 argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Standard output carries only the one line that tells callers who we are.
  logging::Logger::Options log_options;
  log_options.console_fd = STDERR_FILENO;
  // Without a log file the peer still logs to standard error.
  if (auto logged = logging::Init(args.data, log_options); !logged) {
    core::Diag("Logging to standard error only: {}", logged.error().message);
  }
  if (!args.log_level.empty()) logging::SetLogLevel(args.log_level);
  auto cfg = config::Load(args.data / config::kConfigFileName);
  if (!cfg) return Fail("load config: " + cfg.error().message);

  node::Options options;
  options.data_dir = args.data;
  options.config = *cfg;
  options.listen_address = args.listen;
  // Callers (benchmarks above all) time from the moment we serve: every
  // folder is scanned and cleaned up by then.
  options.startup_work = node::StartupWork::kBeforeServing;
  if (!args.sync_peer.empty()) {
    options.sync_peer = node::SyncPeer{core::PeerId(args.sync_peer), args.sync_address,
                                       "peer-" + args.sync_peer.substr(0, 8),
                                       std::chrono::seconds(args.interval_seconds)};
  }
  const bool managed = args.sync_peer.empty() && (!args.discovery.empty() || args.mdns);
  if (managed) {
    node::ConnectivityOptions c;
    if (!args.discovery.empty()) c.discovery_servers = {args.discovery};
    c.discovery_ca = args.discovery_ca;
    c.advertise = args.advertise;
    c.mdns = args.mdns;
    c.stun_servers = args.stun;
    c.sync_timing.round = std::chrono::seconds(args.interval_seconds);
    if (args.health_interval_seconds > 0) {
      c.timing.health_interval = std::chrono::seconds(args.health_interval_seconds);
    }
    options.connectivity = std::move(c);
  }
  auto built = node::Node::Build(std::move(options));
  if (!built) return Fail(built.error().message);
  node::Node& n = **built;

  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  for (const auto& [id, path] : args.folders) {
    const std::string abs = fs::absolute(path).lexically_normal().string();
    std::error_code ec;
    fs::create_directories(abs, ec);
    if (ec) return Fail("create folder " + abs + ": " + ec.message());
    core::Folder folder;
    folder.id = core::FolderId(id);
    folder.label = fs::path(abs).filename().string();
    folder.local_path = abs;
    if (auto r = n.folders().Put(folder); !r) return Fail(r.error().message);
  }
  for (const auto& [peer, key] : args.pairs) {
    state::PairedDevice device{core::PeerId(peer), "peer-" + peer.substr(0, 8), key, now};
    if (auto r = n.devices().Pair(device); !r) return Fail(r.error().message);
  }
  for (const auto& [folder, peer] : args.shares) {
    if (auto r = n.devices().Share(core::FolderId(folder), core::PeerId(peer), now); !r) {
      return Fail(r.error().message);
    }
  }

  if (auto started = n.Start(); !started) {
    // A listen failure is logged by the node itself; the rest (a --sync
    // peer without a valid --pair key above all) is the caller's to read.
    return Fail(started.error().message);
  }
  std::printf("device=%s key=%s\n", cfg->device_id.c_str(), cfg->public_key.c_str());
  std::fflush(stdout);

  // With the connection manager the node owns the discovery link; a peer
  // that syncs with one fixed peer keeps a link of its own.
  std::unique_ptr<node::DiscoveryLink> own_link;
  node::DiscoveryLink* link = n.connectivity() ? n.connectivity()->discovery() : nullptr;
  std::jthread pin_work;
  if (!args.discovery.empty()) {
    if (!link) {
      node::DiscoveryLinkOptions dl;
      dl.servers = {args.discovery};
      dl.addresses = node::RegisteredAddresses(args.listen, args.advertise);
      dl.ca_file = args.discovery_ca;
      auto started_link = node::DiscoveryLink::Start(*cfg, n.devices(), dl);
      if (!started_link) return Fail(fmt::format("discovery: {}", started_link.error().message));
      own_link = std::move(*started_link);
      link = own_link.get();
    }
    if (args.register_pin || !args.pair_pin.empty()) {
      pin_work = std::jthread([link, &args](std::stop_token stop) {
        // The server takes PIN calls only from an authenticated device.
        while (!stop.stop_requested() && !link->client().WaitAuthenticated(std::chrono::seconds(1))) {
        }
        if (stop.stop_requested()) return;
        if (args.register_pin) {
          auto pin = link->RegisterPin();
          if (!pin) {
            logging::Error("PAIRING", "Failed to register PIN: {}", pin.error().message);
          } else {
            std::printf("PIN %s\n", pin->c_str());
            std::fflush(stdout);
          }
        }
        if (!args.pair_pin.empty()) {
          if (auto paired = link->PairWithPin(args.pair_pin); !paired) {
            logging::Error("PAIRING", "Failed to pair by PIN: {}", paired.error().message);
          }
        }
      });
    }
  }

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  pin_work.request_stop();
  if (link) link->Stop();  // ends the PIN worker's wait at once
  pin_work = {};
  own_link.reset();
  n.Stop();
  return 0;
}
