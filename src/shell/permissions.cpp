#include "shell/permissions.hpp"

#include <fmt/format.h>

#include "shell/context.hpp"
#include "shell/operations.hpp"
#include "util/text.hpp"

namespace orvanta::shell {

bool is_shell_operation(std::string_view command) { return command.substr(0, kShellOpPrefix.size()) == kShellOpPrefix; }

Status<std::string> check_permission(std::string_view window_label, std::string_view command) {
  if (window_label != kMainLabel) {
    return err_text(fmt::format("窗口 {} 不允许调用 {}", window_label, command));
  }
  if (!is_shell_operation(command)) return {};
  if (shell_operations().has(command)) return {};
  return err_text(fmt::format("不允许调用 {}", command));
}

namespace {

// The code points of valid UTF-8 text, one by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Control characters (C0, DEL, C1) and white space of any kind: a URL handed to the desktop is
// one word, and a line break or a space in it could be read as a second argument.
bool breaks_a_url(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029) return true;
  return c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_one_word(std::string_view url) {
  if (!util::is_valid_utf8(url)) return false;
  for (std::size_t i = 0; i < url.size();) {
    if (breaks_a_url(next_code_point(url, i))) return false;
  }
  return true;
}

// What a "mailto:" or "tel:" address may hold after its scheme: the addresses (a number) alone.
// No query or fragment: a mail program takes "?attach=" (a file of the user's sent along),
// "?body=" and others from there, so nothing but the address is handed on.
bool plain_contact(std::string_view scheme, std::string_view rest) {
  if (rest.empty()) return false;
  const std::string_view extra = scheme == "tel" ? "+-.()" : ".-_+@,";
  for (char c : rest) {
    const bool alnum = (c >= '0' && c <= '9') || (scheme == "mailto" && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Status<std::string> check_opener_url(std::string_view url) {
  // The scheme is everything before the first ':' and must be one of the four.
  std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && is_one_word(url)) {
    std::string scheme = util::ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    bool ok = false;
    if (scheme == "mailto" || scheme == "tel") ok = plain_contact(scheme, rest);
    // A web address names a host: "//", then an authority that is not empty.
    if (scheme == "http" || scheme == "https") {
      ok = rest.substr(0, 2) == "//" && rest.size() > 2 && rest.find_first_of("/?#", 2) != 2;
    }
    if (ok) return {};
  }
  return err_text(fmt::format("不允许打开此地址: {}", url));
}

}  // namespace orvanta::shell
