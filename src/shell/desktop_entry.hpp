#pragma once
// The desktop entry that registers the deep-link scheme with the desktop: for a program run from
// its build folder one written at run time (hidden from the menu); an installed copy has the
// entry its installation put in place, which the scheme is registered through.
#include <filesystem>
#include <functional>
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

using Getenv = std::function<const char*(const char*)>;

// $XDG_DATA_HOME/applications (or $HOME/.local/share/applications).
Result<std::filesystem::path> user_applications_dir(const Getenv& getenv);

// The folder xdg-mime writes mimeapps.list in: $XDG_CONFIG_HOME, or $HOME/.config without it. A
// relative $XDG_CONFIG_HOME, which xdg-mime would take as it is, is an error.
Result<std::filesystem::path> user_config_dir(const Getenv& getenv);

// Readies the scheme's handler for xdg-mime and answers the desktop entry it names the default:
// an installed copy's own entry, else the run-time entry of `exe`, written into the user's
// applications folder when it differs. The handler goes only where nobody else can put one in
// its place: the applications folder (where the run-time entry is written, and where the desktop
// looks an entry's name up first) and mimeapps.list's folder must keep the folder rule
// (util/trusted_folder.hpp), judged right before. Else nothing is written, and the error names
// the folder and why.
Result<std::string> ready_scheme_handler(const std::filesystem::path& exe, const Getenv& getenv);

// The installed entry of a program at <prefix>/bin/<name>: <prefix>/share/applications/
// kInstalledDesktopFileName when that file is there; none for a program run from its folder.
std::optional<std::filesystem::path> installed_desktop_entry(const std::filesystem::path& exe);

// The command that makes the entry `desktop_file` the scheme's default handler.
std::vector<std::string> xdg_mime_command(std::string_view desktop_file = kDesktopFileName);

}  // namespace orvanta::shell
