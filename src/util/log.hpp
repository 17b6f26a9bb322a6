#pragma once
// The process log. One sink for the whole process, level info and above; targets: the file
// "Orvanta.log" in the logs folder (rotated past 2,097,152 bytes with a date-and-time suffix,
// 3 files kept), standard output, and a page target the shell connects.
// Line format: "[YYYY-MM-DD][HH:MM:SS][module][LEVEL] msg", UTC, LEVEL one of INFO WARN ERROR.
//
// Formats are compile-time fmt strings; outside text is always an argument, never a format.
//
// Every record is one line that the client wrote: a text argument (std::string, string_view,
// C string) is cut to kMaxFieldBytes and its control characters written as visible escapes
// (util::escape_control_chars), and the whole message and module are escaped the same way, so
// arguments of any other type cannot break a line either. The page target and captures receive
// the escaped message too.
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace orvanta::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view level_name(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

// Writes one record (dropped below Info).
void write(Level level, std::string_view module, std::string_view message);

// The most of one text argument a record keeps; a longer one is cut on a character boundary and
// marked "…(N bytes)" with its whole size.
inline constexpr std::size_t kMaxFieldBytes = 1024;
// A text argument as a record writes it: cut to kMaxFieldBytes and escaped.
std::string field_text(std::string_view s);

namespace detail {

// A text argument of a record, formatted through field_text.
struct Field {
  std::string_view text;
};

template <class T>
inline constexpr bool is_text_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> || (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
decltype(auto) field(T&& a) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<D> && is_text_v<D>) {
    return Field{a ? std::string_view(a) : std::string_view()};
  } else if constexpr (is_text_v<D>) {
    return Field{std::string_view(a)};
  } else {
    return std::forward<T>(a);
  }
}

template <class... F>
std::string render_fields(fmt::string_view f, F&&... x) {
  return fmt::vformat(f, fmt::make_format_args(x...));
}

// The format checked at compile time against the arguments as given, applied to them with each
// text argument in a Field.
template <class... A>
std::string render(fmt::format_string<A...> f, A&&... a) {
  return render_fields(f, field(std::forward<A>(a))...);
}

}  // namespace detail

template <class... A>
void info(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, module, detail::render<A...>(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, module, detail::render<A...>(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, module, detail::render<A...>(f, std::forward<A>(a)...));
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

template <>
struct fmt::formatter<orvanta::log::detail::Field> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const orvanta::log::detail::Field& f, Context& ctx) const {
    const std::string text = orvanta::log::field_text(f.text);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
