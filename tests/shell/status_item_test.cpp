// The tray item on a private session bus, seen from a watcher and host of the test's own.
#include "shell/status_item.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <thread>

#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "shell/context.hpp"
#include "tray_host.hpp"

namespace orvanta::shell::tray {
namespace {

using orvanta::testing::iterate_until;
using orvanta::testing::MenuRow;
using orvanta::testing::PrivateBus;
using orvanta::testing::TrayHost;

// One bus per test process, in place before anything asks for the session bus; the daemon
// ends with the process.
const PrivateBus& test_bus() {
  static PrivateBus bus;
  static const bool exported = bus.ok() && setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
  (void)exported;
  return bus;
}

const IconPixels& test_icon() {
  static const IconPixels icon = product_icon();
  return icon;
}

struct StatusItemTest : ::testing::Test {
  orvanta::testing::AppFixture fx;
  std::vector<core::ConcurrencyMode> switches;
  std::vector<bool> reports;  // every settled answer of whether a host shows the item
  std::unique_ptr<StatusItem> item;
  std::unique_ptr<TrayController> controller;
  std::unique_ptr<TrayHost> host;

  void SetUp() override {
    const PrivateBus& bus = test_bus();
    ASSERT_TRUE(bus.ok()) << bus.error();
    item = std::make_unique<StatusItem>(
        StatusItemOptions{"com.orvanta.supply-client", "Orvanta", std::string(kTooltip), &test_icon()});
    controller = std::make_unique<TrayController>(fx.handle(), *item, [this](core::ConcurrencyMode mode) { switches.push_back(mode); });
    item->set_handlers({
        .menu = [this](std::string_view id) { controller->on_menu(id); },
        .activate = [this] { controller->on_icon_activate(); },
        .host =
            [this](bool present) {
              reports.push_back(present);
              controller->set_host_present(present);
            },
    });
    controller->apply_initial_marks();
    host = std::make_unique<TrayHost>(bus.address());
    ASSERT_TRUE(host->connected());
  }

  void TearDown() override {
    item.reset();
    controller.reset();
    host.reset();
  }

  void start_item() {
    auto st = item->start();
    ASSERT_TRUE(st.ok()) << st.error().text;
  }

  // Waits for the item's next settled answer and gives it.
  std::optional<bool> next_report(std::size_t before) {
    if (!iterate_until([&] { return reports.size() > before; })) return std::nullopt;
    return reports.back();
  }

  int id_of(const std::vector<MenuRow>& rows, std::string_view label) {
    for (const MenuRow& r : rows) {
      if (r.label == label) return r.id;
    }
    return -1;
  }
};

TEST_F(StatusItemTest, RegistersWithTheWatcherAndPublishesItsProperties) {
  ASSERT_TRUE(host->start_watcher());
  start_item();
  ASSERT_TRUE(iterate_until([&] { return !host->registrations().empty(); }));
  ASSERT_EQ(next_report(0), std::optional<bool>(true));
  EXPECT_TRUE(controller->host_present());

  const auto& reg = host->registrations().front();
  EXPECT_EQ(reg.service, item->bus_name());
  EXPECT_TRUE(reg.service.starts_with("org.kde.StatusNotifierItem-")) << reg.service;

  struct Case {
    const char* property;
    const char* printed;
  };
  const Case cases[] = {
      {"Category", "'ApplicationStatus'"},
      {"Id", "'com.orvanta.supply-client'"},
      {"Title", "'Orvanta'"},
      {"Status", "'Active'"},
      {"ItemIsMenu", "false"},
      {"Menu", "objectpath '/MenuBar'"},
      {"ToolTip", "('', @a(iiay) [], 'Orvanta orvanta', '')"},
      {"IconName", "''"},
  };
  for (const Case& c : cases) {
    auto r = host->item_property(c.property);
    EXPECT_EQ(r.print(), c.printed) << c.property;
  }

  // The icon: one 32 x 32 image, ARGB in network byte order.
  auto pixmaps = host->item_property("IconPixmap");
  ASSERT_TRUE(pixmaps.ok()) << pixmaps.error;
  ASSERT_EQ(g_variant_n_children(pixmaps.value), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.value, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, kIconSize);
  EXPECT_EQ(h, kIconSize);
  ASSERT_EQ(n, test_icon().size());
  const std::size_t mid = (kIconSize * kIconSize / 2 + kIconSize / 2) * 4;  // a pixel of the mark
  for (std::size_t at : {std::size_t{0}, mid}) {
    const std::uint8_t* rgba = &test_icon()[at];
    EXPECT_EQ((std::vector<int>{data[at], data[at + 1], data[at + 2], data[at + 3]}),
              (std::vector<int>{rgba[3], rgba[0], rgba[1], rgba[2]}))
        << "pixel at byte " << at;
  }
  g_variant_unref(bytes);
}

TEST_F(StatusItemTest, ClosingQuitsWithoutAHostAndHidesWithOne) {
  enum class Step { ItemStarts, WatcherUp, WatcherDown, WatcherUpWithoutHost, HostUp, HostDown };
  struct Case {
    Step step;
    bool host_present;
    std::size_t registrations;  // registrations the watcher has seen after the step
  };
  const Case cases[] = {
      {Step::ItemStarts, false, 0},            // no watcher on the bus
      {Step::WatcherUp, true, 1},              // the item registers when the watcher appears
      {Step::WatcherDown, false, 1},           // the watcher goes away
      {Step::WatcherUp, true, 2},              // and comes back: the item registers again
      {Step::WatcherDown, false, 2},           //
      {Step::WatcherUpWithoutHost, false, 3},  // a watcher without any host shows nothing
      {Step::HostUp, true, 3},
      {Step::HostDown, false, 3},
  };
  std::size_t quits = 0;
  for (const Case& c : cases) {
    const std::size_t before = reports.size();
    switch (c.step) {
      case Step::ItemStarts: start_item(); break;
      case Step::WatcherUp: ASSERT_TRUE(host->start_watcher(true)); break;
      case Step::WatcherDown: host->stop_watcher(); break;
      case Step::WatcherUpWithoutHost: ASSERT_TRUE(host->start_watcher(false)); break;
      case Step::HostUp: host->set_host(true); break;
      case Step::HostDown: host->set_host(false); break;
    }
    const int step = static_cast<int>(&c - cases);
    ASSERT_EQ(next_report(before), std::optional<bool>(c.host_present)) << "step " << step;
    EXPECT_EQ(host->registrations().size(), c.registrations) << "step " << step;

    // A close request: the window hides either way; without a host the client also quits.
    fx.shell.set_visible(true);
    controller->on_close_request();
    EXPECT_EQ(fx.shell.window_visible(), std::optional<bool>(false)) << "step " << step;
    if (!c.host_present) {
      ++quits;
      ASSERT_TRUE(iterate_until([&] { return fx.shell.exit_requests().size() == quits; })) << "step " << step;
      EXPECT_EQ(fx.shell.exit_requests().back(), 0);
    }
    EXPECT_EQ(fx.shell.events_named("app-quit").size(), quits) << "step " << step;
  }
  EXPECT_EQ(fx.shell.exit_requests().size(), quits);
}

TEST_F(StatusItemTest, LeftClickShowsTheWindowAndNothingElseDoes) {
  ASSERT_TRUE(host->start_watcher());
  start_item();
  ASSERT_TRUE(iterate_until([&] { return !host->registrations().empty(); }));
  struct Case {
    const char* method;
    GVariant* (*params)();
    bool shows;
  };
  const Case cases[] = {
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 10); }, false},
      {"ContextMenu", [] { return g_variant_new("(ii)", 10, 10); }, false},
      {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, false},
      {"Activate", [] { return g_variant_new("(ii)", 10, 10); }, true},
  };
  for (const Case& c : cases) {
    fx.shell.set_visible(false);
    auto r = host->call_item(c.method, c.params());
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error;
    EXPECT_EQ(fx.shell.window_visible(), std::optional<bool>(c.shows)) << c.method;
  }
  EXPECT_TRUE(fx.shell.events().empty());
  EXPECT_TRUE(switches.empty());
}

TEST_F(StatusItemTest, MenuOverDbusmenuAndItsClicks) {
  ASSERT_TRUE(host->start_watcher());
  start_item();
  ASSERT_TRUE(iterate_until([&] { return !host->registrations().empty(); }));

  // The menu's object may be exported a moment after the item registers: wait for it too.
  std::optional<std::vector<MenuRow>> rows;
  ASSERT_TRUE(iterate_until([&] {
    rows = host->menu();
    return rows.has_value() && !rows->empty();
  }));
  std::vector<MenuRow> shown = *rows;
  for (MenuRow& r : shown) r.id = 0;
  const std::vector<MenuRow> expected = {
      {0, "", "打开Orvanta", "", -1},      {0, "separator", "", "", -1}, {0, "", "无感挂机（默认）", "checkmark", 1},
      {0, "", "全力挂机", "checkmark", 0}, {0, "separator", "", "", -1}, {0, "", "退出Orvanta", "", -1},
  };
  EXPECT_EQ(shown, expected);
  const int show = id_of(*rows, "打开Orvanta"), idle = id_of(*rows, "无感挂机（默认）"),
            full = id_of(*rows, "全力挂机"), quit = id_of(*rows, "退出Orvanta");

  // A mode change announced on another thread moves the marks the host sees.
  std::thread([&] { controller->on_mode_event(R"({"mode":"full"})"); }).join();
  ASSERT_TRUE(iterate_until([&] { return host->toggle_seen(full) == 1 && host->toggle_seen(idle) == 0; }));

  // Clicks, each with what it does.
  ASSERT_TRUE(host->click(idle).ok());
  ASSERT_TRUE(iterate_until([&] { return switches.size() == 1; }));
  EXPECT_EQ(switches.back(), core::ConcurrencyMode::Idle);
  ASSERT_TRUE(iterate_until([&] { return host->toggle_seen(full) == 0 && host->toggle_seen(idle) == 1; }));

  ASSERT_TRUE(host->click(full).ok());
  ASSERT_TRUE(iterate_until([&] { return switches.size() == 2; }));
  EXPECT_EQ(switches.back(), core::ConcurrencyMode::Full);
  ASSERT_TRUE(iterate_until([&] { return host->toggle_seen(full) == 1 && host->toggle_seen(idle) == 0; }));
  rows = host->menu();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[2].toggle_state, 0);
  EXPECT_EQ((*rows)[3].toggle_state, 1);

  fx.shell.set_visible(false);
  ASSERT_TRUE(host->click(show).ok());
  ASSERT_TRUE(iterate_until([&] { return fx.shell.window_visible() == std::optional<bool>(true); }));

  ASSERT_TRUE(host->click(quit).ok());
  ASSERT_TRUE(iterate_until([&] { return fx.shell.exit_requests().size() == 1; }));
  EXPECT_EQ(fx.shell.events_named("app-quit").size(), 1u);
  EXPECT_EQ(fx.shell.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(switches.size(), 2u);
}

}  // namespace
}  // namespace orvanta::shell::tray
