#pragma once
// The desktop entry that registers the deep-link scheme with the desktop: for a program run from
// its build folder one written at run time (hidden from the menu); an installed copy has the
// entry its installation put in place, which the scheme is registered through.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::shell {

inline constexpr std::string_view kDesktopFileName = "orvanta-handler.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/orvanta";
// The entry cmake --install and the Debian package put in <prefix>/share/applications.
inline constexpr std::string_view kInstalledDesktopFileName = "com.orvanta.supply-client.desktop";

// The program path as one quoted argument of an Exec key (quoting, escaping of ", `, $ and \,
// "%" doubled, then the string-value escaping of backslashes). Fails for a path with a line
// break or another control character, which an Exec key cannot carry.
Result<std::string> quote_exec_path(std::string_view path);

// The entry's text from the template with the executable filled in.
Result<std::string> desktop_entry_text(const std::filesystem::path& exe);

// $XDG_DATA_HOME/applications (or $HOME/.local/share/applications).
Result<std::filesystem::path> user_applications_dir();

// The installed entry of a program at <prefix>/bin/<name>: <prefix>/share/applications/
// kInstalledDesktopFileName when that file is there; none for a program run from its folder.
std::optional<std::filesystem::path> installed_desktop_entry(const std::filesystem::path& exe);

// The command that makes the entry `desktop_file` the scheme's default handler.
std::vector<std::string> xdg_mime_command(std::string_view desktop_file = kDesktopFileName);

}  // namespace orvanta::shell
