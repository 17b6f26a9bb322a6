#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "shell/tray_logic.hpp"

namespace orvanta::shell::tray {
namespace {

// The widgets' side, recorded; delayed work is kept until the test runs it.
class FakeView : public TrayView {
 public:
  void set_marks(bool idle, bool full) override { marks.emplace_back(idle, full); }
  void run_after(std::chrono::milliseconds d, std::function<void()> f) override {
    delays.push_back(d);
    pending.push_back(std::move(f));
  }
  void run_pending() {
    auto p = std::move(pending);
    pending.clear();
    for (auto& f : p) f();
  }
  std::vector<std::pair<bool, bool>> marks;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> pending;
};

struct TrayTest : ::testing::Test {
  orvanta::testing::AppFixture fx;
  FakeView view;
  std::vector<core::ConcurrencyMode> switches;
  TrayController make() {
    return TrayController(fx.handle(), view, [this](core::ConcurrencyMode mode) { switches.push_back(mode); });
  }
};

TEST_F(TrayTest, MenuIsInOrderWithItsTexts) {
  std::vector<std::string_view> ids, labels;
  for (const MenuEntry& e : kMenu) {
    ids.push_back(e.id);
    labels.push_back(e.label);
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"show", "", "mode_idle", "mode_full", "", "quit"}));
  EXPECT_EQ(labels, (std::vector<std::string_view>{"打开Orvanta", "", "无感挂机（默认）", "全力挂机", "", "退出Orvanta"}));
  EXPECT_TRUE(kMenu[2].check);
  EXPECT_TRUE(kMenu[3].check);
  EXPECT_EQ(kTooltip, "Orvanta orvanta");
}

TEST_F(TrayTest, InitialMarksFollowTheConfiguredMode) {
  auto c = make();
  c.apply_initial_marks();
  fx.state.concurrency_mode.set(core::ConcurrencyMode::Full);
  c.apply_initial_marks();
  EXPECT_EQ(view.marks, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
}

TEST_F(TrayTest, MenuItems) {
  auto c = make();
  fx.shell.set_visible(false);
  c.on_menu("show");
  EXPECT_EQ(fx.shell.window_visible(), std::optional<bool>(true));

  // A mode item sets the marks at once and starts a switch, also for the mode already active.
  c.on_menu("mode_full");
  c.on_menu("mode_idle");
  c.on_menu("mode_idle");
  EXPECT_EQ(view.marks, (std::vector<std::pair<bool, bool>>{{false, true}, {true, false}, {true, false}}));
  EXPECT_EQ(switches, (std::vector<core::ConcurrencyMode>{core::ConcurrencyMode::Full, core::ConcurrencyMode::Idle,
                                                     core::ConcurrencyMode::Idle}));

  c.on_menu("unknown");
  c.on_menu("");
  EXPECT_EQ(switches.size(), 3u);
  EXPECT_TRUE(fx.shell.events().empty());
  EXPECT_TRUE(fx.shell.exit_requests().empty());
}

TEST_F(TrayTest, QuitAnnouncesThenRequestsExitAfterTheDelay) {
  auto c = make();
  c.on_menu("quit");
  auto quit = fx.shell.events_named("app-quit");
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_TRUE(quit[0].payload.is_null());
  // Nothing is requested before the delay has passed, and the delay does not block.
  EXPECT_TRUE(fx.shell.exit_requests().empty());
  EXPECT_EQ(view.delays, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(300)}));
  view.run_pending();
  EXPECT_EQ(fx.shell.exit_requests(), (std::vector<int>{0}));
}

TEST_F(TrayTest, CloseRequestHidesAndQuitsOnlyWithoutATrayHost) {
  struct Case {
    std::optional<bool> host_present;  // nullopt: nothing has been heard of a host yet
    bool quits;
  };
  const Case cases[] = {{true, false}, {false, true}, {std::nullopt, true}};
  for (const Case& k : cases) {
    const auto at = &k - cases;
    orvanta::testing::AppFixture f;
    FakeView v;
    TrayController c(f.handle(), v, [](core::ConcurrencyMode) {});
    if (k.host_present) c.set_host_present(*k.host_present);
    f.shell.set_visible(true);
    c.on_close_request();
    // Hidden before the exit request, which therefore proceeds once it comes.
    EXPECT_EQ(f.shell.window_visible(), std::optional<bool>(false)) << "case " << at;
    EXPECT_EQ(f.shell.events_named("app-quit").size(), k.quits ? 1u : 0u) << "case " << at;
    EXPECT_TRUE(f.shell.exit_requests().empty());
    v.run_pending();
    EXPECT_EQ(f.shell.exit_requests(), k.quits ? std::vector<int>{0} : std::vector<int>{}) << "case " << at;
    EXPECT_EQ(v.delays, k.quits ? std::vector<std::chrono::milliseconds>{kQuitDelay}
                                : std::vector<std::chrono::milliseconds>{});
  }
}

TEST_F(TrayTest, ModeEventsMoveTheMarks) {
  auto c = make();
  struct Case {
    const char* payload;
    std::optional<std::pair<bool, bool>> marks;
  };
  const Case cases[] = {
      {R"({"mode":"full"})", std::pair{false, true}},
      {R"({"mode":"idle"})", std::pair{true, false}},
      {R"({"mode":"FULL"})", std::nullopt},
      {R"({"mode":"turbo"})", std::nullopt},
      {R"({"mode":1})", std::nullopt},
      {R"({"mode":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("full")", std::nullopt},
      {R"(not json)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& k : cases) {
    view.marks.clear();
    c.on_mode_event(k.payload);
    if (k.marks) {
      EXPECT_EQ(view.marks, (std::vector<std::pair<bool, bool>>{*k.marks})) << k.payload;
    } else {
      EXPECT_TRUE(view.marks.empty()) << k.payload;
    }
  }
}

}  // namespace
}  // namespace orvanta::shell::tray
