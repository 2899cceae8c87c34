#include "app/start_app.h"

#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "logging/logging.h"
#include "state/state.h"
#include "util/util.h"

namespace app {

std::filesystem::path DataDir() { return util::HomeDir() / kDataDirName; }

void StartApp(Shell& shell, std::stop_token stop) {
  const std::filesystem::path data_dir = DataDir();
  // Without a log file the node still logs to the console.
  (void)logging::Init(data_dir);
  logging::Info("SYS", "Tessary Peer Node Starting...");

  auto loaded = config::Load(data_dir / config::kConfigFileName);
  if (!loaded) {
    logging::Error("SYS", "Failed to load config: {}", loaded.error().message);
    shell.Quit();
    return;
  }
  config::SharedConfig cfg(data_dir / config::kConfigFileName, std::move(*loaded));
  shell.SetTooltip("Tessary: " + cfg.Get().device_name);

  auto db = state::DB::Open(data_dir / "state.db");
  if (!db) {
    logging::Error("SYS", "Failed to init DB: {}", db.error().message);
    shell.Quit();
    return;
  }

  logging::Info("SYS", "Tessary node running in the background.");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  (*db)->Close();
}

}  // namespace app
