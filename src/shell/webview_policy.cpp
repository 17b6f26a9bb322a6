/*
 * Probes the machine for a usable GPU render node and combines the result with the user's override
 * to settle compositing.
 */
#include "shell/webview_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

namespace orvanta::shell {

bool gpu_render_node_available(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
    if (std::string_view(entry.path().filename().c_str()).substr(0, 7) != "renderD") continue;
    // Opened read-write: a node that exists but denies this user access counts as unavailable.
    int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

bool webview_composites(const char* disable_compositing_mode, bool render_node) {
  // Set but empty also means no compositing.
  if (disable_compositing_mode) return std::string_view(disable_compositing_mode) == "0";
  return render_node;
}

}  // namespace orvanta::shell
