#pragma once
// The folders a user may choose for models and engines: the client writes and deletes files
// there, so a system folder, a folder it cannot write and a path that is not plainly one folder
// are refused before they are saved.
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::core {

struct AppState;

// The refusal (a Chinese text naming the setting `what`, such as "模型目录") when `dir` cannot
// be that folder; nullopt when it can. Refused:
//   - a path with a control character, a relative path, a path with a "." or ".." part;
//   - a system folder, judged after resolving symbolic links: "/" and "/var" themselves, and
//     anything in /proc, /sys, /dev, /etc, /boot, /usr, /bin, /sbin or /lib*;
//   - a path whose nearest existing part is no folder, cannot be resolved or cannot be written
//     (a folder still to be made is accepted when the folder it will be made in is writable).
//   - a folder that others may write without the sticky bit, the nearest existing one or any
//     above it (another user could put links at the client's names there, or move it away).
std::optional<std::string> folder_setting_error(std::string_view what, std::string_view dir);

// The models and engine folders as save_config_cmd receives them: an empty text keeps the
// configured folder and a value equal to the configured one is no change, so only a new folder
// is judged. The first refusal, models folder first; nullopt when both may be saved.
std::optional<std::string> folder_settings_error(AppState& state, std::string_view models_dir,
                                                 std::string_view engine_dir);

}  // namespace orvanta::core
