// The desktop shell: the tray (a StatusNotifierItem on the session bus, with
// its menu) and the borderless dashboard window (GTK 3 and WebKit2GTK).
//
// GTK and WebKit are not thread-safe, so everything they touch runs on one
// thread: the one that creates the Shell and calls Run (the main thread).
// Other threads reach the shell only through the members marked "any
// thread", which hand their work to that thread's main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace desktop {

// The program's icon (PNG, 1024×1024), compiled into the program.
std::span<const unsigned char> IconPng();

inline constexpr const char* kTitle = "Tessary";
inline constexpr const char* kStartingTooltip = "Tessary is starting...";
inline constexpr const char* kOpenDashboard = "Open Dashboard";
inline constexpr const char* kQuit = "Quit";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;

struct ShellOptions {
  // Asked afresh when the window is set up, on the GUI thread: true keeps
  // the window closed until "Open Dashboard". Unset: the window opens.
  std::function<bool()> start_minimized;
  // How long after Run the window is set up; the node starts its control
  // API meanwhile. The set-up waits for SetDashboardPort as well.
  std::chrono::milliseconds setup_delay{2000};
  // Enables the web view's developer tools.
  bool debug = true;
};

class Shell {
 public:
  // Connects to the display and the session bus and puts the tray item on
  // the bus. Fails when there is no graphical session: no DISPLAY or
  // WAYLAND_DISPLAY, a display GTK cannot open, or no session bus.
  // REQUIRES: the main thread, which must later call Run.
  static core::Result<std::unique_ptr<Shell>> Create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Any thread.
  void SetTooltip(std::string text);
  // Ends Run. Any thread, any number of times: only the first request
  // takes effect.
  void Quit();
  // The port the node's control API listens on; the window shows
  // http://localhost:<port>.
  void SetDashboardPort(uint16_t port);

  // Runs the tray until Quit, "Quit" in the tray menu, SIGINT or SIGTERM;
  // then closes the window and returns. Call it with SIGINT and SIGTERM
  // blocked in every thread: it unblocks them on this thread once its loop
  // watches them.
  void Run();

 private:
  struct State;
  explicit Shell(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace desktop
