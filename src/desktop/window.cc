/*
 * Shows a web page in a borderless GTK window and lets that page minimize, maximize or close it
 * through script messages. Show and Hide hand their work to the GUI thread, where Open builds the
 * window around a WebKit view and OnDestroyed resets the state once the window is gone. mu_ guards
 * config_, window_ and running_, and is released before a window is destroyed, because OnDestroyed
 * takes it again. running_ turns true in Show, before a window exists, and falls back to false in
 * OnDestroyed or when Open fails.
 */
#include "desktop/detail/window.h"

#include <unistd.h>

#include <array>
#include <system_error>

#include "desktop/detail/gui_thread.h"
#include "logging/logging.h"

namespace desktop::detail {
namespace {

constexpr const char* kSystemIcon = "/usr/share/pixmaps/tessary.png";

// The page calls these as plain global functions; each forwards its
// argument to the handler of the same name.
constexpr const char* kBindings = R"(
window.windowControl = function (action) {
  window.webkit.messageHandlers.windowControl.postMessage(String(action));
};
window.startDrag = function () {
  window.webkit.messageHandlers.startDrag.postMessage(null);
};
window.startResize = function (edge) {
  window.webkit.messageHandlers.startResize.postMessage(String(edge));
};
)";

void MinimizeWindow(GtkWidget* widget) {
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return;
  gtk_window_iconify(GTK_WINDOW(widget));
}

// Asks GTK for the current state instead of remembering it, so the toggle stays right after the
// window manager has changed the window by itself.
void ToggleMaximized(GtkWidget* widget) {
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return;
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

}  // namespace

// Looks beside the executable first, then at the system path: a binary at /opt/app/node gives
// /opt/app/icon.png. The error_code overloads keep a missing file or unreadable link from
// throwing; an empty path means no icon was found.
std::filesystem::path WindowIconPath() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path beside = exe.parent_path() / "icon.png";
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  if (std::filesystem::is_regular_file(kSystemIcon, ec)) return kSystemIcon;
  return {};
}

// Calls GTK directly instead of going through RunOnGuiThread, so the object has to be destroyed on
// the GUI thread.
Window::~Window() {
  GtkWidget* window = nullptr;
  {
    std::lock_guard lock(mu_);
    window = window_;
  }
  // Destroying runs OnDestroyed, which takes the lock itself.
  if (window != nullptr) gtk_widget_destroy(window);
}

void Window::Init(WindowConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

bool Window::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Window::Show() {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    // Set before the window exists, so a second Show arriving meanwhile returns early instead of
    // opening another one.
    running_ = true;
  }
  // Outside the lock: on the GUI thread this opens the window at once, and
  // Open takes the lock.
  RunOnGuiThread([this] { Open(); });
}

void Window::Hide() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
  }
  RunOnGuiThread([this] {
    GtkWidget* window = nullptr;
    {
      // window_ is read when the task runs, not when Hide was called, since the window may have
      // been closed in between. running_ is left to OnDestroyed.
      std::lock_guard lock(mu_);
      window = window_;
    }
    if (window != nullptr) gtk_widget_destroy(window);
  });
}

void Window::Open() {
  WindowConfig config;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so the lock is not held across the GTK calls below; a later Init takes
    // effect with the next window that is opened.
    config = config_;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (view == nullptr || window == nullptr) {
    // Nothing opened; a later Show tries again.
    logging::Warn("UI", "Dashboard window could not be created");
    // A new widget has a floating reference that nobody owns. Sinking it first makes it ours, and
    // the unref then frees the view.
    if (view != nullptr) g_object_ref_sink(view), g_object_unref(view);
    g_object_unref(content);
    std::lock_guard lock(mu_);
    running_ = false;
    return;
  }
  {
    std::lock_guard lock(mu_);
    window_ = window;
  }
  // Connected right after window_ is set, so from here on any way of closing the window clears
  // window_ and running_.
  g_signal_connect(window, "destroy", G_CALLBACK(&Window::OnDestroyed), this);

  if (!config.title.empty()) gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  if (config.width > 0 && config.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  if (const std::filesystem::path icon = WindowIconPath(); !icon.empty()) {
    GError* error = nullptr;
    // A broken icon file leaves the toolkit's default icon; nothing else
    // depends on it.
    gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), &error);
    g_clear_error(&error);
  }

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, config.debug ? TRUE : FALSE);

  g_signal_connect(content, "script-message-received::windowControl",
                   G_CALLBACK(&Window::OnControl), this);
  g_signal_connect(content, "script-message-received::startDrag", G_CALLBACK(&Window::OnIgnored),
                   nullptr);
  g_signal_connect(content, "script-message-received::startResize",
                   G_CALLBACK(&Window::OnIgnored), nullptr);
  // Registered after the signals are connected, so a message cannot arrive while nobody listens
  // for it. The names must match those used in kBindings and in the signal details above.
  for (const char* name : {"windowControl", "startDrag", "startResize"}) {
    webkit_user_content_manager_register_script_message_handler(content, name);
  }
  // Injected at document start so the functions exist before the page's own scripts run, and only
  // in the top frame, so embedded frames do not get them.
  WebKitUserScript* script = webkit_user_script_new(
      kBindings, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_object_unref(content);  // the view holds it

  g_signal_connect(view, "load-failed", G_CALLBACK(&Window::OnLoadFailed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!config.url.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), config.url.c_str());
  gtk_widget_show_all(window);
}

void Window::OnDestroyed(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<Window*>(self);
  std::lock_guard lock(w->mu_);
  // The comparison keeps the end of an earlier window from wiping the state of one opened since.
  if (w->window_ == widget) {
    w->window_ = nullptr;
    w->running_ = false;
  }
}

void Window::OnControl(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<Window*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The page's binding wraps its argument in String(), so a value of another type did not come
  // through it and is ignored.
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string action = text != nullptr ? text : "";
  g_free(text);
  GtkWidget* window = nullptr;
  {
    std::lock_guard lock(w->mu_);
    window = w->window_;
  }
  if (action == "minimize") {
    MinimizeWindow(window);
  } else if (action == "maximize" || action == "unmaximize") {
    ToggleMaximized(window);
  } else if (action == "close") {
    // The node keeps running; "Open Dashboard" opens a fresh window. The
    // view is not destroyed from inside its own message handler but at
    // the loop's next turn.
    if (window != nullptr) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(data));
            return G_SOURCE_REMOVE;
          },
          g_object_ref(window), g_object_unref);
    }
  }
}

void Window::OnIgnored(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  // The borderless window leaves dragging and resizing to the page.
}

gboolean Window::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                              gpointer) {
  logging::Warn("UI", "Dashboard failed to load {}: {}", uri != nullptr ? uri : "",
                error != nullptr ? error->message : "unknown error");
  return FALSE;  // WebKit shows its error page
}

}  // namespace desktop::detail
