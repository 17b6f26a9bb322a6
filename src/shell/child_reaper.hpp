#pragma once
// The children an in-place restart must not leave behind. A restart executes the program again in
// the same process: children it started before (WebKit's web and network processes) stay its
// children, and the program that follows knows nothing of them, so whatever of them ends later
// would stay a zombie until the client ends. They are ended and reaped before the program is
// executed again.
#include <chrono>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orvanta::shell {

// The process name (/proc/<pid>/comm) WebKit's helper processes begin with: WebKitWebProcess,
// WebKitNetworkProcess (the kernel keeps 15 characters of it).
inline constexpr std::string_view kWebKitProcessPrefix = "WebKit";
// How long they are given to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kChildEndGrace{2000};

// The children of this process whose process name begins with `prefix`, running or ended.
std::vector<pid_t> children_named(std::string_view prefix);

// Ends those children (SIGTERM, then SIGKILL after `grace`) and reaps every one, the ones that
// had ended already too. Blocking; returns the children reaped.
std::vector<pid_t> end_and_reap_children(std::string_view prefix, std::chrono::milliseconds grace = kChildEndGrace);

}  // namespace orvanta::shell
