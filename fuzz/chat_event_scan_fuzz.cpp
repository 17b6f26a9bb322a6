// One chat event through the quick scan and the library's scan: where the quick scan settles the
// event, its verdict and pieces must be the library's, byte for byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/chat_event_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::engine;
  static ChatEventQuickScan quick;
  static ChatEventScan library;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto settled = quick.scan(payload);
  if (!settled) return 0;
  if (*settled == ChatEventScan::Outcome::Invalid) __builtin_trap();
  if (library.scan(payload) != *settled) __builtin_trap();
  if (quick.content() != library.content() || quick.reasoning() != library.reasoning()) __builtin_trap();
  return 0;
}
