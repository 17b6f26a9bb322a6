/*
 * Holds the values of each task kind to fixed limits and words the refusal when one falls outside.
 * Typed fields are compared directly, while options arrive as text and are parsed first; text that
 * is not a number of the expected kind passes. Each check yields either nothing or a message, and
 * where several apply the first message in their order is returned. Ids are handled apart, and
 * token counts are clamped instead of refused.
 */
#include "task/bounds.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "engine/run_once.hpp"
#include "task/perception.hpp"
#include "util/text.hpp"

namespace orvanta::task::bounds {

namespace {

// What a refusal shows of a text that came: enough to recognise it, never the whole of it.
constexpr std::size_t kShownBytes = 32;

template <class T>
std::string past(std::string_view name, T min, T max, std::string_view got) {
  return fmt::format("{} 超出范围 {}..{}（收到 {}）", name, min, max, util::cut_at_boundary(got, kShownBytes));
}

template <class T>
std::optional<std::string> within(std::string_view name, T value, T min, T max) {
  // A NaN fails both comparisons and is therefore refused.
  if (value >= min && value <= max) return std::nullopt;
  return past(name, min, max, fmt::format("{}", value));
}

template <class T>
std::optional<std::string> within(std::string_view name, const std::optional<T>& value, T min, T max) {
  // An unset field has nothing to check and passes.
  return value ? within(name, *value, min, max) : std::nullopt;
}

// An option that reads as a whole number ("+"? digits) within [min, max]; one of digits past the
// bound, however many, is refused; any other text is not a number and is left alone.
template <class Record>
std::optional<std::string> integer_option(const std::optional<RecordOptions<Record>>& options, std::type_identity_t<OptionKey<Record>> key,
                                          std::uint64_t min, std::uint64_t max) {
  if (!options) return std::nullopt;
  const std::string* text = options->find(key);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A lone "+", "-5" and "12.5" all stop here and pass as non-numbers.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // For timeoutSec, with its maximum of 86400, "+86400" passes and "90000" is refused; digits that
  // give no number count as past the bound, not as unreadable.
  const auto n = engine::run_once::parse_number(digits, max);
  if (n && *n >= min) return std::nullopt;
  return past(fmt::format("options.{}", key.text()), min, max, *text);
}

// An option that reads as a finite decimal number (perception::option_f64) within [min, max].
template <class Record>
std::optional<std::string> decimal_option(const std::optional<RecordOptions<Record>>& options, std::type_identity_t<OptionKey<Record>> key,
                                          double min, double max) {
  if (!options) return std::nullopt;
  const auto v = perception::option_f64(*options, key);
  // No value means the option is absent or not a finite number; past this line it is present, so
  // find can be dereferenced.
  if (!v || (*v >= min && *v <= max)) return std::nullopt;
  return past(fmt::format("options.{}", key.text()), min, max, *options->find(key));
}

// The first refusal of several checks, in their order.
std::optional<std::string> first(std::initializer_list<std::optional<std::string>> checks) {
  // All checks have already run when the list gets here, so a later one must not rely on an
  // earlier one having passed.
  for (const auto& c : checks)
    if (c) return c;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> id_refusal(const std::string& id) {
  if (id.size() <= kMaxInferenceIdBytes) return std::nullopt;
  return fmt::format("inferenceId 超过 {} 字节（收到 {} 字节）", kMaxInferenceIdBytes, id.size());
}

std::string echoed_id(std::string_view id) { return echoed_id(id, id.size()); }

std::string echoed_id(std::string_view head, std::size_t whole_bytes) {
  // The whole size decides, not the head's length, since head may already be shortened: a 200-byte
  // id becomes at most 128 bytes of it plus "…(200 bytes)".
  if (whole_bytes <= kMaxInferenceIdBytes) return std::string(head);
  return fmt::format("{}…({} bytes)", util::cut_at_boundary(head, kMaxInferenceIdBytes), whole_bytes);
}

std::optional<std::string> refusal(const AutoregressiveTask& t) {
  return first({within("temperature", t.temperature, kMinTemperature, kMaxTemperature),
                within("topP", t.top_p, 0.0, kMaxTopP), within("topK", t.top_k, kMinTopK, kMaxTopK),
                within("repeatPenalty", t.repeat_penalty, 0.0, kMaxRepeatPenalty)});
}

std::optional<std::string> refusal(const PerceptionTask& t) {
  return first({integer_option(t.options, option_key<PerceptionTask>("timeoutSec"), 0, kMaxTimeoutSecs),
                decimal_option(t.options, option_key<PerceptionTask>("temperature"), kMinTemperature,
                               kMaxTemperature)});
}

std::optional<std::string> refusal(const SynthesisTask& t) {
  // The seed's maximum is the largest 64-bit value, so only digits too large for that type are
  // refused.
  return first({integer_option(t.options, option_key<SynthesisTask>("steps"), kMinSteps, kMaxSteps),
                integer_option(t.options, option_key<SynthesisTask>("width"), kMinImageSide, kMaxImageSide),
                integer_option(t.options, option_key<SynthesisTask>("height"), kMinImageSide, kMaxImageSide),
                integer_option(t.options, option_key<SynthesisTask>("seed"), 0, kMaxSeed)});
}

std::optional<std::string> refusal(const DecisionTask& t) {
  // Only the upper limit is held here; decision::run refuses an empty list.
  if (t.questions.size() <= kMaxQuestions) return std::nullopt;
  return fmt::format("questions 超过 {} 题（收到 {} 题）", kMaxQuestions, t.questions.size());
}

std::uint64_t clamp_tokens(std::uint64_t n) { return std::min(n, kMaxTokens); }

}  // namespace orvanta::task::bounds
