#include "desktop/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "desktop/detail/gui_thread.h"
#include "desktop/detail/tray.h"
#include "desktop/detail/window.h"
#include "logging/logging.h"

namespace desktop {
namespace {

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

struct Shell::State {
  ShellOptions options;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::unique_ptr<detail::Tray> tray;
  detail::Window window;
  // Cleared by the destructor: work handed to the GUI thread that finds it
  // clear does nothing, however late it runs.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> quit_requested{false};

  // GUI thread only.
  bool quitting = false;
  bool setup_due = false;
  bool setup_done = false;
  uint16_t port = 0;
  std::vector<unsigned> sources;  // the signal watches
  unsigned setup_timer = 0;

  void Post(std::function<void()> work) {
    detail::RunOnGuiThread([alive = alive, work = std::move(work)] {
      if (alive->load()) work();
    });
  }

  void EndLoop() {
    quitting = true;
    if (loop != nullptr) g_main_loop_quit(loop);
  }

  // Once both the delay has passed and the control API's port is known.
  void SetUpWindow() {
    if (!setup_due || port == 0 || setup_done || quitting) return;
    setup_done = true;
    const std::string url = fmt::format("http://localhost:{}", port);
    window.Init(detail::WindowConfig{kTitle, kWindowWidth, kWindowHeight, url, options.debug});
    const bool minimized = options.start_minimized && options.start_minimized();
    logging::Info("UI", "Dashboard window for {}{}", url, minimized ? " starts minimized" : "");
    if (!minimized) window.Show();
  }
};

Shell::Shell(std::unique_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<Shell>> Shell::Create(ShellOptions options) {
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    return core::Fail(core::Errc::kNotFound, "no graphical session");
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return core::Fail(core::Errc::kIo, "the display cannot be opened");
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return core::Fail(core::Errc::kIo, "session bus: " + why);
  }
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->bus = bus;
  state->loop = g_main_loop_new(nullptr, FALSE);
  std::unique_ptr<Shell> shell(new Shell(std::move(state)));
  State* s = shell->state_.get();

  auto tray = detail::Tray::Create(bus, IconPng());
  if (!tray) return core::WrapFail(std::move(tray.error()), "tray");
  s->tray = std::move(*tray);
  s->tray->SetTitle(kTitle);
  s->tray->SetTooltip(kStartingTooltip);
  s->tray->AddMenuItem(kOpenDashboard, "Open the Tessary dashboard", [s] { s->window.Show(); });
  s->tray->AddMenuItem(kQuit, "Shutdown Tessary", [s] {
    s->window.Hide();
    s->quit_requested = true;
    s->EndLoop();
  });
  return shell;
}

Shell::~Shell() {
  State* s = state_.get();
  s->alive->store(false);
  for (unsigned id : s->sources) g_source_remove(id);
  if (s->setup_timer != 0) g_source_remove(s->setup_timer);
  s->tray.reset();
  // What other threads handed over and never got its turn runs now, and
  // finds the shell gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(s->loop);
  g_object_unref(s->bus);
}

void Shell::SetTooltip(std::string text) {
  State* s = state_.get();
  s->Post([s, text = std::move(text)]() mutable {
    if (s->tray) s->tray->SetTooltip(std::move(text));
  });
}

void Shell::Quit() {
  State* s = state_.get();
  if (s->quit_requested.exchange(true)) return;
  s->Post([s] { s->EndLoop(); });
}

void Shell::SetDashboardPort(uint16_t port) {
  State* s = state_.get();
  s->Post([s, port] {
    s->port = port;
    s->SetUpWindow();
  });
}

void Shell::Run() {
  State* s = state_.get();
  struct SignalQuit {
    State* state;
    int number;
  };
  for (int number : {SIGINT, SIGTERM}) {
    auto* data = new SignalQuit{s, number};
    s->sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, number,
        [](gpointer p) -> gboolean {
          auto* q = static_cast<SignalQuit*>(p);
          logging::Info("SYS", "Tessary shutting down on signal {}.", sigabbrev_np(q->number));
          q->state->quit_requested = true;
          q->state->EndLoop();
          return G_SOURCE_CONTINUE;
        },
        data, [](gpointer p) { delete static_cast<SignalQuit*>(p); }));
  }
  // Only now that the loop watches them may this thread take the signals:
  // taken earlier, their default action would end the process without the
  // node's orderly stop.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  s->setup_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(s->options.setup_delay.count()),
      [](gpointer p) -> gboolean {
        auto* st = static_cast<State*>(p);
        st->setup_timer = 0;
        st->setup_due = true;
        st->SetUpWindow();
        return G_SOURCE_REMOVE;
      },
      s, nullptr);
  if (!s->quitting) g_main_loop_run(s->loop);
  logging::Info("SYS", "Tessary shutting down from systray.");
  // This thread stays the GUI thread after the loop: it holds the context
  // while it closes the window and takes the item off the panel (the node
  // may take a while to stop).
  g_main_context_acquire(nullptr);
  s->window.Hide();
  s->tray.reset();
  g_main_context_release(nullptr);
}

}  // namespace desktop
