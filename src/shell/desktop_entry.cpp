#include "shell/desktop_entry.hpp"

#include <cstdlib>

#include "shell/desktop_template.hpp"

namespace orvanta::shell {

Result<std::string> quote_exec_path(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return err_text("the program path cannot be written into a desktop entry");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The key's value is a string: every backslash is written twice.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::string> desktop_entry_text(const std::filesystem::path& exe) {
  auto quoted = quote_exec_path(exe.native());
  if (!quoted.ok()) return quoted;
  std::string text(kDesktopTemplate);
  const std::string_view marker = "@EXEC@";
  std::size_t pos = text.find(marker);
  if (pos == std::string::npos) return err_text("the desktop entry template has no @EXEC@");
  text.replace(pos, marker.size(), quoted.value());
  return text;
}

Result<std::filesystem::path> user_applications_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "applications";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return err_text("the home directory is unknown (HOME is not set)");
  if (!std::filesystem::path(home).is_absolute())
    return err_text("the home directory is unknown (HOME is not an absolute path)");
  return std::filesystem::path(home) / ".local" / "share" / "applications";
}

std::optional<std::filesystem::path> installed_desktop_entry(const std::filesystem::path& exe) {
  const std::filesystem::path bin = exe.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  std::filesystem::path entry = bin.parent_path() / "share" / "applications" / std::string(kInstalledDesktopFileName);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(entry, ec)) return std::nullopt;
  return entry;
}

std::vector<std::string> xdg_mime_command(std::string_view desktop_file) {
  return {"xdg-mime", "default", std::string(desktop_file), std::string(kSchemeMimeType)};
}

}  // namespace orvanta::shell
