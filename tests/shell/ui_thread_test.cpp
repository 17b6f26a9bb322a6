// Work posted for the GTK thread, with this test's thread running the main loop in its place.
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>

#include "shell/gtk/ui_thread.hpp"

namespace orvanta::shell {
namespace {

// A stream of posted work (the answers of a burst of calls, each bringing on the next) leaves
// the loop its turns: a source at the priority at which the web view hands over the page's
// messages runs while the stream is still going, not after its end.
TEST(UiThread, AStreamOfPostedWorkLeavesThePageItsTurn) {
  set_ui_thread();
  ASSERT_TRUE(g_main_context_acquire(nullptr));  // this thread runs the loop, as GTK's does
  constexpr int kStream = 100000;
  struct Run {
    int posted = 0;
    int seen_by_page = -1;
  } run;
  std::function<void()> next = [&] {
    if (run.posted == 0) {
      // The page's message arrives once the stream has begun.
      g_idle_add_full(
          G_PRIORITY_HIGH_IDLE,
          [](gpointer p) -> gboolean {
            auto* r = static_cast<Run*>(p);
            r->seen_by_page = r->posted;
            return G_SOURCE_REMOVE;
          },
          &run, nullptr);
    }
    if (++run.posted < kStream) ui_post(next);
  };
  std::thread([&] { ui_post(next); }).join();  // posted from another thread, as a runtime thread does
  while (run.posted < kStream || run.seen_by_page < 0) g_main_context_iteration(nullptr, TRUE);
  g_main_context_release(nullptr);
  EXPECT_LT(run.seen_by_page, kStream / 2);
}

}  // namespace
}  // namespace orvanta::shell
