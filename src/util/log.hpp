#pragma once
// The process log. One sink for the whole process, level info and above; targets: the file
// "Orvanta.log" in the logs folder (rotated past 2,097,152 bytes with a date-and-time suffix,
// 3 files kept), standard output, and a page target the shell connects.
// Line format: "[YYYY-MM-DD][HH:MM:SS][module][LEVEL] msg", UTC, LEVEL one of INFO WARN ERROR.
//
// Formats are compile-time fmt strings; outside text is always an argument, never a format.
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view level_name(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

// Writes one record (dropped below Info).
void write(Level level, std::string_view module, std::string_view message);

template <class... A>
void info(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, module, fmt::format(f, std::forward<A>(a)...));
}
// Debug records are dropped: nothing is formatted (the format is still checked).
template <class... A>
void debug(std::string_view, fmt::format_string<A...>, A&&...) {}

// Opens (creating) logs_dir/"Orvanta.log" as the file target. Fails when the file cannot be
// opened. Until called, records go to standard output only.
Status<> init_file(const std::filesystem::path& logs_dir);
// Standard output target on or off (on by default).
void set_stdout(bool on);
// The page target: receives each record's level, module and message (called on the logging
// thread). nullptr disconnects.
using PageTarget = std::function<void(Level, std::string_view module, std::string_view message)>;
void set_page_target(PageTarget t);

// A capture of every record written while it lives, for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Every formatted line so far ("[date][time][module][LEVEL] msg").
  std::vector<std::string> lines() const;
  // Messages only.
  std::vector<std::string> messages() const;
  bool contains(std::string_view needle) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Rotation settings of the file target (exposed for tests).
inline constexpr std::uintmax_t kMaxFileBytes = 2'097'152;
inline constexpr int kFilesKept = 3;

// A URL without its query and fragment, for log lines.
std::string url_for_log(std::string_view url);

}  // namespace orvanta::log
