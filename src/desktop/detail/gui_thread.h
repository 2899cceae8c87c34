// Hands work to the GUI thread: the thread that runs the default GLib main
// context. GTK and WebKit may be touched only there.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace desktop::detail {

// Runs `work` on the GUI thread: at once when called there, otherwise at
// the main loop's next turn. Work that never gets its turn (the loop has
// ended) is dropped with the main context.
inline void RunOnGuiThread(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace desktop::detail
