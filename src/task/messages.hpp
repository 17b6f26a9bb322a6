#pragma once
// The platform's task records. A "task" frame is read into one record of TaskMessage::Variant,
// chosen by its "inferenceMode" (the table of modes in messages.cpp); the record owns everything it holds and is moved whole into the execution of
// its task.
//
// Reading is strict: exact keys (unknown ones are skipped), null counts as absent for optional
// fields, no number written as a string or string written as a number. Members are visited in
// ascending key order and a repeated key keeps its last value; a wrongly typed member is
// reported before a missing one, and of several missing keys the first declared is named. A
// record read whole is then held to the bounds of ours on its sizes, counts and times
// (task/bounds.hpp): a value past one refuses it with the bound's text.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/descriptions.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::task {

using TaskOptions = std::map<std::string, std::string>;

// Each record names the capability of an engine that serves its kind (kServedBy, a row of
// engine::kCapabilities): a task whose model's engine does not hold it is refused before any step
// runs, and the kind's step is handed that capability, never the instance.

// "autoregressive": text generation.
struct AutoregressiveTask {
  static constexpr engine::Capability kServedBy = engine::Capability::Chat;
  std::string inference_id;             // "inferenceId"
  std::string model;                    // "model"
  json::json messages;                  // "messages", any JSON value (null included)
  std::uint64_t max_tokens = 0;         // "maxTokens"
  double temperature = 0.0;             // "temperature"
  bool cache_prompt = false;            // "cachePrompt"
  std::uint64_t n_keep = 0;             // "nKeep"
  std::optional<double> top_p;          // "topP"
  std::optional<std::int64_t> top_k;    // "topK"
  std::optional<double> repeat_penalty; // "repeatPenalty"
  std::optional<bool> enable_thinking;  // "enableThinking"
};

// "perception": speech or image recognition of a media file.
struct PerceptionTask {
  static constexpr engine::Capability kServedBy = engine::Capability::Perceive;
  std::string inference_id;            // "inferenceId"
  std::string model;                   // "model"
  std::string input_media_url;         // "inputMediaUrl"
  std::string input_format;            // "inputFormat"
  std::optional<TaskOptions> options;  // "options": every value a JSON string
  // The keys of "options" the client reads: each read names its key through option_key.
  static constexpr std::string_view kOptionKeys[] = {"prompt", "system", "temperature", "maxTokens", "timeoutSec"};
};

// "synthesis": speech or image synthesis, uploaded to the platform.
struct SynthesisTask {
  static constexpr engine::Capability kServedBy = engine::Capability::Synthesize;
  std::string inference_id;                   // "inferenceId"
  std::string model;                          // "model"
  std::string text;                           // "text"
  std::string output_media_key;               // "outputMediaKey"
  std::string output_media_url;               // "outputMediaUrl"
  std::optional<TaskOptions> options;         // "options"
  // The keys of "options" the client reads: each read names its key through option_key (the
  // image engine's, which it reads itself, are engine::sd::kOptionKeys).
  static constexpr std::string_view kOptionKeys[] = {"voice", "steps", "width", "height", "seed"};
  std::optional<std::string> init_media_key;  // "initMediaKey"
  std::optional<std::string> init_media_url;  // "initMediaUrl"
};

// "decision": multiple-choice decisions about a state.
struct DecisionTask {
  static constexpr engine::Capability kServedBy = engine::Capability::Decide;
  std::string inference_id;              // "inferenceId"
  std::string model;                     // "model"
  json::json state;                      // "state", any JSON value (null included)
  engine::DecisionQuestions questions;   // "questions"; an empty object reads as an empty map
};

// The time-out a kind's step runs under when the task carries none of its own: the chat
// time-out of a token stream (chat_timeout_secs), or the media time-out of the model's
// configured inference time-out (media_timeout_secs). Each kind's row names one; Unset stops the
// build.
enum class StepTimeout : std::uint8_t { Unset, Stream, Media };

// A key of the options of the record T, as listed in T::kOptionKeys, checked while compiling: a
// read of an option names its key through this, so the list (what the values table is checked
// against) holds them all.
template <class T>
consteval std::string_view option_key(std::string_view key) {
  for (std::string_view k : T::kOptionKeys)
    if (k == key) return k;
  throw "an option key its record's kOptionKeys leaves out";
}

class TaskMessage {
 public:
  using Variant = std::variant<AutoregressiveTask, PerceptionTask, SynthesisTask, DecisionTask>;

  TaskMessage() = default;
  TaskMessage(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose

  // Reads a whole task frame; the error is one line in the JSON reader's words, or the text of
  // the bound a value passed. No side effects.
  static Result<TaskMessage> deserialize(const json::Value& frame);

  const std::string& inference_id() const;
  const std::string& model() const;
  // The "inferenceMode" the record is read from.
  std::string_view mode() const;
  // The time-out its kind's row names.
  StepTimeout step_timeout() const;
  // Every "inferenceMode" a task frame may name, in the order of the variant's alternatives.
  static std::span<const std::string_view> modes();
  // The keys the reader of `mode` reads besides "inferenceMode", in its order; none for a name
  // of no mode.
  static std::vector<std::string> member_keys(std::string_view mode);
  // The keys of "options" the record of `mode` reads, as "options.KEY"; none for a mode whose
  // record has no options, or a name of no mode.
  static std::vector<std::string> option_keys(std::string_view mode);
  // The memory the record keeps alive, roughly: its texts, and its JSON values with the blocks
  // each of their values, members and strings takes. What a task waiting at its gate holds.
  std::uint64_t held_bytes() const;

  const Variant& get() const { return v_; }
  Variant& get() { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

}  // namespace orvanta::task
