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

namespace orvanta::task {
class InputFetch;
}  // namespace orvanta::task

namespace orvanta::task::synthesis {

// Runs inside the task's execution after admission, with the time-out of its kind; never fails
// as an operation: every failure is a TaskOutcome::failed. `synthesizer`, `t` and `input` outlive
// the call. The reference image comes through the task's one input fetch (`input`: the model's
// media limit, the cancel check once it is in).
util::Task<TaskOutcome> run(core::AppHandle app, engine::SpeechSynthesizer& synthesizer, const SynthesisTask& t,
                            std::uint64_t timeout_secs, InputFetch& input);

}  // namespace orvanta::task::synthesis
