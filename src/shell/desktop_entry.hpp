#pragma once
// The desktop entry that registers the deep-link scheme with the desktop.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::shell {

inline constexpr std::string_view kDesktopFileName = "orvanta-handler.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/orvanta";

// The program path as one quoted argument of an Exec key (quoting, escaping of ", `, $ and \,
// "%" doubled, then the string-value escaping of backslashes). Fails for a path with a line
// break or another control character, which an Exec key cannot carry.
Result<std::string> quote_exec_path(std::string_view path);

// The entry's text from the template with the executable filled in.
Result<std::string> desktop_entry_text(const std::filesystem::path& exe);

// $XDG_DATA_HOME/applications (or $HOME/.local/share/applications).
Result<std::filesystem::path> user_applications_dir();

// The command that makes the entry the scheme's default handler.
std::vector<std::string> xdg_mime_command();

}  // namespace orvanta::shell
