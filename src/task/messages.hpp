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

// A key of the options of the record Record, as listed in Record::kOptionKeys, checked while
// compiling: a literal names it (implicitly), any other text does not compile. Every read of an
// option goes through one (RecordOptions), so the list (what the values table is checked
// against) holds every key read, and each has its bound.
template <class Record>
class OptionKey {
 public:
  consteval OptionKey(std::string_view key) : key_(listed(key)) {}  // NOLINT: implicit on purpose
  template <std::size_t N>
  consteval OptionKey(const char (&key)[N]) : key_(listed(std::string_view(key, N - 1))) {}  // NOLINT: as above
  constexpr std::string_view text() const { return key_; }

 private:
  static consteval std::string_view listed(std::string_view key) {
    for (std::string_view k : Record::kOptionKeys)
      if (k == key) return k;
    throw "an option key its record's kOptionKeys leaves out";
  }
  std::string_view key_;
};

// The free-form options of a task of the record Record ("options": every value a JSON string).
// Their values are read only by a key of the record's list (OptionKey<Record>); the map itself is
// reachable by nobody but the engine request they are handed to whole (hand_to), whose engine
// reads its own listed keys.
template <class Record>
class RecordOptions {
 public:
  using Map = std::map<std::string, std::string>;
  RecordOptions() = default;
  explicit RecordOptions(Map values) : values_(std::move(values)) {}
  RecordOptions(std::initializer_list<Map::value_type> values) : values_(values) {}

  // The text of the option; none when the task does not carry it.
  const std::string* find(OptionKey<Record> key) const {
    auto it = values_.find(std::string(key.text()));
    return it == values_.end() ? nullptr : &it->second;
  }
  std::optional<std::string> text(OptionKey<Record> key) const {
    const std::string* v = find(key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // Every option, as received, into the engine request's own map of them.
  template <class Request>
    requires requires(Request& rq, const Map& m) { rq.options = m; }
  void hand_to(Request& rq) const {
    rq.options = values_;
  }
  // The memory its keys and values keep alive: the map, and per option its tree node and its two
  // texts, each `node` and `text` bytes beyond its contents.
  std::uint64_t held_bytes(std::uint64_t node, std::uint64_t text) const {
    std::uint64_t n = sizeof(Map);
    for (const auto& [k, v] : values_) n += node + 2 * text + k.size() + v.size();
    return n;
  }
  bool operator==(const RecordOptions&) const = default;

 private:
  Map values_;
};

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
  std::optional<RecordOptions<PerceptionTask>> options;  // "options": every value a JSON string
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
  std::optional<RecordOptions<SynthesisTask>> options;  // "options"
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

// A key of the options of the record T, as listed in T::kOptionKeys (OptionKey), checked while
// compiling.
template <class T>
consteval OptionKey<T> option_key(std::string_view key) {
  return OptionKey<T>(key);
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
  // The keys of the records the members of `mode` hold, each after its member's key as the values
  // table names it ("questions[].type" for an entry of a list or map, "record.key" for one
  // record); none for a mode whose members hold no records, or a name of no mode.
  static std::vector<std::string> record_keys(std::string_view mode);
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
