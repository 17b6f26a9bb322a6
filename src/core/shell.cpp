/*
 * Resolves the application's data directory from the environment and gives AppHandle its fallback:
 * a handle without a shell gets the environment's answer, one with a shell gets whatever the shell
 * reports.
 */
#include "core/shell.hpp"

#include <cstdlib>

#include "core/state.hpp"
#include "util/json_grammar.hpp"

namespace orvanta::core {

Result<std::filesystem::path> default_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // A relative or empty XDG_DATA_HOME counts as unset, as the XDG rules ask, so HOME is tried
  // next; "/data" gives /data/com.orvanta.supply-client.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return err_text("无法确定用户主目录（未设置 HOME）");
    if (!std::filesystem::path(home).is_absolute()) return err_text("无法确定用户主目录（HOME 不是绝对路径）");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(APP_IDENTIFIER);
}

// Goes through text because emit takes the other JSON type; if parsing fails, the event still goes
// out, with a default-constructed payload.
void Shell::emit_ordered(std::string_view event, const json::ordered_json& payload) {
  // The compact form of a tree reads back.
  emit(event, json::parse_plain(json::dump(payload)).value_or(json::json()));
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  if (!shell) return default_app_data_dir();
  return shell->app_data_dir();
}

Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
  if (!shell) return default_app_data_dir();
  return shell->app_local_data_dir();
}

}  // namespace orvanta::core
