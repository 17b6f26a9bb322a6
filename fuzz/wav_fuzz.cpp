// Playing time of a WAVE buffer from an engine or a task.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)orvanta::engine::wav_duration_sec(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
