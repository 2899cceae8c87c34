// A StatusNotifierWatcher of our own on a private session bus, standing in
// for a desktop's panel: it records which items register and reads and
// clicks them the way a panel does.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

struct ItemAddress {
  std::string bus_name;
  std::string path;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string description;  // "accessible-desc"
};

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
};

class SniWatcher {
 public:
  // Connects to the bus at `address` and owns org.kde.StatusNotifierWatcher
  // there; its methods are served on a thread of its own. Empty, with
  // `why`, on failure.
  static std::unique_ptr<SniWatcher> Start(const std::string& address, std::string* why);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  std::vector<ItemAddress> Registered() const;
  // Bus names on the bus now.
  std::vector<std::string> Names() const;

  // Reads and clicks of a registered item. Each is one call with a reply;
  // empty (with `why`) on any error.
  std::optional<std::string> StringProperty(const ItemAddress& item, const char* name,
                                            std::string* why = nullptr) const;
  // ToolTip: (title, text).
  std::optional<std::pair<std::string, std::string>> Tooltip(const ItemAddress& item) const;
  std::optional<std::vector<Pixmap>> IconPixmaps(const ItemAddress& item) const;
  // The top-level entries of the item's menu.
  std::optional<std::vector<MenuEntry>> Menu(const ItemAddress& item,
                                             std::string* why = nullptr) const;
  bool Click(const ItemAddress& item, int id, std::string* why = nullptr) const;

 private:
  SniWatcher() = default;
  void Serve(std::string address, std::promise<std::string>* ready);
  static void OnCall(GDBusConnection*, const char* sender, const char*, const char*,
                     const char* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer self);
  static GVariant* OnProperty(GDBusConnection*, const char*, const char*, const char*,
                              const char* name, GError** error, gpointer self);
  // A call to the item's bus name; the reply, or null with `why`.
  GVariant* Call(const std::string& bus_name, const std::string& path, const char* iface,
                 const char* method, GVariant* args, const char* reply_type,
                 std::string* why) const;
  // One of the item's StatusNotifierItem properties, unwrapped from its
  // variant (the caller unrefs it), or null with `why`.
  GVariant* Property(const ItemAddress& item, const char* name, std::string* why) const;
  std::optional<std::string> MenuPath(const ItemAddress& item, std::string* why) const;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  unsigned object_ = 0;
  mutable std::mutex mu_;
  std::vector<ItemAddress> registered_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace desktop_test
