/*
 * Plays the panel's side of the StatusNotifierItem protocol on a given bus, so that a test can see
 * which tray items register, read their properties and click their menus. A thread with its own
 * GLib main context answers incoming calls, while the queries block the calling thread on the same
 * connection. Both sides share the list of registered items, which the mutex guards. The
 * connection and loop pointers go without a lock: they are set before Start returns and released
 * only after the thread is joined.
 */
#include "sni_watcher.h"

#include <future>

namespace desktop_test {
namespace {

// GDBus checks incoming calls against this description before it calls the handlers, so it must
// agree with what OnCall unpacks and OnProperty answers. Serve registers the first interface it
// finds here.
constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";

// Bounds each blocking method call, so a peer that hangs yields an error instead of stalling the
// test for good.
constexpr int kCallTimeoutMs = 10000;

// Frees the error, but clears only its own copy of the pointer: the caller's pointer is stale
// afterwards and must not be passed to another GLib call.
std::string Take(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void Say(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

}  // namespace

// Blocks until Serve reports through the promise; an empty string means the watcher owns its name
// and is about to serve. The promise lives on this stack frame, so Serve must not touch it after
// setting the value.
std::unique_ptr<SniWatcher> SniWatcher::Start(const std::string& address, std::string* why) {
  std::unique_ptr<SniWatcher> w(new SniWatcher());
  std::promise<std::string> ready;
  auto result = ready.get_future();
  SniWatcher* self = w.get();
  w->thread_ = std::thread([self, address, &ready] { self->Serve(address, &ready); });
  std::string failure = result.get();
  if (!failure.empty()) {
    Say(why, failure);
    return nullptr;  // the destructor joins the thread, which has ended
  }
  return w;
}

void SniWatcher::Serve(std::string address, std::promise<std::string>* ready) {
  context_ = g_main_context_new();
  // Object handlers are dispatched on the context that is the thread's default at registration, so
  // this has to come before the object is registered for OnCall and OnProperty to run on this
  // thread.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  std::string failure;
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus_ == nullptr) failure = "connect: " + Take(error);
  // Each step runs only while failure is empty, which also keeps an error already freed by Take
  // from being reused.
  if (failure.empty()) {
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    static const GDBusInterfaceVTable kVtable = {
        &SniWatcher::OnCall, &SniWatcher::OnProperty, nullptr, {}};
    object_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", info_->interfaces[0], &kVtable, this, nullptr, &error);
    if (object_ == 0) failure = "register: " + Take(error);
  }
  // The name is requested after the object is in place: an item that reacts to the name appearing
  // can then call the watcher at once.
  if (failure.empty()) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      failure = "request name: " + Take(error);
    } else {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
      if (code != 1) failure = "the watcher name is taken";  // 1: primary owner
    }
  }
  // Read before the move below, which leaves failure with an unspecified value.
  const bool ok = failure.empty();
  ready->set_value(std::move(failure));
  if (ok) g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

SniWatcher::~SniWatcher() {
  // Start can return before the thread has entered g_main_loop_run, and a direct quit in that gap
  // would be lost when the run begins. Queued on the context, the quit is handled by the running
  // loop.
  if (loop_ != nullptr && context_ != nullptr) {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // Joined before anything is released, since the handlers use this object and its connection.
  if (thread_.joinable()) thread_.join();
  if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
  if (bus_ != nullptr) {
    // Closing the connection also gives up the watcher name, so a later watcher can claim it on
    // the same bus.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (info_ != nullptr) g_dbus_node_info_unref(info_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

// Runs on the serving thread. A host registration is acknowledged but not recorded.
void SniWatcher::OnCall(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* method, GVariant* params, GDBusMethodInvocation* call,
                        gpointer self) {
  auto* w = static_cast<SniWatcher*>(self);
  const char* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    // A name, or an object path on the caller's own connection.
    ItemAddress item = service[0] == '/' ? ItemAddress{sender, service}
                                         : ItemAddress{service, "/StatusNotifierItem"};
    std::lock_guard lock(w->mu_);
    // Entries are appended without a check for duplicates and stay when an item leaves the bus.
    // The reply goes out afterwards, so a caller that has its answer is already in the list.
    w->registered_.push_back(std::move(item));
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* SniWatcher::OnProperty(GDBusConnection*, const char*, const char*, const char*,
                                 const char* name, GError** error, gpointer self) {
  auto* w = static_cast<SniWatcher*>(self);
  const std::string_view n = name;
  // Reports a host although none need have registered, so that items see a panel ready to show
  // them.
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  if (n == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mu_);
    for (const ItemAddress& item : w->registered_) {
      // Joins the two parts without a separator, as the path brings its own slash: ":1.7" and
      // "/tray/1" give ":1.7/tray/1".
      g_variant_builder_add(&b, "s", (item.bus_name + item.path).c_str());
    }
    return g_variant_builder_end(&b);
  }
  // GDBus requires the error to be set whenever a property getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Returns a copy, so the caller can walk it while the serving thread adds items.
std::vector<ItemAddress> SniWatcher::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

// Blocks the calling thread only; the serving thread goes on answering items meanwhile. A floating
// args is consumed, and a null reply_type accepts a reply of any type. The caller must unref the
// result, which is null on an error, a timeout or a reply of the wrong type.
GVariant* SniWatcher::Call(const std::string& bus_name, const std::string& path, const char* iface,
                           const char* method, GVariant* args, const char* reply_type,
                           std::string* why) const {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, bus_name.c_str(), path.c_str(), iface, method, args,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) Say(why, std::string(method) + ": " + Take(error));
  return reply;
}

// An empty result can also mean that the call failed, as no reason is passed on.
std::vector<std::string> SniWatcher::Names() const {
  std::vector<std::string> names;
  GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames", nullptr, "(as)", nullptr);
  if (reply == nullptr) return names;
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(reply, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return names;
}

// Unwraps the variant that Get returns. The value holds its own reference, so it outlives the
// reply and the caller must unref it. Its type is whatever the item sent, hence the check in each
// caller before unpacking.
GVariant* SniWatcher::Property(const ItemAddress& item, const char* name, std::string* why) const {
  GVariant* reply = Call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", why);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Object paths count as strings too. Any other type gives no value and a reason with the D-Bus
// type code, such as "Title is a b" for a boolean.
std::optional<std::string> SniWatcher::StringProperty(const ItemAddress& item, const char* name,
                                                      std::string* why) const {
  GVariant* value = Property(item, name, why);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  } else {
    Say(why, std::string(name) + " is a " + g_variant_get_type_string(value));
  }
  g_variant_unref(value);
  return text;
}

std::optional<std::pair<std::string, std::string>> SniWatcher::Tooltip(
    const ItemAddress& item) const {
  GVariant* value = Property(item, "ToolTip", nullptr);
  if (value == nullptr) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> tip;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const char* title = nullptr;
    const char* text = nullptr;
    // Skips the icon name and pixmaps. The two strings point into value, so they are copied into
    // tip before it is released.
    g_variant_get(value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, &text);
    tip.emplace(title, text);
  }
  g_variant_unref(value);
  return tip;
}

// An item with an empty icon list gives an empty vector; no value means that the read failed or
// the type was wrong. Sizes are passed on as sent, without comparing the byte count with width and
// height.
std::optional<std::vector<Pixmap>> SniWatcher::IconPixmaps(const ItemAddress& item) const {
  GVariant* value = Property(item, "IconPixmap", nullptr);
  if (value == nullptr) return std::nullopt;
  std::optional<std::vector<Pixmap>> pixmaps;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
    pixmaps.emplace();
    GVariantIter it;
    g_variant_iter_init(&it, value);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    // Unlike g_variant_iter_loop, this does not free the previous element, so each byte array is
    // released by hand once copied.
    while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
      gsize n = 0;
      const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
      pixmaps->push_back(Pixmap{w, h, std::vector<unsigned char>(data, data + n)});
      g_variant_unref(bytes);
    }
  }
  g_variant_unref(value);
  return pixmaps;
}

// Stricter than StringProperty: a plain string is refused, because the result is used as the
// object to call.
std::optional<std::string> SniWatcher::MenuPath(const ItemAddress& item, std::string* why) const {
  GVariant* value = Property(item, "Menu", why);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> path;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    path = g_variant_get_string(value, nullptr);
  } else {
    Say(why, "Menu is not an object path");
  }
  g_variant_unref(value);
  return path;
}

// Fetches the layout from the root, item 0, and returns its direct children in menu order; deeper
// submenus are left out. An item without a label keeps the initial value of that field.
std::optional<std::vector<MenuEntry>> SniWatcher::Menu(const ItemAddress& item,
                                                       std::string* why) const {
  auto path = MenuPath(item, why);
  if (!path) return std::nullopt;
  GVariant* reply =
      Call(item.bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", why);
  if (reply == nullptr) return std::nullopt;
  std::vector<MenuEntry> entries;
  // The reply is a revision followed by the root's (id, properties, children), so index 1 is the
  // root and index 2 within it the list of children, each boxed in a variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "accessible-desc", "&s", &text)) entry.description = text;
    entries.push_back(std::move(entry));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// True means that the item answered the event, not that the action has finished, so a caller has
// to wait for the effect itself. The menu path is read afresh for each click.
bool SniWatcher::Click(const ItemAddress& item, int id, std::string* why) const {
  auto path = MenuPath(item, why);
  if (!path) return false;
  // Microseconds become milliseconds, cut to the 32 bits of the event's timestamp: 5,000,000 gives
  // 5000, and the value wraps after about 49.7 days.
  const guint32 now = static_cast<guint32>(g_get_monotonic_time() / 1000);
  GVariant* reply =
      Call(item.bus_name, *path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), now), nullptr, why);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace desktop_test
