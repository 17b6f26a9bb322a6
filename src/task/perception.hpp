#pragma once
// The perception step of a task: take the input media through the task's input fetch and have
// the instance's perceiver recognise it. Also the readers of the free-form task options.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "engine/wav.hpp"
#include "task/media_transfer.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "util/runtime.hpp"

namespace orvanta::task {

class InputFetch;

// Playing time of a WAVE buffer (speech input and synthesised speech).
using engine::wav_duration_sec;

namespace perception {

// Runs inside the task's execution after admission, with the time-out of its kind; never fails
// as an operation: every failure is a TaskOutcome::failed. `perceiver`, `t` and `input` outlive
// the call. The media comes through the task's one input fetch (`input`: the model's limit, its
// room in the memory budget, the cancel check once it is in).
util::Task<TaskOutcome> run(engine::MediaPerceiver& perceiver, const PerceptionTask& t, std::uint64_t timeout_secs,
                            InputFetch& input);

// The free-form settings of a perception task: text to text, numbers included.
using Options = RecordOptions<PerceptionTask>;

// The text of an option read completely as a finite decimal floating-point number (an optional
// sign, digits with an optional fraction and exponent); none otherwise.
std::optional<double> read_f64(std::string_view text);
// The value of `key` when it reads as read_f64 does; none otherwise.
template <class Record>
std::optional<double> option_f64(const RecordOptions<Record>& options, std::type_identity_t<OptionKey<Record>> key) {
  const std::string* v = options.find(key);
  return v ? read_f64(*v) : std::nullopt;
}
// The text of an option read as an unsigned 32-bit decimal integer (an optional leading "+",
// digits only, no overflow); none otherwise.
std::optional<std::uint32_t> read_u32(std::string_view text);
template <class Record>
std::optional<std::uint32_t> option_u32(const RecordOptions<Record>& options, std::type_identity_t<OptionKey<Record>> key) {
  const std::string* v = options.find(key);
  return v ? read_u32(*v) : std::nullopt;
}

// The option "maxTokens" as the engine gets it: read by option_u32, at most bounds::kMaxTokens.
std::optional<std::uint32_t> option_max_tokens(const Options& options);

// Lower-cased, the format begins with "audio" or is "wav", "mp3", "m4a" or "flac".
bool is_audio_format(std::string_view format);

// The size limit of the input media in MB as the model sets it: its perceptionMediaMaxMb when
// above 0, else 30. What a task takes is also bounded by the memory budget
// (perception_media_limit_mb, task/holding.hpp).
std::uint64_t media_limit_mb(std::int32_t perception_media_max_mb);
inline constexpr std::uint64_t kBytesPerMb = 1'048'576;

}  // namespace perception

}  // namespace orvanta::task
