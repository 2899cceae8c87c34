// What the node's start-up needs of whatever carries it: a desktop tray, or
// nothing at all when the node runs headless.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace app {

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void SetTooltip(const std::string& text) = 0;
  // Ends the process's main loop. Safe from any thread, any number of times:
  // only the first request takes effect.
  virtual void Quit() = 0;
  // The control API listens on `port` (the node has started). Called at
  // most once, from the node's thread.
  virtual void ApiListening(uint16_t port) { (void)port; }
};

// Runs `quit` at most once however often, and from however many threads,
// Request is called.
class QuitOnce {
 public:
  explicit QuitOnce(std::function<void()> quit) : quit_(std::move(quit)) {}
  void Request() {
    if (!requested_.exchange(true)) quit_();
  }
  bool requested() const { return requested_.load(); }

 private:
  std::function<void()> quit_;
  std::atomic<bool> requested_{false};
};

}  // namespace app
