#pragma once
// Playing time of a RIFF/WAVE buffer.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta::engine {

// Whole seconds (rounded up) of the first "data" chunk, read with the byte rate of the "fmt "
// chunk met before it; none for anything that is not a readable WAVE file. At most 64 chunks
// are walked.
std::optional<std::uint32_t> wav_duration_sec(std::string_view bytes);

}  // namespace orvanta::engine
