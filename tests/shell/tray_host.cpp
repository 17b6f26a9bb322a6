#include "tray_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace orvanta::testing {

namespace {

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

std::string string_prop(GVariant* props, const char* key) {
  const gchar* s = nullptr;
  if (g_variant_lookup(props, key, "&s", &s)) return s;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PrivateBus::PrivateBus() {
  char path[] = "/tmp/orvanta-bus-XXXXXX.conf";
  int fd = mkstemps(path, 5);
  if (fd < 0) {
    error_ = std::string("mkstemps: ") + std::strerror(errno);
    return;
  }
  config_path_ = path;
  const std::size_t len = std::strlen(kBusConfig);
  if (write(fd, kBusConfig, len) != static_cast<ssize_t>(len)) error_ = "cannot write the bus configuration";
  close(fd);
  if (!error_.empty()) return;

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string config_arg = "--config-file=" + config_path_;
  const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    error_ = std::string("cannot start dbus-daemon: ") + std::strerror(rc);
    return;
  }
  pid_ = pid;
  // The daemon prints its address once it listens.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line.empty()) error_ = "dbus-daemon printed no address";
  else address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!config_path_.empty()) unlink(config_path_.c_str());
}

// ---------------------------------------------------------------------------------------------

bool iterate_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  if (pred()) return true;
  bool expired = false;
  GSource* guard = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      guard,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(guard, nullptr);
  bool done = false;
  while (!(done = pred()) && !expired) g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(guard);
  g_source_unref(guard);
  return done;
}

std::string Reply::print() const {
  if (!value) return "error: " + error;
  gchar* text = g_variant_print(value, TRUE);
  std::string s = text;
  g_free(text);
  return s;
}

// ---------------------------------------------------------------------------------------------

TrayHost::TrayHost(const std::string& address) {
  GError* error = nullptr;
  if (address.empty()) {
    // A connection of its own, not the process's shared one.
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (a) {
      conn_ = g_dbus_connection_new_for_address_sync(
          a, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(a);
    }
  } else {
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (error) {
    std::fprintf(stderr, "tray host: cannot join the bus: %s\n", error->message);
    g_error_free(error);
  }
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  if (conn_) {
    menu_signal_id_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, kMenuIface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
           gpointer self) {
          if (std::string_view(signal) != "ItemsPropertiesUpdated") return;
          // (a(ia{sv})a(ias)): the changed properties per entry, then the removed ones.
          GVariant* updated = g_variant_get_child_value(params, 0);
          for (gsize i = 0; i < g_variant_n_children(updated); ++i) {
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(updated, i, "(i@a{sv})", &id, &props);
            gint32 state = 0;
            if (g_variant_lookup(props, "toggle-state", "i", &state)) static_cast<TrayHost*>(self)->toggles_seen_[id] = state;
            g_variant_unref(props);
          }
          g_variant_unref(updated);
        },
        this, nullptr);
  }
}

TrayHost::~TrayHost() {
  stop_watcher();
  if (conn_) {
    if (menu_signal_id_) g_dbus_connection_signal_unsubscribe(conn_, menu_signal_id_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (node_) g_dbus_node_info_unref(node_);
}

bool TrayHost::start_watcher(bool host_registered) {
  if (!conn_) return false;
  host_registered_ = host_registered;
  static const GDBusInterfaceVTable vtable = {&TrayHost::on_method, &TrayHost::on_get, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(conn_, kWatcherPath, node_->interfaces[0], &vtable, this, nullptr,
                                                 nullptr);
  if (!object_id_) return false;
  owned_ = false;
  own_id_ = g_bus_own_name_on_connection(
      conn_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->owned_ = true; },
      nullptr, this, nullptr);
  return iterate_until([this] { return owned_; });
}

void TrayHost::stop_watcher() {
  if (own_id_) g_bus_unown_name(own_id_);
  own_id_ = 0;
  owned_ = false;
  if (object_id_ && conn_) g_dbus_connection_unregister_object(conn_, object_id_);
  object_id_ = 0;
  if (conn_) g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

void TrayHost::set_host(bool registered) {
  host_registered_ = registered;
  g_dbus_connection_emit_signal(conn_, nullptr, kWatcherPath, kWatcherIface,
                                registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                nullptr, nullptr);
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

void TrayHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
  auto* self = static_cast<TrayHost*>(p);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    Registration r{sender ? sender : "", service ? service : ""};
    self->registrations_.push_back(r);
    g_dbus_method_invocation_return_value(inv, nullptr);
    g_dbus_connection_emit_signal(self->conn_, nullptr, kWatcherPath, kWatcherIface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", r.service.c_str()), nullptr);
    if (self->on_registration) self->on_registration(r);
    return;
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* TrayHost::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer p) {
  auto* self = static_cast<TrayHost*>(p);
  const std::string_view n(name);
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_registered_);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& r : self->registrations_) g_variant_builder_add(&b, "s", r.service.c_str());
  return g_variant_builder_end(&b);
}

// ---------------------------------------------------------------------------------------------

Reply TrayHost::call(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& method, GVariant* params) {
  struct Pending {
    bool done = false;
    Reply reply;
  } pending;
  if (!conn_) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    pending.reply.error = "not connected";
    return std::move(pending.reply);
  }
  g_dbus_connection_call(
      conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* pd = static_cast<Pending*>(p);
        GError* error = nullptr;
        pd->reply.value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
        if (error) {
          pd->reply.error = error->message;
          g_error_free(error);
        }
        pd->done = true;
      },
      &pending);
  // The call has its own time-out; its callback always comes.
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  return std::move(pending.reply);
}

std::optional<int> TrayHost::toggle_seen(int id) const {
  auto it = toggles_seen_.find(id);
  if (it == toggles_seen_.end()) return std::nullopt;
  return it->second;
}

std::optional<TrayHost::Target> TrayHost::target(std::optional<std::size_t> index) const {
  if (registrations_.empty()) return std::nullopt;
  const std::size_t i = index.value_or(registrations_.size() - 1);
  if (i >= registrations_.size()) return std::nullopt;
  const Registration& r = registrations_[i];
  if (!r.service.empty() && r.service[0] == '/') return Target{r.sender, r.service};
  return Target{r.service, "/StatusNotifierItem"};
}

Reply TrayHost::call_item(const std::string& method, GVariant* params, std::optional<std::size_t> index) {
  auto t = target(index);
  if (!t) {
    Reply r;
    r.error = "no registered item";
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return r;
  }
  return call(t->dest, t->path, kItemIface, method, params);
}

Reply TrayHost::item_property(const std::string& name, std::optional<std::size_t> index) {
  auto t = target(index);
  if (!t) {
    Reply r;
    r.error = "no registered item";
    return r;
  }
  Reply outer = call(t->dest, t->path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", kItemIface, name.c_str()));
  if (!outer.ok()) return outer;
  Reply inner;
  g_variant_get(outer.value, "(v)", &inner.value);
  return inner;
}

std::optional<std::vector<MenuRow>> TrayHost::menu(std::optional<std::size_t> index) {
  auto t = target(index);
  Reply path = item_property("Menu", index);
  if (!t || !path.ok()) return std::nullopt;
  const gchar* menu_path = g_variant_get_string(path.value, nullptr);
  const gchar* none[] = {nullptr};
  Reply layout = call(t->dest, menu_path, kMenuIface, "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  if (!layout.ok()) return std::nullopt;
  // (u(ia{sv}av)): revision, then the root with its children as variants.
  GVariant* root = g_variant_get_child_value(layout.value, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuRow> rows;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuRow row;
    GVariant* props = g_variant_get_child_value(child, 1);
    g_variant_get_child(child, 0, "i", &row.id);
    row.type = string_prop(props, "type");
    row.label = string_prop(props, "label");
    row.toggle_type = string_prop(props, "toggle-type");
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) row.toggle_state = state;
    rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return rows;
}

Reply TrayHost::click(int id, std::optional<std::size_t> index) {
  auto t = target(index);
  Reply path = item_property("Menu", index);
  if (!t || !path.ok()) {
    Reply r;
    r.error = "no menu";
    return r;
  }
  const std::string menu_path = g_variant_get_string(path.value, nullptr);
  return call(t->dest, menu_path, kMenuIface, "Event",
              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

}  // namespace orvanta::testing
