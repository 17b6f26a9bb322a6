#pragma once
// The chat steps of a text-generation task: the request body, the streamed pieces forwarded to
// the platform, and the throughput sample the task leaves behind.
#include <cstdint>
#include <memory>

#include "engine/capabilities.hpp"
#include "inference/calibrator.hpp"
#include "inference/gate.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "task/serving_stream.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::task::autoregressive {

// The chat completion body handed unchanged to the engine ("stream" always true); its
// "max_tokens" and "n_keep" at most bounds::kMaxTokens.
json::json build_request_body(const AutoregressiveTask& t);

// True when the messages give the engine an address to fetch by itself: a member named "url" or
// ending in "_url", at any depth, whose text is not an inline "data:" URL (an image part's
// {"image_url": {"url": ...}}, say). The engine would fetch such an address unchecked and
// unbounded, so a task that carries one is not run.
bool carries_fetched_address(const json::json& messages);

// Where a finished generation's throughput goes: the instance's calibrator (slot-sized engines
// only), measured against its gate's count of tasks in flight.
struct Calibration {
  std::shared_ptr<inference::ThroughputCalibrator> calibrator;
  std::shared_ptr<inference::ConcurrencyGate> gate;
};

// Feeds the calibrator with completion tokens / predicted ms, unless the generation was too
// short to measure (fewer than 32 tokens or under 100 ms) or there is no calibrator.
void record_calibration_sample(const Calibration& calibration, std::uint32_t completion_tokens, double predicted_ms);

// Runs the chat (unless the messages carry an address to fetch), its pieces to `pieces`; the
// outcome carries the engine's text, counts and timings. The request takes the task's messages
// over (`t.messages` is null after the call). `chat`, `t` and `pieces` outlive the call.
util::Task<TaskOutcome> run(engine::ChatExecutor& chat, AutoregressiveTask& t, std::uint64_t timeout_secs,
                            Calibration calibration, PieceStream& pieces);

}  // namespace orvanta::task::autoregressive
