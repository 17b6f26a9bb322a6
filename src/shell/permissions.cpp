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

Status<std::string> check_opener_url(std::string_view url) {
  // The scheme is everything before the first ':' and must be one of the four.
  std::size_t colon = url.find(':');
  if (colon != std::string_view::npos) {
    std::string scheme = util::ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    bool ok = false;
    if (scheme == "mailto" || scheme == "tel") ok = true;
    if (scheme == "http" || scheme == "https") ok = rest.substr(0, 2) == "//";
    if (ok) return {};
  }
  return err_text(fmt::format("不允许打开此地址: {}", url));
}

}  // namespace orvanta::shell
