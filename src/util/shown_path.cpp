#include "util/shown_path.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "util/fs.hpp"

namespace orvanta::util {

namespace {

// The length of the character at the start of `text` (valid UTF-8) when it is one shown_path
// writes as \u{…}, with its code point; {0, 0} otherwise.
std::pair<std::size_t, char32_t> misleading_char(std::string_view text) {
  const auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = b(0);
  if (c < 0x20 || c == 0x7F) return {1, c};
  if (c == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return {2, b(1)};
  if (c == 0xD8 && b(1) == 0x9C) return {2, 0x061C};
  if (c != 0xE2 || text.size() < 3) return {0, 0};
  const char32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  const bool bidi = cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return bidi ? std::pair<std::size_t, char32_t>{3, cp} : std::pair<std::size_t, char32_t>{0, 0};
}

}  // namespace

std::string shown_path(const std::filesystem::path& p) {
  const std::string text = path_text(p);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [len, cp] = misleading_char(std::string_view(text).substr(i));
    if (len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    i += len;
  }
  return out;
}

bool shown_as_is(const std::filesystem::path& p) { return shown_path(p) == path_text(p); }

}  // namespace orvanta::util
