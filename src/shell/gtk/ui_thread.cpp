#include "shell/gtk/ui_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace orvanta::shell {

namespace {

struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

Queue& queue() {
  static Queue* q = new Queue();  // never destroyed: runtime threads may post during exit
  return *q;
}

std::thread::id g_ui_thread;

// Posted work runs at the priority at which the web view hands over the page's messages (its
// run loop's dispatch, G_PRIORITY_HIGH_IDLE), not above it, and each turn runs only what was
// queued when it started: answers of a burst of calls, posted meanwhile, wait one turn, so the
// page's next message is never held behind a stream of them.
constexpr int kPriority = G_PRIORITY_HIGH_IDLE;

gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard g(q.mu);
    batch.swap(q.items);
  }
  for (auto& f : batch) f();
  std::lock_guard g(q.mu);
  if (!q.items.empty()) return G_SOURCE_CONTINUE;
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void set_ui_thread() { g_ui_thread = std::this_thread::get_id(); }

bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

void ui_post(std::function<void()> f) {
  Queue& q = queue();
  bool schedule = false;
  {
    std::lock_guard g(q.mu);
    q.items.push_back(std::move(f));
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (schedule) g_main_context_invoke_full(nullptr, kPriority, drain, nullptr, nullptr);
}

void ui_post_after(unsigned delay_ms, std::function<void()> f) {
  auto* held = new std::function<void()>(std::move(f));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace orvanta::shell
