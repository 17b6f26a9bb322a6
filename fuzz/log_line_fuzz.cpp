// A log record with outside text in it: whatever the bytes, the line written is exactly one
// line of valid UTF-8 without control characters, and text that needs no escaping and fits the
// cap reaches it unchanged.
#include <cstddef>
#include <cstdint>
#include <fmt/ranges.h>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"
#include "util/text.hpp"

namespace {

bool clean_line(std::string_view line) {
  if (!orvanta::util::is_valid_utf8(line)) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F, the C1 controls.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return false;
  }
  return true;
}

bool plain(std::string_view s) {
  return orvanta::util::escape_control_chars(s) == s && s.size() <= orvanta::log::kMaxFieldBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  static const bool quiet = (log::set_stdout(false), true);
  (void)quiet;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first half as a text argument, the rest inside an argument of another type.
  const std::string_view a = in.substr(0, size / 2);
  const std::vector<std::string> b{std::string(in.substr(size / 2))};
  log::Capture cap;
  log::warn("fuzz", "{} | {}", a, fmt::join(b, ""));
  log::info("fuzz", "{}", in);
  const auto lines = cap.lines();
  const auto messages = cap.messages();
  if (lines.size() != 2 || messages.size() != 2) __builtin_trap();
  for (const auto& l : lines) {
    if (!clean_line(l)) __builtin_trap();
  }
  if (lines[1].rfind("][fuzz][INFO] ") == std::string::npos) __builtin_trap();
  if (plain(in) && messages[1] != in) __builtin_trap();
  return 0;
}
