/*
 * Readies a desktop entry for the program's URL scheme and names the one to register.
 * ready_scheme_handler finds the user's applications and configuration folders, refuses when
 * either has a fault, then prefers an entry installed along with the program and otherwise writes
 * its own from the template. xdg_mime_command turns the name it returns into an argument list;
 * running that is left to the caller.
 */
#include "shell/desktop_entry.hpp"

#include <fmt/format.h>

#include "shell/desktop_template.hpp"
#include "util/fs.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::shell {

// Escapes in two layers, first for the quoted argument, then for the string value that holds it. A
// dollar sign ends up behind two backslashes, and a backslash in the path becomes four. A percent
// sign is doubled because a single one starts a field code in an Exec line.
Result<std::string> quote_exec_path(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    // Where char is signed, the bytes of a UTF-8 name would be negative and fall under the
    // control-character test; unsigned, they pass.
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
  // Only the first marker is replaced, and the inserted path is not searched again, so a path that
  // itself holds the marker stays whole.
  std::size_t pos = text.find(marker);
  if (pos == std::string::npos) return err_text("the desktop entry template has no @EXEC@");
  text.replace(pos, marker.size(), quoted.value());
  return text;
}

namespace {

Result<std::filesystem::path> home_dir(const Getenv& getenv) {
  const char* home = getenv("HOME");
  if (!home || !*home) return err_text("the home directory is unknown (HOME is not set)");
  if (!std::filesystem::path(home).is_absolute())
    return err_text("the home directory is unknown (HOME is not an absolute path)");
  return std::filesystem::path(home);
}

// Why the handler may not be written in or named from `dir`, or none.
std::optional<std::string> handler_folder_refusal(const std::filesystem::path& dir) {
  const auto fault = util::folder_fault(dir);
  if (!fault) return std::nullopt;
  return fmt::format("the folder {} is not safe: {}", util::path_text(dir), fault->why_zh());
}

// The run-time entry of `exe` in `dir`, written when it differs.
Status<> write_run_time_entry(const std::filesystem::path& dir, const std::filesystem::path& exe) {
  auto text = desktop_entry_text(exe);
  if (!text.ok()) return make_err(std::move(text).error());
  const auto file = dir / std::string(kDesktopFileName);
  auto current = util::read_stored_file(file);
  // An entry that already matches is left untouched. A file that cannot be read counts as
  // different and is written anew.
  if (current.ok() && current.value() == text.value()) return {};
  // The error of creating the folder is not looked at; the result reported is that of the write.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return util::atomic_write(file, text.value(), 0644);
}

}  // namespace

Result<std::filesystem::path> user_applications_dir(const Getenv& getenv) {
  const char* xdg = getenv("XDG_DATA_HOME");
  // A relative value is passed over in favour of HOME, whereas user_config_dir reports one as an
  // error.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "applications";
  auto home = home_dir(getenv);
  if (!home.ok()) return home;
  return home.value() / ".local" / "share" / "applications";
}

Result<std::filesystem::path> user_config_dir(const Getenv& getenv) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (!std::filesystem::path(xdg).is_absolute()) return err_text("XDG_CONFIG_HOME is not an absolute path");
    return std::filesystem::path(xdg);
  }
  auto home = home_dir(getenv);
  if (!home.ok()) return home;
  return home.value() / ".config";
}

Result<std::string> ready_scheme_handler(const std::filesystem::path& exe, const Getenv& getenv) {
  auto applications = user_applications_dir(getenv);
  if (!applications.ok()) return make_err(std::move(applications).error());
  auto config = user_config_dir(getenv);
  if (!config.ok()) return make_err(std::move(config).error());
  // Both folders are checked before anything is written, and also when an installed entry makes
  // writing needless.
  for (const auto& dir : {applications.value(), config.value()})
    if (auto refusal = handler_folder_refusal(dir)) return err_text(std::move(*refusal));
  if (installed_desktop_entry(exe)) return std::string(kInstalledDesktopFileName);
  auto written = write_run_time_entry(applications.value(), exe);
  if (!written.ok()) return make_err(std::move(written).error());
  return std::string(kDesktopFileName);
}

std::optional<std::filesystem::path> installed_desktop_entry(const std::filesystem::path& exe) {
  const std::filesystem::path bin = exe.parent_path();
  // Only a program in a folder named "bin" can have an installed entry: for /usr/bin/x the search
  // is in /usr/share/applications, for /home/u/build/x there is none.
  if (bin.filename() != "bin") return std::nullopt;
  std::filesystem::path entry = bin.parent_path() / "share" / "applications" / std::string(kInstalledDesktopFileName);
  std::error_code ec;
  // The error code form does not throw: a missing or unreadable path simply means no installed
  // entry, and the run-time one is used.
  if (!std::filesystem::is_regular_file(entry, ec)) return std::nullopt;
  return entry;
}

std::vector<std::string> xdg_mime_command(std::string_view desktop_file) {
  return {"xdg-mime", "default", std::string(desktop_file), std::string(kSchemeMimeType)};
}

}  // namespace orvanta::shell
