#pragma once
// How the webview is set up to stay small: settings chosen from what the machine offers.
#include <array>
#include <filesystem>

namespace orvanta::shell {

// True when a GPU render node under `dri` ("renderD*") can be opened. Only then does the
// webview composite on the GPU; elsewhere WebKit would composite through a software GL, which
// roughly doubles the web process's memory and adds a dozen threads for nothing.
bool gpu_render_node_available(const std::filesystem::path& dri = "/dev/dri");

// Whether the webview composites: as the user's WEBKIT_DISABLE_COMPOSITING_MODE says when it is
// set ("0" composites, any other value does not), otherwise only with a GPU render node.
bool webview_composites(const char* disable_compositing_mode, bool render_node);

// The settings the client starts WebKit with for itself, unless the user set them: the page's
// script runs on JavaScriptCore's interpreter and first compiler tier only. Its optimising tiers
// (DFG, and FTL above it) kept compiling the page's few hot functions again for hours, on worker
// threads started and ended every few seconds: 0.1 to 0.2 % of a core on a screen that polls
// every 5 s, and the web process's memory grew with it (5 MiB over a few hundred section
// switches with FTL, against none without), for speed a settings page never needs (the first
// paint and the frames during a download read the same). The programs the client opens for the
// user (a browser, the file manager) start without them.
struct WebKitSetting {
  const char* name;
  const char* value;
};
inline constexpr std::array<WebKitSetting, 2> kOwnWebKitSettings{{{"JSC_useDFGJIT", "false"}, {"JSC_useFTLJIT", "false"}}};

}  // namespace orvanta::shell
