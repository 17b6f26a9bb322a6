#pragma once
// How the webview is set up to stay small: settings chosen from what the machine offers.
#include <filesystem>

namespace orvanta::shell {

// True when a GPU render node under `dri` ("renderD*") can be opened. Only then does the
// webview composite on the GPU; elsewhere WebKit would composite through a software GL, which
// roughly doubles the web process's memory and adds a dozen threads for nothing.
bool gpu_render_node_available(const std::filesystem::path& dri = "/dev/dri");

}  // namespace orvanta::shell
