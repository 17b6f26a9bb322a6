// The self-probe's readings of engine answers: the chat event stream as the chat capability
// reads it, its pieces timed as the probe times them, and the decision answers. Every piece the
// reader hands over is one the outcome counts, and the probe passes exactly when one came.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/llama.hpp"
#include "model/self_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  using namespace orvanta::model::self_probe;
  if (size == 0) return 0;
  // The first byte spaces the pieces in time (0 ms: a burst).
  const auto gap = std::chrono::milliseconds(data[0] % 17);
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const ChatPieceTimes::Clock::time_point head{};
  auto at = head;
  ChatPieceTimes times;
  auto outcome = engine::read_chat_stream(all, 4096, [&](std::string_view, bool) {
    at += gap;
    times.add(at);
  });
  if (times.count != outcome.streamed_pieces) __builtin_trap();
  auto r = chat_result(times, head, at + gap);
  if (r.ok != (times.count > 0)) __builtin_trap();
  if (!std::isfinite(r.tokPerSec) || r.tokPerSec < 0.0 || (times.count < 2 && r.tokPerSec != 0.0)) __builtin_trap();
  (void)judge_decision_answers(all, 1);
  return 0;
}
