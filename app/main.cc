// The program entry: runs the node under a desktop shell when one is
// available, otherwise headless until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "app/start_app.h"
#include "config/config.h"
#include "core/diag.h"
#include "core/memory.h"
#include "desktop/desktop.h"
#include "logging/logging.h"
#include "util/util.h"

namespace {

// The quit signal the headless shell sends itself; the main thread waits for
// it together with the termination signals.
constexpr int kQuitSignal = SIGUSR1;

sigset_t ShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, kQuitSignal);
  return signals;
}

// Every thread must have the shutdown signals blocked, or one that does not
// takes them with their default action and the process dies without its
// orderly stop. The web engine's library starts a thread while it is being
// loaded, before main; an entry of the executable's pre-initialisation
// array runs before any library's initialisers, so that thread starts with
// the signals blocked too.
void BlockShutdownSignals(int, char**, char**) {
  const sigset_t signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}
__attribute__((section(".preinit_array"), used)) void (*const kBlockBeforeLibraries)(
    int, char**, char**) = &BlockShutdownSignals;

class HeadlessShell : public app::Shell {
 public:
  void SetTooltip(const std::string&) override {}
  void Quit() override { quit_.Request(); }
  bool quit_requested() const { return quit_.requested(); }

 private:
  app::QuitOnce quit_{[] { ::kill(::getpid(), kQuitSignal); }};
};

// The node's view of the tray. A quit the node asks for is a start-up
// failure; the tray's own "Quit" is not.
class DesktopShell : public app::Shell {
 public:
  explicit DesktopShell(desktop::Shell& tray) : tray_(tray) {}
  void SetTooltip(const std::string& text) override { tray_.SetTooltip(text); }
  void Quit() override { failed_.Request(); }
  void ApiListening(uint16_t port) override { tray_.SetDashboardPort(port); }
  bool failed() const { return failed_.requested(); }

 private:
  desktop::Shell& tray_;
  app::QuitOnce failed_{[this] { tray_.Quit(); }};
};

// Read afresh at every call, so that a change takes effect at the next
// start; a configuration that cannot be read shows the window.
bool StartMinimized(const std::filesystem::path& data_dir) {
  auto text = util::ReadFile(data_dir / config::kConfigFileName);
  if (!text) return false;
  auto cfg = config::Decode(*text);
  return cfg && cfg->start_minimized;
}

// The desktop shell, or none when there is no graphical session (or it is
// not wanted).
std::unique_ptr<desktop::Shell> OpenDesktop(const app::Options& options) {
  if (options.headless) return nullptr;
  std::filesystem::path data_dir = options.data_dir.empty() ? app::DataDir() : options.data_dir;
  desktop::ShellOptions shell_options;
  shell_options.start_minimized = [data_dir] { return StartMinimized(data_dir); };
  auto shell = desktop::Shell::Create(std::move(shell_options));
  if (!shell) {
    // Without any display this is the normal headless start; say why only
    // when a desktop was there but could not be used.
    if (shell.error().code != core::Errc::kNotFound) {
      core::Diag("Running headless: {}", shell.error().message);
    }
    return nullptr;
  }
  return std::move(*shell);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = app::ParseArgs(args);
  if (!options) {
    std::fprintf(stderr, "tessary-node: %s\n%s", options.error().message.c_str(),
                 app::Usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(app::Usage().c_str(), stdout);
    return 0;
  }
  core::KeepFreedMemoryForReuse();
  // Blocked before any thread of ours exists (and, above, before the
  // libraries' own), so every thread inherits the mask and only sigwait
  // below ever receives them.
  sigset_t signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer or browser that goes away mid-write must not kill the node.
  signal(SIGPIPE, SIG_IGN);

  if (auto tray = OpenDesktop(*options)) {
    DesktopShell shell(*tray);
    // Started while the signals are still blocked here, so the node's
    // threads never take them; the tray's loop unblocks them on this
    // thread once it watches them.
    std::jthread node([&shell, &options](std::stop_token stop) {
      app::StartApp(shell, *options, stop);
    });
    tray->Run();
    // As headless: the node is stopped and joined before the tray goes.
    node.request_stop();
    node.join();
    return shell.failed() ? 1 : 0;
  }

  HeadlessShell shell;
  std::jthread node([&shell, &options](std::stop_token stop) {
    app::StartApp(shell, *options, stop);
  });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  if (sig != kQuitSignal) {
    logging::Info("SYS", "Tessary shutting down on signal {}.", sigabbrev_np(sig));
  }
  // Every component is stopped and joined before main returns, so nothing
  // runs while static objects are destroyed.
  node.request_stop();
  node.join();
  return shell.quit_requested() ? 1 : 0;
}
