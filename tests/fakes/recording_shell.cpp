#include "recording_shell.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace orvanta::testing {

RecordingShell::RecordingShell() = default;

void RecordingShell::emit(std::string_view event, const json::json& payload) {
  {
    std::lock_guard g(mu_);
    events_.push_back({std::string(event), payload, json::dump(payload)});
  }
  cv_.notify_all();
}

void RecordingShell::emit_ordered(std::string_view event, const json::ordered_json& payload) {
  std::string text = json::dump(payload);
  {
    std::lock_guard g(mu_);
    events_.push_back({std::string(event), json::json::parse(text), std::move(text)});
  }
  cv_.notify_all();
}

std::optional<bool> RecordingShell::window_visible() {
  std::lock_guard g(mu_);
  return visible_;
}
void RecordingShell::show_window() { set_visible(true); }
void RecordingShell::hide_window() { set_visible(false); }
void RecordingShell::focus_window() {}
void RecordingShell::request_exit(int code) {
  std::lock_guard g(mu_);
  exits_.push_back(code);
}
Status<std::string> RecordingShell::open_path(const std::filesystem::path& p) {
  std::lock_guard g(mu_);
  opened_.push_back(p.string());
  if (open_failure_) return err_text(*open_failure_);
  return {};
}
Status<std::string> RecordingShell::open_url(std::string_view url) {
  std::lock_guard g(mu_);
  opened_.emplace_back(url);
  return {};
}
Result<std::filesystem::path> RecordingShell::app_data_dir() {
  if (dirs_fail_) return err_text("no home directory");
  return data_dir();
}
Result<std::filesystem::path> RecordingShell::app_local_data_dir() {
  if (dirs_fail_) return err_text("no home directory");
  return local_data_dir();
}

std::vector<RecordedEvent> RecordingShell::events() const {
  std::lock_guard g(mu_);
  return events_;
}
std::vector<RecordedEvent> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard g(mu_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}
bool RecordingShell::wait_for_event(std::string_view name, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}
std::vector<int> RecordingShell::exit_requests() const {
  std::lock_guard g(mu_);
  return exits_;
}
std::vector<std::string> RecordingShell::opened() const {
  std::lock_guard g(mu_);
  return opened_;
}
void RecordingShell::set_visible(std::optional<bool> v) {
  std::lock_guard g(mu_);
  visible_ = v;
}

}  // namespace orvanta::testing
