#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu exported over
// com.canonical.dbusmenu. The desktop's tray (a StatusNotifierWatcher and its hosts) shows it:
// a left click reaches Activate, the menu opens on a right click.
//
// Everything here runs on the GLib main context of the thread that built the item; set_marks
// and run_after may be called from any thread and are carried there.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/tray_logic.hpp"
#include "util/result.hpp"

namespace orvanta::shell::tray {

inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuPath = "/MenuBar";
inline constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kWatcherPath = "/StatusNotifierWatcher";
inline constexpr std::string_view kWatcherInterface = "org.kde.StatusNotifierWatcher";

struct StatusItemOptions {
  std::string id;       // the Id property: the application identifier
  std::string title;    // the Title property
  std::string tooltip;  // the tool tip's title
  const IconPixels* icon = nullptr;  // RGBA; without it the item has no image
};

// The item converts the icon to the bus's ARGB32 form (each pixel A, R, G, B bytes).
std::string argb32_network_order(const IconPixels& rgba);

class StatusItem final : public TrayView {
 public:
  // What the item reports; every callback runs on the item's main context.
  struct Handlers {
    std::function<void(std::string_view id)> menu;  // a menu item was clicked
    std::function<void()> activate;                  // the icon's primary activation
    std::function<void(bool present)> host;          // whether a tray host shows the item, each time
                                                     // the item settles it (registration, watcher
                                                     // or host coming and going)
  };

  explicit StatusItem(StatusItemOptions options);
  ~StatusItem() override;
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  void set_handlers(Handlers h);

  struct StartError {
    bool no_bus = false;  // there is no session bus to publish on
    std::string text;
  };
  // Publishes the item and its menu on the session bus and registers it with the watcher
  // whenever one is on the bus. Errors: no session bus, or the objects cannot be exported.
  Status<StartError> start();

  // The item's bus name (empty before start).
  std::string bus_name() const;
  // True while a watcher holds the item's registration and a host shows it.
  bool host_present() const;

  // TrayView
  void set_marks(bool idle_ticked, bool full_ticked) override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> f) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::shell::tray
