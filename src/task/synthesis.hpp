#pragma once
// The synthesis step of a task: fetch the optional reference image and have the instance's
// synthesizer produce the media, left in the outcome as the product the execution uploads.
#include <cstdint>
#include <optional>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "util/runtime.hpp"

namespace orvanta::task::synthesis {

// Runs inside the task's execution after admission, with the time-out of its kind; never fails
// as an operation: every failure is a TaskOutcome::failed. `synthesizer` and `t` outlive the call.
// The reference image is held to `admitted_limit_mb` (the media limit the task was admitted
// with), else to the model's perception limit.
util::Task<TaskOutcome> run(core::AppHandle app, engine::SpeechSynthesizer& synthesizer, const SynthesisTask& t,
                            std::uint64_t timeout_secs, std::optional<std::uint64_t> admitted_limit_mb = std::nullopt);

}  // namespace orvanta::task::synthesis
