// tessary-discovery: presence, pairing and relay for Tessary nodes.
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "server/discovery/hub.h"
#include "server/discovery/log.h"
#include "server/discovery/options.h"
#include "server/discovery/store.h"
#include "server/discovery/transport.h"

namespace ds = discovery_server;

namespace {

// Thousands of devices each hold a socket; the soft limit is often 1024.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur == rl.rlim_max) return;
  rlim_t wanted = rl.rlim_max;
  // Raising the soft limit as far as the hard limit needs no privilege: with 1024 soft and 4096
  // hard, the process ends up at 4096. A refusal is only logged, since the server can still run
  // with fewer sockets.
  rl.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    ds::Log(ds::Level::kWarn, "Could not raise the open-file limit to {}", static_cast<unsigned long long>(wanted));
  }
}

int Serve(const ds::Options& options) {
  RaiseFileLimit();
  // The order of these locals matters: they are destroyed in reverse, so the server goes before
  // the I/O context and the hub, and the hub before the store it holds by reference.
  auto store = ds::Store::Open(options.data_dir);
  if (!store) {
    ds::Log(ds::Level::kError, "{}", store.error().message);
    return 1;
  }
  ds::Hub hub(options, **store);
  if (auto r = hub.Load(); !r) {
    ds::Log(ds::Level::kError, "{}", r.error().message);
    return 1;
  }
  // The hint 1 promises Asio that a single thread runs this context, which the hub needs because
  // it takes no locks.
  boost::asio::io_context io(1);
  auto server = ds::Server::Create(options, hub, io);
  if (!server) {
    ds::Log(ds::Level::kError, "{}", server.error().message);
    return 1;
  }
  (*server)->Start();
  io.run();
  ds::Log(ds::Level::kInfo, "Stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ds::ParseOptions(args);
  // Exit status 2 means a bad command line; failures after parsing return 1.
  if (!options) {
    std::fprintf(stderr, "tessary-discovery: %s\n\n%s", options.error().message.c_str(), ds::Usage().c_str());
    return 2;
  }
  // ParseOptions returns on help before it checks the required options, so nothing else in the
  // result may be used here.
  if (options->help) {
    std::fputs(ds::Usage().c_str(), stdout);
    return 0;
  }
  // The result can be ignored: ParseOptions has already limited the name to the four known here.
  ds::SetLogLevel(options->log_level);
  try {
    return Serve(*options);
  } catch (const std::exception& e) {
    // Last resort: Asio and Beast report some failures only by throwing.
    ds::Log(ds::Level::kError, "Fatal: {}", e.what());
    return 1;
  }
}
