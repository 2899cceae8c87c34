// Brings the node up in its fixed order and keeps it running.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "app/shell.h"
#include "core/error.h"

namespace app {

inline constexpr const char* kDataDirName = ".tessary";

// The data directory: ".tessary" under the home directory, or relative to
// the working directory when no home directory is known.
std::filesystem::path DataDir();

// Names the address the peer server listens on instead of every interface's
// port 50051; lets several nodes run on one machine (tests, development).
// The --peer-listen flag takes precedence.
inline constexpr const char* kPeerAddressVariable = "TESSARY_PEER_ADDRESS";
std::string PeerListenAddress();

inline constexpr const char* kDefaultApiAddress = "0.0.0.0:8090";

// What the command line may change. Every default is the normal node's.
struct Options {
  std::filesystem::path data_dir;  // empty: DataDir()
  std::string peer_listen;         // empty: PeerListenAddress()
  std::string api_listen = kDefaultApiAddress;  // port 0 picks a free one
  // Replace the configured lists when set; an empty list means none.
  std::optional<std::vector<std::string>> discovery_servers;
  std::optional<std::vector<std::string>> stun_servers;
  std::string discovery_ca;             // trust store for discovery; empty: the system's
  std::vector<std::string> advertise;   // addresses registered with discovery
  bool mdns = true;
  std::string log_level;  // empty: the logger's default
  // No tray and no window even when a graphical session is there.
  bool headless = false;
  bool help = false;
};

// The command line without the program name. Errors name the offending
// argument.
core::Result<Options> ParseArgs(std::span<const std::string> args);
std::string Usage();

// Runs on a thread of its own: data directory, logger, configuration, then
// the node (node::Node) with its connectivity and control API. Returns when
// `stop` is requested (after stopping the node), or at once after a start-up
// failure, having asked the shell to quit.
void StartApp(Shell& shell, const Options& options, std::stop_token stop);

}  // namespace app
