#include "shell/permissions.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "shell/context.hpp"
#include "util/text.hpp"

namespace orvanta::shell {

bool is_shell_operation(std::string_view command) { return command.substr(0, kShellOpPrefix.size()) == kShellOpPrefix; }

const std::vector<std::string_view>& allowed_shell_operations() {
  static const std::vector<std::string_view> ops = [] {
    std::vector<std::string_view> v = {
        "plugin:deep-link|get_current",
        "plugin:dialog|message",
        "plugin:dialog|open",
        "plugin:event|emit",
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:opener|open_url",
        "plugin:process|exit",
        "plugin:process|restart",
        "plugin:updater|cancel",
        "plugin:updater|check",
        "plugin:updater|download_and_install",
        "plugin:window|hide",
        "plugin:window|set_focus",
        "plugin:window|show",
    };
    std::sort(v.begin(), v.end());
    return v;
  }();
  return ops;
}

Status<std::string> check_permission(std::string_view window_label, std::string_view command) {
  if (window_label != kMainLabel) {
    return err_text(fmt::format("窗口 {} 不允许调用 {}", window_label, command));
  }
  if (!is_shell_operation(command)) return {};
  const auto& ops = allowed_shell_operations();
  if (std::binary_search(ops.begin(), ops.end(), command)) return {};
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
