// The dashboard window: a borderless GTK window holding a WebKit web view,
// at most one at a time.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace desktop::detail {

struct WindowConfig {
  std::string title;
  int width = 0;
  int height = 0;
  std::string url;
  bool debug = false;
};

// The window icon: "icon.png" beside the running executable, else the
// system-wide pixmap; empty when neither exists.
std::filesystem::path WindowIconPath();

class Window {
 public:
  Window() = default;
  // REQUIRES: the GUI thread (the one running the default main context).
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Stores the configuration for the next window. Opens nothing. Any thread.
  void Init(WindowConfig config);
  // Opens a window unless one is open (or about to be). Returns at once;
  // the window is made on the GUI thread. Any thread.
  void Show();
  // Destroys the open window, on the GUI thread. Any thread.
  void Hide();
  bool running() const;

 private:
  void Open();  // GUI thread
  static void OnDestroyed(GtkWidget* widget, gpointer self);
  static void OnControl(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void OnIgnored(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer);

  mutable std::mutex mu_;
  // Guarded by mu_.
  WindowConfig config_;
  GtkWidget* window_ = nullptr;  // dereferenced only on the GUI thread
  // Set by Show as soon as a window is promised, so that a second Show
  // before the window exists does not promise another.
  bool running_ = false;
};

}  // namespace desktop::detail
