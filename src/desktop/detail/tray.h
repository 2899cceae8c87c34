// The tray item: a StatusNotifierItem and its com.canonical.dbusmenu menu,
// exported on the session bus and registered with whatever
// org.kde.StatusNotifierWatcher is (or later comes) on the bus.
//
// Written over GDBus rather than with libayatana-appindicator: that library
// has no tooltip and takes its icon only as a theme name or a file, while
// ours is built into the program.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace desktop::detail {

class Tray {
 public:
  // REQUIRES (every member): the thread that runs the default main context.
  // `bus` must outlive the tray.
  static core::Result<std::unique_ptr<Tray>> Create(GDBusConnection* bus,
                                                    std::span<const unsigned char> png);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void SetTitle(std::string title);
  void SetTooltip(std::string text);
  // `clicked` runs on this thread when a host activates the item.
  void AddMenuItem(std::string label, std::string tooltip, std::function<void()> clicked);

 private:
  struct Item {
    int id;
    std::string label;
    std::string tooltip;
    std::function<void()> clicked;
  };

  explicit Tray(GDBusConnection* bus);

  static void OnItemCall(GDBusConnection*, const char* sender, const char* path,
                         const char* iface, const char* method, GVariant* params,
                         GDBusMethodInvocation* call, gpointer self);
  static GVariant* OnItemProperty(GDBusConnection*, const char* sender, const char* path,
                                  const char* iface, const char* name, GError** error,
                                  gpointer self);
  static void OnMenuCall(GDBusConnection*, const char* sender, const char* path,
                         const char* iface, const char* method, GVariant* params,
                         GDBusMethodInvocation* call, gpointer self);
  static GVariant* OnMenuProperty(GDBusConnection*, const char* sender, const char* path,
                                  const char* iface, const char* name, GError** error,
                                  gpointer self);
  static void OnNameAcquired(GDBusConnection*, const char* name, gpointer self);
  static void OnWatcherAppeared(GDBusConnection*, const char* name, const char* owner,
                                gpointer self);
  static void OnWatcherVanished(GDBusConnection*, const char* name, gpointer self);
  static void OnRegistered(GObject* source, GAsyncResult* result, gpointer self);

  void Register();
  void Emit(const char* path, const char* iface, const char* signal, GVariant* args);
  GVariant* ItemProperties(const Item* item, GVariant* names) const;
  GVariant* Layout(const Item* item, int depth, GVariant* names) const;
  const Item* Find(int id) const;
  GVariant* Pixmaps() const;

  GDBusConnection* bus_;
  std::string name_;  // our well-known name on the bus
  std::string title_;
  std::string tooltip_;
  // ARGB32 images in network byte order, several sizes of the one icon.
  struct Pixmap {
    int width;
    int height;
    std::vector<unsigned char> argb;
  };
  std::vector<Pixmap> pixmaps_;
  std::vector<Item> items_;
  unsigned revision_ = 1;
  bool name_acquired_ = false;
  bool watcher_present_ = false;

  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  unsigned item_object_ = 0;
  unsigned menu_object_ = 0;
  unsigned own_id_ = 0;
  unsigned watch_id_ = 0;
  // Cancelled on destruction, so that no reply reaches a dead tray.
  GCancellable* cancel_ = nullptr;
};

}  // namespace desktop::detail
