#include "shell/gtk/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "core/state.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/tray_logic.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace orvanta::shell::tray {

namespace {

constexpr std::string_view kModule = "tray";
constexpr const char* kIconName = "orvanta-tray";

// The indicator library's entry points (its GObject type stays opaque here).
struct Indicator {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void*, int status);
  using SetMenu = void (*)(void*, GtkMenu*);
  using SetThemePath = void (*)(void*, const char*);
  using SetIconFull = void (*)(void*, const char*, const char*);
  using SetTitle = void (*)(void*, const char*);
  using SetSecondary = void (*)(void*, GtkWidget*);

  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetThemePath set_theme_path = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTitle set_title = nullptr;
  SetSecondary set_secondary = nullptr;

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;

  // Loads the first library that has every entry point.
  static std::optional<Indicator> load(std::string& which) {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!lib) continue;
      Indicator i;
      i.make = reinterpret_cast<New>(dlsym(lib, "app_indicator_new"));
      i.set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
      i.set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
      i.set_theme_path = reinterpret_cast<SetThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
      i.set_icon_full = reinterpret_cast<SetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
      i.set_title = reinterpret_cast<SetTitle>(dlsym(lib, "app_indicator_set_title"));
      i.set_secondary = reinterpret_cast<SetSecondary>(dlsym(lib, "app_indicator_set_secondary_activate_target"));
      if (i.make && i.set_status && i.set_menu && i.set_theme_path && i.set_icon_full) {
        which = name;
        return i;  // the library stays loaded for the life of the process
      }
      dlclose(lib);
    }
    return std::nullopt;
  }
};

// The menu widgets and the controller; lives for the life of the process.
class GtkTray final : public TrayView {
 public:
  GtkTray(core::AppHandle app) : controller_(app, *this) {}

  void set_marks(bool idle_ticked, bool full_ticked) override {
    auto apply = [this, idle_ticked, full_ticked] {
      updating_ = true;  // setting a mark emits "activate"; those are not clicks
      if (idle_) gtk_check_menu_item_set_active(idle_, idle_ticked);
      if (full_) gtk_check_menu_item_set_active(full_, full_ticked);
      updating_ = false;
    };
    if (on_ui_thread()) apply();
    else ui_post(apply);
  }
  void run_after(std::chrono::milliseconds delay, std::function<void()> f) override {
    ui_post_after(static_cast<unsigned>(delay.count()), std::move(f));
  }

  GtkMenu* build_menu() {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuEntry& e : kMenu) {
      GtkWidget* item = nullptr;
      if (e.id.empty()) {
        item = gtk_separator_menu_item_new();
      } else {
        const std::string label(e.label);
        item = e.check ? gtk_check_menu_item_new_with_label(label.c_str()) : gtk_menu_item_new_with_label(label.c_str());
        g_object_set_data_full(G_OBJECT(item), "orvanta-id", g_strdup(std::string(e.id).c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&GtkTray::on_activate), this);
        if (e.id == "mode_idle") idle_ = GTK_CHECK_MENU_ITEM(item);
        if (e.id == "mode_full") full_ = GTK_CHECK_MENU_ITEM(item);
        if (e.id == "show") show_ = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
    }
    return GTK_MENU(menu);
  }

  TrayController& controller() { return controller_; }
  GtkWidget* show_item() const { return show_; }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    if (t->updating_) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvanta-id"));
    if (id) t->controller_.on_menu(id);
  }

  TrayController controller_;
  GtkCheckMenuItem* idle_ = nullptr;
  GtkCheckMenuItem* full_ = nullptr;
  GtkWidget* show_ = nullptr;
  bool updating_ = false;
};

// Writes the product mark as a PNG for the indicator, which takes icons by name and folder.
std::optional<std::string> write_icon(const AppContext& ctx) {
  const char* runtime = g_get_user_runtime_dir();
  if (!runtime || !*runtime) return std::nullopt;
  const std::filesystem::path dir = std::filesystem::path(runtime) / ctx.identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(ctx.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return std::nullopt;
  auto written = util::atomic_write(dir / (std::string(kIconName) + ".png"), std::string_view(buffer, size), 0644);
  g_free(buffer);
  if (!written.ok()) return std::nullopt;
  return dir.string();
}

}  // namespace

Status<std::string> setup(core::AppHandle app, GtkShell& shell) {
  auto* tray = new GtkTray(app);  // owned by the desktop for the life of the process
  GtkMenu* menu = tray->build_menu();
  tray->controller().apply_initial_marks();
  shell.add_listener("concurrency-mode-changed",
                     [tray](const json::json& payload) { tray->controller().on_mode_event(json::dump(payload)); });

  std::string which;
  auto indicator = Indicator::load(which);
  if (!indicator) {
    log::warn(kModule, "{}", "托盘不可用: 未找到 libayatana-appindicator3 或 libappindicator3，客户端在无托盘模式下运行");
    g_object_ref_sink(menu);
    return {};
  }
  auto icon_dir = write_icon(shell.context());
  void* icon = indicator->make(shell.context().identifier.c_str(), icon_dir ? kIconName : "",
                               Indicator::kCategoryApplicationStatus);
  if (!icon) return err_text("cannot create the tray icon");
  if (icon_dir) {
    indicator->set_theme_path(icon, icon_dir->c_str());
    indicator->set_icon_full(icon, kIconName, std::string(kTooltip).c_str());
  }
  if (indicator->set_title) indicator->set_title(icon, std::string(kTooltip).c_str());
  indicator->set_menu(icon, menu);
  // Indicators hand the primary click to the menu; the secondary activation (middle click)
  // shows the window as the icon's own click does elsewhere.
  if (indicator->set_secondary) indicator->set_secondary(icon, tray->show_item());
  indicator->set_status(icon, Indicator::kStatusActive);
  return {};
}

}  // namespace orvanta::shell::tray
