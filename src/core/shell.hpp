#pragma once
// What the core needs of the desktop: the application handle. The GTK shell implements Shell;
// tests use a recording fake (tests/fakes/recording_shell.hpp).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::util {
class Runtime;
}

namespace orvanta::core {

struct AppState;

inline constexpr std::string_view APP_IDENTIFIER = "com.orvanta.supply-client";

class Shell {
 public:
  virtual ~Shell() = default;
  // Emits an event to the page; safe from any thread; a failure is ignored by every caller.
  virtual void emit(std::string_view event, const json::json& payload) = 0;
  // The same for a record whose keys reach the page in the record's own order (the plain
  // JSON value of emit sorts them). By default the keys are sorted like emit's.
  virtual void emit_ordered(std::string_view event, const json::ordered_json& payload);
  // Window "main".
  virtual bool window_exists() { return true; }
  virtual std::optional<bool> window_visible() = 0;  // nullopt: cannot be read
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void focus_window() = 0;
  // Asks the application to exit with the code (passes through the exit-requested handling).
  virtual void request_exit(int code) = 0;
  // Opens a folder or a URL with the desktop's programs.
  virtual Status<std::string> open_path(const std::filesystem::path& p) = 0;
  virtual Status<std::string> open_url(std::string_view url) = 0;
  // Directories for the application identifier; an error text when they cannot be resolved.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> app_local_data_dir() = 0;
};

// Directory resolution as the desktop does it: $XDG_DATA_HOME (or $HOME/.local/share) joined
// with the application identifier, for both the data and the local data directory.
Result<std::filesystem::path> default_app_data_dir();

// The application handle: copied freely; every subsystem reaches the shell, the shared state
// and the runtime through it.
struct AppHandle {
  Shell* shell = nullptr;
  AppState* state = nullptr;
  util::Runtime* runtime = nullptr;

  void emit(std::string_view event, const json::json& payload) const {
    if (shell) shell->emit(event, payload);
  }
  void emit_ordered(std::string_view event, const json::ordered_json& payload) const {
    if (shell) shell->emit_ordered(event, payload);
  }
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_local_data_dir() const;
};

}  // namespace orvanta::core
