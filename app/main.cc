// The program entry: runs the node under a desktop shell when one is
// available, otherwise headless until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "app/start_app.h"
#include "core/memory.h"
#include "logging/logging.h"

namespace {

// The quit signal the headless shell sends itself; the main thread waits for
// it together with the termination signals.
constexpr int kQuitSignal = SIGUSR1;

class HeadlessShell : public app::Shell {
 public:
  void SetTooltip(const std::string&) override {}
  void Quit() override { quit_.Request(); }
  bool quit_requested() const { return quit_.requested(); }

 private:
  app::QuitOnce quit_{[] { ::kill(::getpid(), kQuitSignal); }};
};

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
  // Block the signals before any thread exists so every thread inherits the
  // mask and only sigwait below ever receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, kQuitSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer or browser that goes away mid-write must not kill the node.
  signal(SIGPIPE, SIG_IGN);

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
