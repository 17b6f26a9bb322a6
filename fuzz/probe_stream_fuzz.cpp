// The self-probe's readers of engine answers: the chat event stream (fed in pieces cut by the
// first byte), and the decision answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/self_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::model::self_probe;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  ChatProbeStream s;
  auto t = ChatProbeStream::Clock::time_point{};
  for (std::size_t i = 0; i < all.size(); i += step) {
    t += std::chrono::milliseconds(1);
    s.feed(all.substr(i, step), t);
  }
  auto r = chat_result(s, ChatProbeStream::Clock::time_point{}, t);
  if (r.ok != (s.tokens() > 0)) __builtin_trap();
  (void)judge_decision_answers(all, 1);
  return 0;
}
