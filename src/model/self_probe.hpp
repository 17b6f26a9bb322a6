#pragma once
// The engine self-probe: one small fixed request of the kind an engine serves, timed and judged.
// It never fails as an operation: a time-out, an error or a bad answer gives ok false.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::model::self_probe {

using core::SelfProbeResult;
using ProbeResult = Result<SelfProbeResult>;

// The time allowed for the whole probe of one instance: its engine's row's probe limit.
std::chrono::seconds probe_limit(engine::EngineType type);

// Chooses and runs the probe, stores the result as the last self-probe result, sets the
// instance's probe-failed flag to !ok and emits "self-probe-finished".
util::Task<void> run_self_probe_for(core::AppHandle app, engine::InstancePtr inst);

util::Task<ProbeResult> probe_llama_chat(core::AppHandle app, engine::InstancePtr inst);
util::Task<ProbeResult> probe_decision(core::AppHandle app, engine::InstancePtr inst);
util::Task<ProbeResult> probe_rapidocr(core::AppHandle app, engine::InstancePtr inst);
util::Task<ProbeResult> probe_crispasr(core::AppHandle app, engine::InstancePtr inst);
util::Task<ProbeResult> probe_audiocpp_synth(core::AppHandle app, engine::InstancePtr inst);
util::Task<ProbeResult> probe_sd_synth(core::AppHandle app, engine::InstancePtr inst);

// The built-in inputs: a 64 x 64 8-bit greyscale PNG of value 240, and a 5 s mono 16 kHz
// 16-bit WAV of a quiet tone (peaks near 11 % of full scale).
const std::string& probe_png();
const std::string& probe_wav();

// What the chat probe notes of the pieces the engine streams: how many, and when the first and
// the last arrived.
struct ChatPieceTimes {
  using Clock = std::chrono::steady_clock;
  std::uint64_t count = 0;
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
  void add(Clock::time_point at);
};

// The settled chat result, timed from the response head (`start`): no piece -> {elapsed to
// `end`, 0, false}; else the first-piece time, and (count - 1) / max(first..last seconds, 0.001)
// tokens per second from two pieces on.
SelfProbeResult chat_result(const ChatPieceTimes& t, ChatPieceTimes::Clock::time_point start,
                            ChatPieceTimes::Clock::time_point end);

// The decision probe's check of the answers text.
ProbeResult judge_decision_answers(std::string_view answers, std::uint64_t elapsed_ms);

}  // namespace orvanta::model::self_probe
