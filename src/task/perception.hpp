#pragma once
// The perception step of a task: fetch the input media, check its size, and have the
// instance's perceiver recognise it. Also the readers of the free-form task options.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "engine/wav.hpp"
#include "task/media_transfer.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "util/runtime.hpp"

namespace orvanta::task {

// Playing time of a WAVE buffer (speech input and synthesised speech).
using engine::wav_duration_sec;

namespace perception {

// Runs inside the task's execution after admission, with the time-out of its kind; never fails
// as an operation: every failure is a TaskOutcome::failed. `perceiver` and `t` outlive the call.
// The media limit is the one the task was admitted with, else the model's here (task/holding.hpp).
// The media holds its room in the memory budget as its size becomes known (MediaRoom): one that
// finds none waits for it, within the task's time-out, before its body is read (again).
util::Task<TaskOutcome> run(core::AppHandle app, engine::MediaPerceiver& perceiver, const PerceptionTask& t,
                            std::uint64_t timeout_secs, std::optional<std::uint64_t> admitted_limit_mb = std::nullopt);

// The free-form settings of a task: text to text, numbers included.
using Options = TaskOptions;

// The value of `key` when it reads completely as a finite decimal floating-point number (an
// optional sign, digits with an optional fraction and exponent); none otherwise.
std::optional<double> option_f64(const Options& options, std::string_view key);
// The value of `key` when it reads as an unsigned 32-bit decimal integer (an optional leading
// "+", digits only, no overflow); none otherwise.
std::optional<std::uint32_t> option_u32(const Options& options, std::string_view key);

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
