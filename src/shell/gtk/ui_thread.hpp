#pragma once
// Work for the GTK thread: posted from any thread, run in the order posted.
#include <functional>

namespace orvanta::shell {

// Runs f on the GTK main loop (immediately when already on it and nothing is queued before).
// Safe from any thread; FIFO across all posters.
void ui_post(std::function<void()> f);
// Runs f on the GTK main loop after the delay; never blocks the loop.
void ui_post_after(unsigned delay_ms, std::function<void()> f);
// True on the thread that runs the GTK main loop.
bool on_ui_thread();
// Marks the calling thread as the GTK thread (called once by main before the loop).
void set_ui_thread();

}  // namespace orvanta::shell
