// The dashboard window in this process, on an X server of the test's own:
// the functions the page calls, Show, Hide and the one-window rule.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "desktop/detail/gui_thread.h"
#include "desktop/detail/window.h"
#include "testing/temp_dir.h"
#include "x_server.h"

namespace {

using desktop::detail::Window;
using desktop::detail::WindowConfig;
using namespace std::chrono_literals;

// One display for the whole process: GTK opens it once.
testing_support::TempDir* x_dir = nullptr;
std::unique_ptr<desktop_test::XServer>* x_server = nullptr;
std::string* skip_reason = nullptr;

class WindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_dir = new testing_support::TempDir();
    x_server = new std::unique_ptr<desktop_test::XServer>();
    skip_reason = new std::string();
    std::string why;
    *x_server = desktop_test::XServer::Start(x_dir->path(), &why);
    if (!*x_server) {
      *skip_reason = "no X server: " + why;
      return;
    }
    ::setenv("DISPLAY", (*x_server)->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // WebKit as root, without a GPU or an accessibility bus.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    if (!gtk_init_check(nullptr, nullptr)) *skip_reason = "GTK cannot open the display";
  }

  static void TearDownTestSuite() {
    // GTK lets go of the display before the server goes.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    delete x_server;
    delete skip_reason;
    delete x_dir;
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
  }

  // Runs the main loop until `done` holds or the deadline passes.
  static bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    // Wakes the loop now and then, so that `done` is looked at even when
    // nothing else happens.
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                     nullptr);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
      held = done();
    }
    g_source_remove(tick);
    return held;
  }

  // Runs the main loop until everything queued before this call has run.
  static bool Drain() {
    bool reached = false;
    g_idle_add(
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &reached);
    return Pump([&] { return reached; });
  }

  // Our visible top-level windows.
  static std::vector<GtkWindow*> Windows() {
    std::vector<GtkWindow*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (GTK_IS_OFFSCREEN_WINDOW(w) || !gtk_widget_get_visible(w)) continue;
      if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_TOPLEVEL) continue;
      out.push_back(GTK_WINDOW(w));
    }
    g_list_free(all);
    return out;
  }

  static WebKitWebView* View(GtkWindow* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
  }

  static std::string Title(GtkWindow* window) {
    WebKitWebView* view = View(window);
    const char* title = view != nullptr ? webkit_web_view_get_title(view) : nullptr;
    return title != nullptr ? title : "";
  }

  // A page whose script runs `js` once loaded.
  static std::string Page(const std::string& js) {
    return "data:text/html,<title>loading</title><script>addEventListener('load', () => {" +
           js + "});</script>";
  }
};

TEST_F(WindowTest, OpensOneBorderlessWindowWithTheConfiguredPage) {
  Window window;
  window.Init(WindowConfig{"Tessary", 640, 480, Page("document.title = 'ready'"), true});
  window.Show();
  window.Show();  // still opening: promises no second window
  ASSERT_TRUE(Pump([] { return Windows().size() == 1 && Title(Windows()[0]) == "ready"; }));
  GtkWindow* w = Windows()[0];
  EXPECT_STREQ(gtk_window_get_title(w), "Tessary");
  EXPECT_FALSE(gtk_window_get_decorated(w));
  int width = 0, height = 0;
  gtk_window_get_default_size(w, &width, &height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  WebKitSettings* settings = webkit_web_view_get_settings(View(w));
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
  EXPECT_TRUE(window.running());

  window.Show();
  ASSERT_TRUE(Drain());
  EXPECT_EQ(Windows().size(), 1u);

  window.Hide();
  ASSERT_TRUE(Pump([&] { return Windows().empty() && !window.running(); }));
}

TEST_F(WindowTest, PageCloseEndsTheWindowAndShowOpensAFreshOne) {
  Window window;
  // The ignored functions and an unknown action first: they exist and do
  // not throw, so the title says the page got past them.
  window.Init(WindowConfig{
      "Tessary", 400, 300,
      Page("startDrag(); startResize('left'); windowControl('bogus'); windowControl(7);"
           "document.title = 'alive';"
           "setTimeout(() => windowControl('close'), 0);"),
      false});
  window.Show();
  ASSERT_TRUE(Pump([] { return Windows().size() == 1 && Title(Windows()[0]) == "alive"; }));
  ASSERT_TRUE(Pump([&] { return Windows().empty() && !window.running(); }))
      << "the page's close left the window open";

  window.Init(WindowConfig{"Tessary", 400, 300, Page("document.title = 'again'"), false});
  window.Show();
  ASSERT_TRUE(Pump([] { return Windows().size() == 1 && Title(Windows()[0]) == "again"; }));
  EXPECT_TRUE(window.running());
}

// "Open Dashboard" before the set-up has run: a window without title or
// page, which the set-up's own Show then leaves alone.
TEST_F(WindowTest, ShowBeforeInitOpensABareWindowThatLaterShowKeeps) {
  Window window;
  window.Show();
  ASSERT_TRUE(Pump([] { return Windows().size() == 1; }));
  EXPECT_EQ(gtk_window_get_title(Windows()[0]), nullptr);
  window.Init(WindowConfig{"Tessary", 400, 300, Page(""), false});
  window.Show();
  ASSERT_TRUE(Drain());
  ASSERT_EQ(Windows().size(), 1u);
  EXPECT_EQ(gtk_window_get_title(Windows()[0]), nullptr);
}

// Work handed over while no loop runs (before the tray's loop starts, or
// after it ends) waits for the GUI thread; it never runs on the thread that
// handed it over.
TEST_F(WindowTest, WorkFromAnotherThreadRunsOnTheGuiThread) {
  std::thread::id ran_on;
  std::thread other([&] {
    desktop::detail::RunOnGuiThread([&] { ran_on = std::this_thread::get_id(); });
  });
  other.join();
  ASSERT_TRUE(Pump([&] { return ran_on != std::thread::id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
