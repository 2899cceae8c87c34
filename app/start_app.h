// Brings the node up in its fixed order and keeps it running.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "app/shell.h"

namespace app {

inline constexpr const char* kDataDirName = ".tessary";

// The data directory: ".tessary" under the home directory, or relative to
// the working directory when no home directory is known.
std::filesystem::path DataDir();

// Names the address the peer server listens on instead of every interface's
// port 50051; lets several nodes run on one machine (tests, development).
inline constexpr const char* kPeerAddressVariable = "TESSARY_PEER_ADDRESS";
std::string PeerListenAddress();

// Runs on a thread of its own: data directory, logger, configuration, then
// the node (node::Node). Returns when `stop` is requested (after stopping
// the node), or at once after a start-up failure, having asked the shell
// to quit.
void StartApp(Shell& shell, std::stop_token stop);

}  // namespace app
