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

gboolean drain(gpointer) {
  Queue& q = queue();
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard g(q.mu);
      if (q.items.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      f = std::move(q.items.front());
      q.items.pop_front();
    }
    f();
  }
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
  if (schedule) g_main_context_invoke(nullptr, drain, nullptr);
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
