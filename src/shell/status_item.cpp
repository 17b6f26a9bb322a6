/*
 * Puts an icon with a menu into the desktop's tray over D-Bus, as a StatusNotifierItem, and tells
 * its owner whether a host shows it. start() exports the item and the menu, asks for a bus name
 * and watches for the watcher. Registration needs both a name and a watcher, so each arrival calls
 * try_register and the later one gets through. The watcher's reply leads to read_host_flag and
 * then to report(), which settles the state. These callbacks run on the main context taken at
 * construction, provided start() is called on that thread; handlers should be set before that loop
 * runs them.
 */
#include "shell/status_item.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/log.hpp"

namespace orvanta::shell::tray {

namespace {

constexpr std::string_view kLog = "tray";

// GDBus answers introspection from this description and checks property reads against it. A
// property added here also needs a branch in property() returning the declared type, or reading it
// fails.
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

// Keeps the bus names of several items in one process apart; atomic because items may be started
// on different threads.
std::atomic<unsigned> g_item_count{0};

// An empty array has no child to take its type from, so the element type is given. The result is a
// floating reference that its consumer takes over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Moves alpha from the end of each pixel to the front, so the bytes 10 20 30 FF become FF 10 20
// 30. Working on bytes gives network order whatever the machine's own order is. Bytes after the
// last whole pixel stay zero.
std::string argb32_network_order(const IconPixels& rgba) {
  std::string out(rgba.size(), '\0');
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = static_cast<char>(rgba[i + 3]);
    out[i + 1] = static_cast<char>(rgba[i]);
    out[i + 2] = static_cast<char>(rgba[i + 1]);
    out[i + 3] = static_cast<char>(rgba[i + 2]);
  }
  return out;
}

// Held by shared_ptr so that posted jobs and pending bus calls can keep weak pointers and find out
// whether the item still exists. The GDBus registrations carry a plain this instead and are
// therefore undone in the destructor.
struct StatusItem::Impl : std::enable_shared_from_this<Impl> {
  StatusItemOptions opts;
  Handlers handlers;
  std::string pixmap;  // ARGB32, empty without an icon

  GMainContext* context = nullptr;
  // The thread the item was built on; set_marks compares against it to choose between acting at
  // once and posting.
  std::thread::id owner;

  DbusmenuMenuitem* root = nullptr;
  // This and full_item are borrowed: the root's child list keeps both entries alive.
  DbusmenuMenuitem* idle_item = nullptr;
  DbusmenuMenuitem* full_item = nullptr;
  DbusmenuServer* server = nullptr;

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero in any of these four ids means nothing was set up, and the destructor then skips it.
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  guint signal_id = 0;

  std::string requested_name;  // the well-known name asked for
  std::string service;         // what the watcher is given: the well-known name, or the unique one
  std::string watcher_owner;   // unique name of the watcher on the bus, empty without one
  // Shared by the calls made to the current watcher, so that all of them can be dropped together
  // when it goes away.
  GCancellable* watcher_calls = nullptr;
  bool registered = false;
  bool host_registered = true;  // a watcher that cannot say is taken at its registration
  // Empty until the first settled answer, so that one is logged even when it is false.
  std::optional<bool> reported;
  // Atomic so that host_present() can be read from other threads.
  std::atomic<bool> present{false};

  // Each field is tested because start() may have failed part way or never run. The bus reference
  // is released after the unsubscribing and unregistering that need it. A cancelled call still
  // completes later, but its callback holds just a weak pointer and returns early.
  ~Impl() {
    if (watcher_calls) {
      g_cancellable_cancel(watcher_calls);
      g_object_unref(watcher_calls);
    }
    if (bus) {
      if (signal_id) g_dbus_connection_signal_unsubscribe(bus, signal_id);
      if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    }
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (server) g_object_unref(server);
    if (root) g_object_unref(root);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    if (context) g_main_context_unref(context);
  }

  // ---- posting onto the item's context -------------------------------------------------------

  struct Job {
    // Weak, so a waiting job does not keep the item alive; it is dropped unrun once the item is
    // gone.
    std::weak_ptr<Impl> self;
    std::function<void()> f;
  };

  void post(unsigned delay_ms, std::function<void()> f) {
    GSource* src = delay_ms ? g_timeout_source_new(delay_ms) : g_idle_source_new();
    // Idle sources start at a lower priority than timeouts; this puts both kinds of job on the
    // same level.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<Job*>(p);
          // The locked pointer keeps the Impl alive until f returns, which is what lets set_marks
          // capture a plain pointer.
          if (auto self = job->self.lock()) job->f();
          // Removing the source makes the job run once; the destroy function passed below then
          // deletes it, whether or not it ran.
          return G_SOURCE_REMOVE;
        },
        new Job{weak_from_this(), std::move(f)}, [](gpointer p) { delete static_cast<Job*>(p); });
    // Attaching to a context is allowed from any thread, so post() may be called off the item's
    // thread while f still runs on it.
    g_source_attach(src, context);
    g_source_unref(src);
  }

  // ---- menu ----------------------------------------------------------------------------------

  void build_menu() {
    root = dbusmenu_menuitem_new();
    for (const MenuEntry& e : kMenu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      // An entry without an id is a separator: it gets no label and no activation handler.
      if (e.id.empty()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        const std::string label(e.label);
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
        if (e.check) {
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        // The item owns this copy of the id and frees it with itself; on_item_activated reads it
        // back to tell the handler which entry was chosen.
        g_object_set_data_full(G_OBJECT(item), "orvanta-id", g_strdup(std::string(e.id).c_str()), g_free);
        // The menu item may be held elsewhere after the Impl is gone, so the handler gets a weak
        // pointer, deleted when the signal connection ends.
        g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_item_activated),
                              new std::weak_ptr<Impl>(weak_from_this()),
                              [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); },
                              GConnectFlags(0));
        if (e.id == "mode_idle") idle_item = item;
        if (e.id == "mode_full") full_item = item;
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);  // the root holds it
    }
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer p) {
    auto self = static_cast<std::weak_ptr<Impl>*>(p)->lock();
    if (!self) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvanta-id"));
    // A chosen check entry does not change its own tick here; the mark moves when set_marks is
    // called.
    if (id && self->handlers.menu) self->handlers.menu(id);
  }

  void apply_marks(bool idle, bool full) {
    // Either pointer stays null if the menu has no entry with that id, and its mark is then
    // skipped.
    if (idle_item) dbusmenu_menuitem_property_set_int(idle_item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, idle ? 1 : 0);
    if (full_item) dbusmenu_menuitem_property_set_int(full_item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, full ? 1 : 0);
  }

  // ---- the item's object ---------------------------------------------------------------------

  GVariant* icon_pixmaps() const {
    if (pixmap.empty()) return no_pixmaps();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // Copies the bytes, so the variant does not depend on pixmap. The size sent with it is
    // kIconSize by kIconSize, so pixmap must hold four bytes for each of those pixels.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.data(), pixmap.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", kIconSize, kIconSize, bytes);
    return g_variant_builder_end(&b);
  }

  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(opts.id.c_str());
    if (name == "Title") return g_variant_new_string(opts.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return icon_pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // The four fields are icon name, icon pixmaps, title and text; the tooltip goes out as the
    // title and the text stays empty.
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), opts.tooltip.c_str(), "");
    // False tells the host that a left click is to call Activate rather than open the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
    return nullptr;
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer p) {
    GVariant* v = static_cast<Impl*>(p)->property(name);
    // GDBus expects an error to be set whenever a getter returns null.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    // Answered before the handler runs, so the caller on the bus does not wait for it, and methods
    // that do nothing here still get their reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The primary activation (a left click) is the icon's own; the menu opens through the Menu
    // property, and a middle click, a scroll or a context-menu request do nothing.
    if (std::string_view(method) == "Activate" && self->handlers.activate) self->handlers.activate();
  }

  // ---- registration with the watcher ---------------------------------------------------------

  // Settles whether a host shows the item; the handler hears every settled answer, the log
  // each change.
  void report() {
    const bool now = registered && host_registered;
    // Stored before the handler is called, so host_present() asked from inside it already gives
    // the new answer.
    present.store(now);
    if (!reported || *reported != now) {
      reported = now;
      if (now) {
        log::info(kLog, "托盘图标已登记到 {}: 关闭窗口时隐藏到托盘", service);
      } else {
        log::info(kLog, "{}", "没有托盘宿主: 关闭窗口将退出客户端");
      }
    }
    if (handlers.host) handlers.host(now);
  }

  void try_register() {
    // If the watcher appears first, service is still empty and this returns; on_name_acquired then
    // fills it and calls again. In the other order on_watcher_appeared makes the call that goes
    // through.
    if (service.empty() || watcher_owner.empty()) return;
    // Belongs to the pending call; on_registered takes it over and frees it on each of its paths.
    auto* weak = new std::weak_ptr<Impl>(weak_from_this());
    const std::string watcher(kWatcherName), path(kWatcherPath), iface(kWatcherInterface);
    // NO_AUTO_START keeps the call from launching a watcher, and -1 asks for the default timeout.
    g_dbus_connection_call(bus, watcher.c_str(), path.c_str(), iface.c_str(), "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           watcher_calls, &Impl::on_registered, weak);
  }

  static void on_registered(GObject* source, GAsyncResult* res, gpointer p) {
    std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(p));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply) g_variant_unref(reply);
    // Checked before the item is touched: a cancelled call speaks of a watcher already forgotten,
    // and a newer registration may be under way.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the watcher went away meanwhile
    }
    auto self = weak->lock();
    if (!self) {
      if (error) g_error_free(error);
      return;
    }
    if (error) {
      log::warn(kLog, "托盘图标登记失败: {}", error->message);
      g_error_free(error);
      self->registered = false;
      self->report();
      return;
    }
    // Nothing is reported yet, because a watcher can accept the item without having a host;
    // on_host_flag reports once that is known.
    self->registered = true;
    self->read_host_flag();
  }

  // Reads whether the watcher has a host; the answer settles the registration's outcome.
  void read_host_flag() {
    auto* weak = new std::weak_ptr<Impl>(weak_from_this());
    const std::string watcher(kWatcherName), path(kWatcherPath), iface(kWatcherInterface);
    g_dbus_connection_call(bus, watcher.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface.c_str(), "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, watcher_calls,
                           &Impl::on_host_flag, weak);
  }

  static void on_host_flag(GObject* source, GAsyncResult* res, gpointer p) {
    std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(p));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    // Worked out before the error is freed, since the test reads it.
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    auto self = cancelled ? nullptr : weak->lock();
    if (!self) {
      if (reply) g_variant_unref(reply);
      return;
    }
    bool flag = true;  // unreadable: the registration stands for a host
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      // A value of another type leaves flag true, the same as a failed read.
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) flag = g_variant_get_boolean(inner);
      g_variant_unref(inner);
      g_variant_unref(reply);
    }
    self->host_registered = flag;
    self->report();
  }

  static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    // The subscription takes any sender, so signals from others than the current watcher are
    // dropped here. One that comes before registration is finished can be dropped too, since the
    // flag is read right after it.
    if (!sender || self->watcher_owner != sender || !self->registered) return;
    const std::string_view s(signal);
    if (s == "StatusNotifierHostRegistered") {
      self->host_registered = true;
      self->report();
    } else if (s == "StatusNotifierHostUnregistered") {
      self->read_host_flag();  // another host may remain
    }
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    // Clears what was known of an earlier watcher before the new owner is stored. service is kept,
    // so the item registers again under the same name.
    self->forget_watcher();
    self->watcher_owner = owner ? owner : "";
    self->try_register();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    self->forget_watcher();
    // GDBus also calls this at the start when no watcher is on the bus, so the handler hears false
    // then instead of nothing.
    self->report();
  }

  void forget_watcher() {
    g_cancellable_cancel(watcher_calls);
    g_object_unref(watcher_calls);
    // A cancelled object would fail each later call at once, so a fresh one replaces it. The old
    // one must not be null here, which start() ensures by creating it before it begins watching.
    watcher_calls = g_cancellable_new();
    watcher_owner.clear();
    registered = false;
    host_registered = true;
  }

  static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    // Once a name is settled it stays; a name acquired after the fallback in on_name_lost changes
    // nothing.
    if (!self->service.empty()) return;
    self->service = name;
    self->try_register();
  }

  static void on_name_lost(GDBusConnection* conn, const gchar* name, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    // GDBus calls this both when the name is refused and when it is lost later. The fallback is
    // for a refusal before any name was settled; a null connection means there is no bus to
    // register on.
    if (!self->service.empty() || !conn) return;
    // The watcher also takes the connection's own name; the item's object path is the default.
    log::warn(kLog, "cannot own the bus name {}; the tray item goes by the connection's name", name);
    const char* unique = g_dbus_connection_get_unique_name(conn);
    if (!unique) return;
    self->service = unique;
    self->try_register();
  }

  // Success means the item is exported and the requests are under way, not that an icon is
  // visible; handlers.host and host_present() tell that later. In StartError the first value is
  // true for a missing session bus and false for the other failures.
  Status<StartError> start() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      std::string text = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return make_err(StartError{true, text});
    }
    node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!node) {
      std::string text = error ? error->message : "bad interface description";
      if (error) g_error_free(error);
      return make_err(StartError{false, text});
    }
    static const GDBusInterfaceVTable vtable = {&Impl::method_call, &Impl::get_property, nullptr, {}};
    const std::string item_path(kItemPath);
    // Passes a plain this with no destroy function, so the object has to be unregistered before
    // the Impl goes away.
    object_id = g_dbus_connection_register_object(bus, item_path.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                                  &error);
    if (!object_id) {
      std::string text = error ? error->message : "cannot export the tray item";
      if (error) g_error_free(error);
      return make_err(StartError{false, text});
    }
    // The menu goes out on the same (the session) connection as the item.
    const std::string menu_path(kMenuPath);
    // The path must be the one property() gives for "Menu", since that is where the host looks for
    // the entries.
    server = dbusmenu_server_new(menu_path.c_str());
    dbusmenu_server_set_root(server, root);

    const std::string watcher(kWatcherName), iface(kWatcherInterface), path(kWatcherPath);
    // Subscribed before the watcher is watched for, so no host signal falls between its appearing
    // and the subscription.
    signal_id = g_dbus_connection_signal_subscribe(bus, nullptr, iface.c_str(), nullptr, path.c_str(), nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_watcher_signal, this, nullptr);
    watcher_calls = g_cancellable_new();
    // With process id 4321 the first item asks for "org.kde.StatusNotifierItem-4321-1" and the
    // next one for "-4321-2".
    requested_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_item_count);
    // The outcome arrives through the two callbacks once the loop runs; service stays empty until
    // then.
    own_id = g_bus_own_name_on_connection(bus, requested_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &Impl::on_name_acquired, &Impl::on_name_lost, this, nullptr);
    watch_id = g_bus_watch_name_on_connection(bus, watcher.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this, nullptr);
    return {};
  }
};

StatusItem::StatusItem(StatusItemOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  if (impl_->opts.icon) impl_->pixmap = argb32_network_order(*impl_->opts.icon);
  // Takes a reference to the calling thread's default context, or to the global one if the thread
  // has none of its own; the destructor releases it.
  impl_->context = g_main_context_ref_thread_default();
  impl_->owner = std::this_thread::get_id();
  // Called here rather than from an Impl constructor because weak_from_this() gives an empty
  // pointer until a shared_ptr owns the object.
  impl_->build_menu();
}

StatusItem::~StatusItem() = default;

void StatusItem::set_handlers(Handlers h) { impl_->handlers = std::move(h); }

Status<StatusItem::StartError> StatusItem::start() { return impl_->start(); }

// Empty until a name is settled, then the well-known or the unique name. The string has no lock,
// so read it on the item's thread.
std::string StatusItem::bus_name() const { return impl_->service; }

bool StatusItem::host_present() const { return impl_->present.load(); }

void StatusItem::set_marks(bool idle_ticked, bool full_ticked) {
  if (std::this_thread::get_id() == impl_->owner) {
    impl_->apply_marks(idle_ticked, full_ticked);
    return;
  }
  // A plain pointer is enough, since post() runs the job only while it holds the Impl. The menu
  // items are thus changed on the item's own thread.
  Impl* impl = impl_.get();
  impl_->post(0, [impl, idle_ticked, full_ticked] { impl->apply_marks(idle_ticked, full_ticked); });
}

void StatusItem::run_after(std::chrono::milliseconds delay, std::function<void()> f) {
  // A delay of zero still goes through the loop, so f does not run inside this call.
  impl_->post(static_cast<unsigned>(delay.count()), std::move(f));
}

}  // namespace orvanta::shell::tray
