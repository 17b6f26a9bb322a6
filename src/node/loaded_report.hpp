#pragma once
// The self-report of a freshly loaded model over a link that is still coming up.
#include <chrono>
#include <string>

#include "core/shell.hpp"
#include "util/runtime.hpp"

namespace orvanta::node {

inline constexpr std::chrono::seconds kLoadedReportWait{30};
inline constexpr std::chrono::milliseconds kLoadedReportPoll{200};

// Waits (at most kLoadedReportWait, polling) for the link to be Connected, then reports the
// model "loaded" and sends a heartbeat. Gives up silently when the link is stopped meanwhile,
// and reports nothing for a model that is no longer registered or failed its self-probe.
util::Task<void> report_loaded_when_connected(core::AppHandle app, std::string model_id);

}  // namespace orvanta::node
