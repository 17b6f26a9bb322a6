#pragma once
// The synthesis step of a task: fetch the optional reference image, have the instance's
// synthesizer produce the media, and upload the product to the platform's storage.
#include <cstdint>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "util/runtime.hpp"

namespace orvanta::task::synthesis {

// Runs inside the task's execution after admission, with the time-out of its kind; never fails
// as an operation: every failure is a TaskOutcome::failed. `synthesizer` and `t` outlive the call.
util::Task<TaskOutcome> run(core::AppHandle app, engine::SpeechSynthesizer& synthesizer, const SynthesisTask& t,
                            std::uint64_t timeout_secs);

}  // namespace orvanta::task::synthesis
