/*
 * Publishes a tray icon and its click menu as two D-Bus objects, one speaking StatusNotifierItem
 * and the other dbusmenu, which the desktop panel reads to draw them. Create decodes the icon,
 * exports both objects, then asks for a bus name and watches for the panel's watcher; Register
 * announces the item once both are there. The setters change the stored state first and then emit
 * a signal, after which hosts read the new values back through the property and method handlers.
 * Clicks arrive as Event or EventGroup calls and run the item's callback. No lock guards the
 * state: GLib delivers the callbacks in the main context that was the thread default when Create
 * ran, so the setters and the destructor belong on that context's thread too.
 */
#include "desktop/detail/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "logging/logging.h"

namespace desktop::detail {
namespace {

// Register sends only the bus name, so hosts are not told this path: they look for the item at
// this conventional one.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the two must stay the same constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The dbusmenu id of the invisible top node. AddMenuItem numbers from 1, so no item ever takes it.
constexpr int kRootId = 0;
// Hosts pick the size nearest their panel's; the 1024-pixel original would
// cost 4 MiB on every property read.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// GDBus checks incoming calls and property reads against this description before any handler runs,
// and answers mismatches itself. A property added here also needs a branch in OnItemProperty that
// returns exactly the declared type.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types here must agree with the format strings in OnMenuCall: GDBus turns away calls
// whose arguments have other types, which is why the handlers unpack their parameters without
// checking. Replies are held to the "out" types in the same way.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/>
   <arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/>
   <arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/>
   <arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/>
   <arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/>
   <arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/>
   <arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg name="revision" type="u"/>
   <arg name="parent" type="i"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg name="id" type="i"/>
   <arg name="timestamp" type="u"/>
  </signal>
 </interface>
</node>)xml";

// The GLib error text, and the error freed.
std::string Take(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  // Clears only this function's copy of the pointer. The caller's own variable dangles afterwards,
  // so a caller must not pass it to another GLib call.
  g_clear_error(&error);
  return text;
}

// Tells whether a host's property filter lets a name through. No filter and an empty filter both
// mean everything: ["label"] admits "label" and refuses "enabled", while [] admits both.
bool Wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  const char** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const char** n = list; *n != nullptr && !found; ++n) found = std::string_view(*n) == name;
  // g_variant_get_strv allocates only the array; the strings still belong to the variant. Hence
  // g_free and not g_strfreev, which would free memory the variant owns.
  g_free(list);
  return found;
}

}  // namespace

// Takes no reference on the bus, and the destructor releases none, so the connection must outlive
// the tray. Shell's destructor resets the tray before it drops its bus for this reason.
Tray::Tray(GDBusConnection* bus) : bus_(bus), cancel_(g_cancellable_new()) {
  // One item per process is all a host expects; the counter keeps a second
  // tray of the same process (tests) off the first one's name.
  static std::atomic<int> instance{0};
  // For process 4711 the first tray is named "org.kde.StatusNotifierItem-4711-1" and the next one
  // ends in "-2".
  name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++instance);
}

// Builds the tray step by step and returns at the first failure; the unique_ptr then runs the
// destructor, which undoes just the steps that succeeded. The raw pointer given to GLib as user
// data stays right after the return, since moving a unique_ptr does not move the object.
core::Result<std::unique_ptr<Tray>> Tray::Create(GDBusConnection* bus,
                                                 std::span<const unsigned char> png) {
  std::unique_ptr<Tray> tray(new Tray(bus));

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // The close is what completes the decoding, and it reports an image that ends too early, so it
  // has to succeed before the pixbuf is fetched. It is tried only after a good write, so the error
  // is set at most once.
  if (!gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    g_object_unref(loader);
    return core::Fail(core::Errc::kCorrupt, "tray icon: " + Take(error));
  }
  GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
  for (int size : kPixmapSizes) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR);
    // A size that cannot be allocated is left out, and the tray goes on with the remaining ones.
    if (scaled == nullptr) continue;
    // Guarantees four channels per pixel, adding an opaque alpha where the image has none. The
    // copy loop below depends on this when it steps by x * 4.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    g_object_unref(scaled);
    if (rgba == nullptr) continue;
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
    Pixmap p{w, h, std::vector<unsigned char>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Source rows may be padded, so they are stepped by the rowstride; the output is packed.
        // At width 16, the pixel x = 3, y = 2 is written at (2 * 16 + 3) * 4 = 140.
        const guchar* in = pixels + static_cast<ptrdiff_t>(y) * stride + x * 4;
        unsigned char* out = p.argb.data() + (static_cast<size_t>(y) * w + x) * 4;
        // GdkPixbuf stores R, G, B, A, while the IconPixmap format wants A, R, G, B. An opaque
        // orange 255, 128, 0, 255 becomes 255, 255, 128, 0.
        out[0] = in[3];
        out[1] = in[0];
        out[2] = in[1];
        out[3] = in[2];
      }
    }
    g_object_unref(rgba);
    tray->pixmaps_.push_back(std::move(p));
  }
  // The loader owns the pixbuf it handed out, so it is released only after the last size has been
  // scaled from it.
  g_object_unref(loader);

  tray->item_info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (tray->item_info_ == nullptr) return core::Fail(core::Errc::kIo, "tray item: " + Take(error));
  tray->menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, &error);
  if (tray->menu_info_ == nullptr) return core::Fail(core::Errc::kIo, "tray menu: " + Take(error));

  // The null third entry is the property setter. None is needed, as the XML declares the
  // properties read-only.
  static const GDBusInterfaceVTable kItemVtable = {&Tray::OnItemCall, &Tray::OnItemProperty,
                                                   nullptr, {}};
  static const GDBusInterfaceVTable kMenuVtable = {&Tray::OnMenuCall, &Tray::OnMenuProperty,
                                                   nullptr, {}};
  // Both objects are exported before the name is requested, so a host that reacts to the name or
  // to the registration finds them already answering.
  tray->item_object_ = g_dbus_connection_register_object(
      bus, kItemPath, tray->item_info_->interfaces[0], &kItemVtable, tray.get(), nullptr, &error);
  if (tray->item_object_ == 0) return core::Fail(core::Errc::kIo, "tray item: " + Take(error));
  tray->menu_object_ = g_dbus_connection_register_object(
      bus, kMenuPath, tray->menu_info_->interfaces[0], &kMenuVtable, tray.get(), nullptr, &error);
  if (tray->menu_object_ == 0) return core::Fail(core::Errc::kIo, "tray menu: " + Take(error));

  // The request completes later, from the main loop, so Create returns before the name is held;
  // OnNameAcquired carries on from there.
  tray->own_id_ = g_bus_own_name_on_connection(bus, tray->name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &Tray::OnNameAcquired, nullptr, tray.get(), nullptr);
  // GLib reports the watcher's present state once at the start and then each change, so a watcher
  // already running and one started later take the same path.
  tray->watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &Tray::OnWatcherAppeared,
                                                   &Tray::OnWatcherVanished, tray.get(), nullptr);
  return tray;
}

// Undoes Create, including a Create that stopped halfway: GLib's ids are never 0, so a 0 marks a
// step that did not happen. Everything that holds this object as user data is detached here.
Tray::~Tray() {
  // Makes a registration call still in flight end with a cancelled error. Its callback may yet run
  // after the tray is gone, which is why OnRegistered ignores its user data.
  g_cancellable_cancel(cancel_);
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
  if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
  if (menu_info_ != nullptr) g_dbus_node_info_unref(menu_info_);
  if (item_info_ != nullptr) g_dbus_node_info_unref(item_info_);
  g_object_unref(cancel_);
}

// The signal carries no value; hosts answer it by reading the Title property, so the new text must
// be stored before the signal goes out.
void Tray::SetTitle(std::string title) {
  title_ = std::move(title);
  Emit(kItemPath, kItemInterface, "NewTitle", nullptr);
}

void Tray::SetTooltip(std::string text) {
  tooltip_ = std::move(text);
  Emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
}

void Tray::AddMenuItem(std::string label, std::string tooltip, std::function<void()> clicked) {
  // Ids are the position plus one: the first item gets 1, the second 2. That stays unique because
  // items are only ever appended.
  items_.push_back(Item{static_cast<int>(items_.size()) + 1, std::move(label), std::move(tooltip),
                        std::move(clicked)});
  // Raised before the signal, so that the number announced is the one the following GetLayout
  // returns.
  ++revision_;
  Emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision_, kRootId));
}

// Broadcasts to every listener, with null args for a signal without arguments. Floating args are
// consumed by the call, so callers must not release them. A failure is only logged.
void Tray::Emit(const char* path, const char* iface, const char* signal, GVariant* args) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus_, nullptr, path, iface, signal, args, &error)) {
    logging::Warn("UI", "Tray signal {} not sent: {}", signal, Take(error));
  }
}

// Registration needs both our name and a watcher; whichever comes second
// registers, and a watcher that restarts is told again.
void Tray::Register() {
  if (!name_acquired_ || !watcher_present_) return;
  // Asynchronous, so a slow watcher does not hold up the GUI thread.
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &Tray::OnRegistered, this);
}

void Tray::OnRegistered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // Cancelled means the tray was destroyed during the call, which is no cause for a warning.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_clear_error(&error);
    return;
  }
  // The item stays on the bus; a watcher that comes later is told then.
  logging::Warn("UI", "Tray not registered: {}", Take(error));
}

void Tray::OnNameAcquired(GDBusConnection*, const char*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->name_acquired_ = true;
  tray->Register();
}

void Tray::OnWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->watcher_present_ = true;
  tray->Register();
}

// Also called at the start if no watcher is running. With the flag cleared, a name acquired
// meanwhile does not trigger a registration that nobody would receive.
void Tray::OnWatcherVanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<Tray*>(self)->watcher_present_ = false;
}

// Packs all sizes into one array, in the order of kPixmapSizes. The builder has a definite type,
// so having no sizes still gives a valid empty array.
GVariant* Tray::Pixmaps() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& p : pixmaps_) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(),
                                                sizeof(unsigned char));
    // The "@" hands over the ready-made byte array as it is; the builder takes its floating
    // reference.
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// Each branch returns a new floating value, which GDBus takes over. A null return must come with
// the error set.
GVariant* Tray::OnItemProperty(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError** error, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("tessary");
  if (n == "Title") return g_variant_new_string(tray->title_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return tray->Pixmaps();
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
    // With no elements to infer it from, the element type has to be spelled out.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" ||
      n == "AttentionIconName" || n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (n == "ToolTip") {
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    return g_variant_new("(s@a(iiay)ss)", "", none, tray->title_.c_str(), tray->tooltip_.c_str());
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// No method in kItemXml has an out argument, so the one empty reply fits them all. A reply is
// still due, or the caller would wait for its timeout.
void Tray::OnItemCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant*, GDBusMethodInvocation* call, gpointer) {
  // The item is a menu (ItemIsMenu): hosts show the menu on any click, and
  // clicks or scrolls on the icon itself have nothing to do.
  g_dbus_method_invocation_return_value(call, nullptr);
}

// The answers are constants, so the tray itself is not consulted.
GVariant* Tray::OnMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError** error, gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Gives null for an unknown id and also for the root, so callers compare with kRootId to tell the
// two apart. The pointer refers to the element inside items_, not to a copy.
const Tray::Item* Tray::Find(int id) const {
  auto it = std::find_if(items_.begin(), items_.end(), [id](const Item& i) { return i.id == id; });
  return it == items_.end() ? nullptr : &*it;
}

// The properties of an item (nullptr: the root) restricted to `names`
// (empty: all), as a{sv}.
GVariant* Tray::ItemProperties(const Item* item, GVariant* names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (Wanted(names, name)) {
      g_variant_builder_add(&b, "{sv}", name, value);
    } else {
      // A refused value is still floating and owned by nobody; sinking the reference and dropping
      // it frees the value.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (item == nullptr) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    add("label", g_variant_new_string(item->label.c_str()));
    add("enabled", g_variant_new_boolean(TRUE));
    add("visible", g_variant_new_boolean(TRUE));
    add("accessible-desc", g_variant_new_string(item->tooltip.c_str()));
  }
  return g_variant_builder_end(&b);
}

// Builds one node and, below the root, its children. Depth 0 gives the node alone, 1 adds the
// items, and -1 means no limit. With -1 the items are built at depth -2, yet the recursion ends
// there because only the root has children.
GVariant* Tray::Layout(const Item* item, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (item == nullptr && depth != 0) {
    for (const Item& child : items_) {
      g_variant_builder_add(&children, "v", Layout(&child, depth - 1, names));
    }
  }
  // Passing the children builder for "av" also ends it, so it needs no clearing.
  return g_variant_new("(i@a{sv}av)", item == nullptr ? kRootId : item->id,
                       ItemProperties(item, names), &children);
}

// Answers every call exactly once, which is why the error paths return or skip the normal reply.
// Strings fetched with "&s" are borrowed from params and may not be used after the reply.
void Tray::OnMenuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const std::string_view m = method;
  auto unknown = [&](int id) {
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  };
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const Item* item = parent == kRootId ? nullptr : tray->Find(parent);
    if (parent != kRootId && item == nullptr) {
      unknown(parent);
    } else {
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(u@(ia{sv}av))", tray->revision_, tray->Layout(item, depth, names)));
    }
    // "@as" yielded a reference of our own, so names outlives the reply and has to be released on
    // both paths.
    g_variant_unref(names);
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // Points into the memory of ids, which is therefore released only after the loop.
    const gint32* wanted = static_cast<const gint32*>(
        g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    auto add = [&](const Item* item, int id) {
      g_variant_builder_add(&b, "(i@a{sv})", id, tray->ItemProperties(item, names));
    };
    // An empty list asks for the root and every item. Otherwise unknown ids are passed over
    // without an error: with two items, [0, 2, 9] returns entries for 0 and 2.
    if (n == 0) {
      add(nullptr, kRootId);
      for (const Item& item : tray->items_) add(&item, item.id);
    } else {
      for (gsize i = 0; i < n; ++i) {
        if (wanted[i] == kRootId) {
          add(nullptr, kRootId);
        } else if (const Item* item = tray->Find(wanted[i])) {
          add(item, item->id);
        }
      }
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &b));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const Item* item = tray->Find(id);
    if (id != kRootId && item == nullptr) {
      unknown(id);
      return;
    }
    // Null names means unfiltered, so a null lookup result can only mean that the node lacks the
    // property.
    GVariant* props = tray->ItemProperties(item, nullptr);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    // The looked-up value holds its own reference and survives the release of the dictionary.
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s", name);
      return;
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    const Item* item = tray->Find(id);
    // The root is a legitimate target but has no callback. Its events, and events other than
    // "clicked" on an item, are acknowledged and have no effect.
    if (id != kRootId && item == nullptr) {
      unknown(id);
      return;
    }
    // Copied before replying: the reply releases `params`, which owns `event`.
    const bool clicked = item != nullptr && std::string_view(event) == "clicked";
    // Answered before the click runs: "Quit" ends the loop that would send
    // the answer.
    g_dbus_method_invocation_return_value(call, nullptr);
    if (clicked && item->clicked) item->clicked();
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are gathered first and run after the reply, for the same reason as in Event. Pointers
    // to the items are kept because the event strings do not last that long.
    std::vector<const Item*> clicked;
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      const Item* item = tray->Find(id);
      if (id != kRootId && item == nullptr) {
        // A bad id does not stop the batch. With two items, clicks on 1 and 7 give the reply [7]
        // and still run item 1.
        g_variant_builder_add(&errors, "i", id);
      } else if (item != nullptr && std::string_view(event) == "clicked") {
        clicked.push_back(item);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
    for (const Item* item : clicked) {
      if (item->clicked) item->clicked();
    }
  } else if (m == "AboutToShow") {
    // No refresh is needed when the menu opens, since AddMenuItem has already announced its change
    // through LayoutUpdated.
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                            g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    // GDBus passes on only methods declared in kMenuXml, and each of those has a branch above, so
    // this catches one added to the XML alone.
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

}  // namespace desktop::detail
