#include "app/start_app.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "core/diag.h"
#include "logging/logging.h"
#include "node/node.h"
#include "util/util.h"

namespace app {

std::filesystem::path DataDir() { return util::HomeDir() / kDataDirName; }

std::string PeerListenAddress() {
  const char* address = std::getenv(kPeerAddressVariable);
  return address != nullptr && *address != '\0' ? address : node::kDefaultListenAddress;
}

void StartApp(Shell& shell, std::stop_token stop) {
  const std::filesystem::path data_dir = DataDir();
  // Without a log file the node still logs to the console.
  if (auto logged = logging::Init(data_dir); !logged) {
    core::Diag("Logging to the console only: {}", logged.error().message);
  }
  logging::Info("SYS", "Tessary Peer Node Starting...");

  auto loaded = config::Load(data_dir / config::kConfigFileName);
  if (!loaded) {
    logging::Error("SYS", "Failed to load config: {}", loaded.error().message);
    shell.Quit();
    return;
  }
  config::SharedConfig cfg(data_dir / config::kConfigFileName, std::move(*loaded));
  shell.SetTooltip("Tessary: " + cfg.Get().device_name);

  node::Options options;
  options.data_dir = data_dir;
  options.config = cfg.Get();
  options.listen_address = PeerListenAddress();
  // Build and Start log their own failures ("Failed to init DB", "gRPC
  // listen failed").
  auto node = node::Node::Build(std::move(options));
  if (!node) {
    shell.Quit();
    return;
  }
  if (auto started = (*node)->Start(); !started) {
    shell.Quit();
    return;
  }

  logging::Info("SYS", "Tessary node running in the background.");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  (*node)->Stop();
}

}  // namespace app
