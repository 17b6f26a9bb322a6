#pragma once
// The bounds of ours on the sizes, counts and times a task frame and its options carry. The
// platform chooses every one of these values, so each has a type and a bound where it lands
// (the table "Values the platform sends" in CONTRIBUTING.md). A value past its bound refuses the
// task with a text that names the value, its bound and what came; the chat's token counts are
// the exception: they are "at most" amounts, clamped where they go into the engine's request, as
// the model's context would clamp them.
//
// An option is a text: one that reads as a number of its kind is held to its bound, one that
// does not is left to its user, which ignores it (as before any bound).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sd.hpp"
#include "task/messages.hpp"

namespace orvanta::task::bounds {

// An inference id becomes part of file names ("crispasr-{id}.wav", "sd-ref-{id}.png").
inline constexpr std::size_t kMaxInferenceIdBytes = 128;
// Tokens a chat generates or keeps at most, and a perception's "maxTokens": above the context of
// any model a node runs, below the engines' 32-bit counts.
inline constexpr std::uint64_t kMaxTokens = 1 << 20;
// A temperature is any finite number the engine holds in its 32-bit float (llama-server reads one
// below 0 as greedy sampling).
inline constexpr double kMaxTemperature = std::numeric_limits<float>::max();
inline constexpr double kMinTemperature = -kMaxTemperature;
inline constexpr double kMaxTopP = 1.0;
inline constexpr std::int64_t kMinTopK = -1;  // -1 and 0: no top-k
inline constexpr std::int64_t kMaxTopK = 1 << 20;
inline constexpr double kMaxRepeatPenalty = 10.0;
inline constexpr std::size_t kMaxQuestions = 256;
// A perception's own "timeoutSec" (0: none, the configured time-out counts): up to a day, as a
// model's inferenceTimeoutSec.
inline constexpr std::uint64_t kMaxTimeoutSecs = 24 * 3600;
// The options of an image synthesis, which become sd-cli's arguments: the bounds of the model's
// recipe for the same arguments, but for a task's smallest side.
inline constexpr std::uint64_t kMinSteps = engine::sd::kMinSteps;
inline constexpr std::uint64_t kMaxSteps = engine::sd::kMaxSteps;
inline constexpr std::uint64_t kMinImageSide = 64;
inline constexpr std::uint64_t kMaxImageSide = engine::sd::kMaxSide;
inline constexpr std::uint64_t kMaxSeed = std::numeric_limits<std::uint64_t>::max();

// The refusal of an inference id past kMaxInferenceIdBytes, whatever the task's kind: the reader
// holds every record's id to it (TaskMessage::deserialize).
std::optional<std::string> id_refusal(const std::string& id);
// The id the failed result of a frame that does not read carries: the id as it came while it is
// within kMaxInferenceIdBytes; past it, its first bytes up to that bound and its whole size
// ("…(N bytes)"). That form is longer than the bound, so it is no id a task is ever read with and
// no task's result can be taken for it.
std::string echoed_id(std::string_view id);
// echoed_id of an id known by its head (at least kMaxInferenceIdBytes of it, cut on a character
// boundary, when the id is longer) and its whole size.
std::string echoed_id(std::string_view head, std::size_t whole_bytes);

// The refusal of the first value of the record past its bound (in the order of the table);
// nothing when all are within. The id is held apart, for every kind (id_refusal).
std::optional<std::string> refusal(const AutoregressiveTask& t);
std::optional<std::string> refusal(const PerceptionTask& t);
std::optional<std::string> refusal(const SynthesisTask& t);
std::optional<std::string> refusal(const DecisionTask& t);

// A token count as it goes to an engine: at most kMaxTokens.
std::uint64_t clamp_tokens(std::uint64_t n);

}  // namespace orvanta::task::bounds
