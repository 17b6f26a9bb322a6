#pragma once
// The desktop's side of the tray, for tests: a private session bus, and a StatusNotifierWatcher
// that also acts as the host showing the items (it reads their properties and menus and clicks
// them over D-Bus). Everything runs on the default GLib main context of the calling thread;
// waits iterate that context until the awaited thing happens, bounded by a generous limit.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

// A dbus-daemon of its own (no service activation), ended with the object.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  int pid_ = -1;
  std::string config_path_;
  std::string address_;
  std::string error_;
};

// Iterates the default main context until pred() holds or the limit passes; gives pred().
bool iterate_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

// One row of an item's menu as the host reads it over com.canonical.dbusmenu.
struct MenuRow {
  int id = 0;
  std::string type;         // "separator", or empty for a plain entry
  std::string label;
  std::string toggle_type;  // "checkmark" or empty
  int toggle_state = -1;    // -1 when the entry has none
  bool operator==(const MenuRow&) const = default;
};

// A D-Bus answer: the reply or the error's text.
struct Reply {
  GVariant* value = nullptr;  // owned
  std::string error;
  Reply() = default;
  Reply(Reply&& o) noexcept : value(o.value), error(std::move(o.error)) { o.value = nullptr; }
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
  bool ok() const { return value != nullptr; }
  std::string print() const;  // the value as GVariant text with its types, or the error
};

class TrayHost {
 public:
  struct Registration {
    std::string sender;
    std::string service;
  };

  // address: the bus to join; empty for the session bus of the environment.
  explicit TrayHost(const std::string& address = {});
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  bool connected() const { return conn_ != nullptr; }

  // Takes the watcher's name with the host flag given; true once the name is ours.
  bool start_watcher(bool host_registered = true);
  // Releases the name and the object: the items see the watcher vanish.
  void stop_watcher();
  // A host comes or goes (the property and its signal).
  void set_host(bool registered);

  const std::vector<Registration>& registrations() const { return registrations_; }
  // Called for every registration as it arrives.
  std::function<void(const Registration&)> on_registration;

  // Calls on the item of the registration (the last one when index is absent).
  Reply call_item(const std::string& method, GVariant* params, std::optional<std::size_t> index = {});
  Reply item_property(const std::string& name, std::optional<std::size_t> index = {});
  // The menu's entries below its root, in order.
  std::optional<std::vector<MenuRow>> menu(std::optional<std::size_t> index = {});
  // Sends the "clicked" event to a menu entry.
  Reply click(int id, std::optional<std::size_t> index = {});
  // The last check state a menu's ItemsPropertiesUpdated signal announced for the entry.
  std::optional<int> toggle_seen(int id) const;

  // A method call, answered while the main context keeps running.
  Reply call(const std::string& dest, const std::string& path, const std::string& iface, const std::string& method,
             GVariant* params);

 private:
  struct Target {
    std::string dest, path;
  };
  std::optional<Target> target(std::optional<std::size_t> index) const;

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer self);

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint menu_signal_id_ = 0;
  bool owned_ = false;
  bool host_registered_ = true;
  std::map<int, int> toggles_seen_;
  std::vector<Registration> registrations_;
};

}  // namespace orvanta::testing
