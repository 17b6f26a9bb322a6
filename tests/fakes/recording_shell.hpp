#pragma once
// A Shell for tests: records events, window state and exit requests; resolves the application
// directories under a temporary folder that lives as long as the shell.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "fakes/temp_dir.hpp"
#include "util/runtime.hpp"

namespace orvanta::testing {

struct RecordedEvent {
  std::string name;
  json::json payload;
  std::string text;  // the payload as the page would get it
};

class RecordingShell : public core::Shell {
 public:
  RecordingShell();
  ~RecordingShell() override = default;

  void emit(std::string_view event, const json::json& payload) override;
  void emit_ordered(std::string_view event, const json::ordered_json& payload) override;
  std::optional<bool> window_visible() override;
  void show_window() override;
  void hide_window() override;
  void focus_window() override;
  void request_exit(int code) override;
  Status<std::string> open_path(const std::filesystem::path& p) override;
  Status<std::string> open_url(std::string_view url) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> app_local_data_dir() override;

  // Recorded.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  // Waits (bounded by `timeout`) until `count` events of that name were emitted.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<int> exit_requests() const;
  std::vector<std::string> opened() const;

  // Settings.
  void set_visible(std::optional<bool> v);
  void set_dirs_unresolvable(bool v) { dirs_fail_ = v; }
  // open_path records the path and then fails with this text (nullopt: succeeds).
  void set_open_failure(std::optional<std::string> text) {
    std::lock_guard g(mu_);
    open_failure_ = std::move(text);
  }
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  std::filesystem::path local_data_dir() const { return tmp_.path() / "local"; }

 private:
  TempDir tmp_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<int> exits_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_failure_;
  std::optional<bool> visible_ = true;
  std::atomic<bool> dirs_fail_{false};
};

// A recording shell, one AppState and a runtime, wired into an AppHandle. The runtime is
// declared last so it is stopped (its threads joined, its pending work dropped) before the
// state and the shell that this work may still reach go away.
struct AppFixture {
  RecordingShell shell;
  core::AppState state;
  util::Runtime runtime{2, 2};
  core::AppHandle handle() { return core::AppHandle{&shell, &state, &runtime}; }

  ~AppFixture() {
    // Task handles and engine instances in the state hold strands of the runtime's loop: they
    // go while the loop still exists (its threads already joined), not after it.
    runtime.shutdown();
    state.heartbeat_task.set(std::nullopt);
    state.recovery_task.set(std::nullopt);
    state.external_load_task.set(std::nullopt);
    state.link_task.set(std::nullopt);
    state.engines.set({});
  }
};

}  // namespace orvanta::testing
