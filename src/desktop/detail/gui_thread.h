// Hands work to the GUI thread: the thread that runs the default GLib main
// context. GTK and WebKit may be touched only there.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace desktop::detail {

// Runs `work` on the GUI thread: at once when called from the thread that
// holds the main context (the one running its loop), otherwise at the
// loop's next turn. Unlike g_main_context_invoke, it never runs the work on
// the calling thread just because no loop runs at the moment (before the
// loop starts or after it ends): the GUI would then be touched from two
// threads. Work that never gets its turn is dropped with the main context.
inline void RunOnGuiThread(std::function<void()> work) {
  if (g_main_context_is_owner(nullptr)) {
    work();
    return;
  }
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace desktop::detail
