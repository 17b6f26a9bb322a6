#include "task/messages.hpp"

#include "task/bounds.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// A record's options are read as a map of texts.
template <class Record>
struct orvanta::json::Reader<orvanta::task::RecordOptions<Record>> {
  static Result<orvanta::task::RecordOptions<Record>> read(const Value& v) {
    auto m = Reader<typename orvanta::task::RecordOptions<Record>::Map>::read(v);
    if (!m.ok()) return make_err(std::move(m).error());
    return orvanta::task::RecordOptions<Record>(std::move(m).value());
  }
};

namespace orvanta::task {

namespace {

constexpr std::string_view kModeKey = "inferenceMode";

// The frame as the reader sees it: one member per key (the last one given), in ascending
// byte-wise key order, without the mode.
json::Value normalised(const json::Value& frame) {
  std::vector<const json::Value::Member*> order;
  order.reserve(frame.members().size());
  for (const auto& m : frame.members()) order.push_back(&m);
  // Stable: of repeated keys the later one stays later, and is kept below.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<json::Value::Member> members;
  members.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    if (order[i]->first == kModeKey) continue;
    members.push_back(*order[i]);
  }
  return json::Value::object(std::move(members));
}

// A member read as a plain value: a number, a flag, a text, any JSON value, the record's options,
// or a list, a map or an optional of them. A member that holds records of its own (its entries'
// keys are values of the platform too) is bound with `records`, which names their keys.
template <class T>
struct PlainMember : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                                        std::is_same_v<T, json::json>> {};
template <class T>
struct PlainMember<std::optional<T>> : PlainMember<T> {};
template <class T>
struct PlainMember<std::vector<T>> : PlainMember<T> {};
template <class T>
struct PlainMember<std::map<std::string, T>> : PlainMember<T> {};
template <class T>
struct PlainMember<std::unordered_map<std::string, T>> : PlainMember<T> {};
template <class R>
struct PlainMember<RecordOptions<R>> : std::true_type {};

// How a record's members are bound for its reader: each into the json::RecordSpec.
struct ReadFields {
  json::RecordSpec& reader;
  template <class T>
  void required(std::string key, T& out) {
    reader.required(std::move(key), out);
  }
  template <class T>
  void optional(std::string key, std::optional<T>& out) {
    reader.optional(std::move(key), out);
  }
  // A member holding records of its own (one, or the entries of a list or a map), read by
  // `read`; `entry` ("." or "[].") and `keys` name their members as the values table does.
  template <class F>
  void records(std::string key, bool required, std::string_view, const std::vector<std::string>&, F&& read) {
    reader.custom(std::move(key), required, std::forward<F>(read));
  }
};

// Each record's members by key, bound for its reader (ReadFields) or listed for
// TaskMessage::member_keys and TaskMessage::record_keys (a KeyList).
template <class Fields>
void bind(Fields& r, AutoregressiveTask& t) {
  r.required("inferenceId", t.inference_id);
  r.required("model", t.model);
  r.required("messages", t.messages);
  r.required("maxTokens", t.max_tokens);
  r.required("temperature", t.temperature);
  r.required("cachePrompt", t.cache_prompt);
  r.required("nKeep", t.n_keep);
  r.optional("topP", t.top_p);
  r.optional("topK", t.top_k);
  r.optional("repeatPenalty", t.repeat_penalty);
  r.optional("enableThinking", t.enable_thinking);
}

template <class Fields>
void bind(Fields& r, PerceptionTask& t) {
  r.required("inferenceId", t.inference_id);
  r.required("model", t.model);
  r.required("inputMediaUrl", t.input_media_url);
  r.required("inputFormat", t.input_format);
  r.optional("options", t.options);
}

template <class Fields>
void bind(Fields& r, SynthesisTask& t) {
  r.required("inferenceId", t.inference_id);
  r.required("model", t.model);
  r.required("text", t.text);
  r.required("outputMediaKey", t.output_media_key);
  r.required("outputMediaUrl", t.output_media_url);
  r.optional("options", t.options);
  r.optional("initMediaKey", t.init_media_key);
  r.optional("initMediaUrl", t.init_media_url);
}

template <class Fields>
void bind(Fields& r, DecisionTask& t) {
  r.required("inferenceId", t.inference_id);
  r.required("model", t.model);
  r.required("state", t.state);
  r.records("questions", true, "[].", engine::decision_question_keys(), [&t](const json::Value& q) -> Status<> {
    auto read = engine::read_questions(q);
    if (!read.ok()) return make_err(std::move(read).error());
    t.questions = std::move(read).value();
    return {};
  });
}

// The keys a record binds, in their order, and the keys of the records its members hold.
struct KeyList {
  std::vector<std::string> keys;
  std::vector<std::string> record_keys;
  template <class T>
  void required(std::string key, T&) {
    static_assert(PlainMember<T>::value, "a member holding records of its own is bound with `records`, naming their keys");
    keys.push_back(std::move(key));
  }
  template <class T>
  void optional(std::string key, std::optional<T>&) {
    static_assert(PlainMember<T>::value, "a member holding records of its own is bound with `records`, naming their keys");
    keys.push_back(std::move(key));
  }
  template <class F>
  void records(std::string key, bool, std::string_view entry, const std::vector<std::string>& members, F&&) {
    json::append_keys(record_keys, key + std::string(entry), members);
    keys.push_back(std::move(key));
  }
};

template <class T>
Result<T> read_record(const json::Value& v, const char* name) {
  T t;
  json::RecordSpec reader(name);
  ReadFields r{reader};
  bind(r, t);
  auto st = reader.read(v);
  if (!st.ok()) return make_err(std::move(st).error());
  if (auto refused = bounds::refusal(t)) return err_text(std::move(*refused));
  return t;
}

Result<AutoregressiveTask> read_autoregressive(const json::Value& v) {
  return read_record<AutoregressiveTask>(v, "struct AutoregressiveTask");
}

Result<PerceptionTask> read_perception(const json::Value& v) {
  return read_record<PerceptionTask>(v, "struct PerceptionTask");
}

Result<SynthesisTask> read_synthesis(const json::Value& v) {
  return read_record<SynthesisTask>(v, "struct SynthesisTask");
}

Result<DecisionTask> read_decision(const json::Value& v) {
  return read_record<DecisionTask>(v, "struct DecisionTask");
}

// One row per kind of task: the "inferenceMode" it is read from, its reader, which gives that
// very record, and the time-out its step runs under when the task carries none of its own.
template <class T>
struct ModeRow {
  using Task = T;
  std::string_view name;
  Result<T> (*read)(const json::Value& members);
  StepTimeout timeout = StepTimeout::Unset;
};

// Every kind of task, in the order of TaskMessage::Variant's alternatives. The dispatch, the
// list of expected modes in a refusal and TaskMessage::mode() all read this table, and the
// checks below hold it to the variant: a kind without its row does not compile.
constexpr std::tuple kModes{
    ModeRow<AutoregressiveTask>{"autoregressive", read_autoregressive, StepTimeout::Stream},
    ModeRow<PerceptionTask>{"perception", read_perception, StepTimeout::Media},
    ModeRow<SynthesisTask>{"synthesis", read_synthesis, StepTimeout::Media},
    ModeRow<DecisionTask>{"decision", read_decision, StepTimeout::Media},
};
using Variant = TaskMessage::Variant;
static_assert(std::tuple_size_v<decltype(kModes)> == std::variant_size_v<Variant>,
              "every kind of task has its row in kModes");
template <std::size_t... I>
constexpr bool rows_follow_the_variant(std::index_sequence<I...>) {
  return (std::is_same_v<typename std::tuple_element_t<I, decltype(kModes)>::Task, std::variant_alternative_t<I, Variant>> &&
          ...);
}
static_assert(rows_follow_the_variant(std::make_index_sequence<std::variant_size_v<Variant>>()),
              "the rows of kModes in the order of the variant's alternatives");
static_assert(std::apply([](const auto&... row) { return ((!row.name.empty() && row.read != nullptr) && ...); }, kModes),
              "every row of kModes has its mode's name and its reader");
static_assert(std::apply([](const auto&... row) { return ((row.timeout != StepTimeout::Unset) && ...); }, kModes),
              "every row of kModes names the time-out its step runs under");

// A record that carries options lists the keys of them it reads.
template <class T>
concept HasOptions = requires(T t) { t.options; };
template <class T>
concept ListsOptionKeys = requires { std::size(T::kOptionKeys); };
template <class... Kind>
constexpr bool option_keys_of_every(const std::variant<Kind...>*) {
  return ((!HasOptions<Kind> || ListsOptionKeys<Kind>) && ...);
}
static_assert(option_keys_of_every(static_cast<const Variant*>(nullptr)),
              "every kind of task with options lists the keys it reads in kOptionKeys");
// ... and holds them as its RecordOptions, whose values only a key of that list reads.
template <class T>
constexpr bool holds_record_options() {
  if constexpr (HasOptions<T>) return std::is_same_v<decltype(T::options), std::optional<RecordOptions<T>>>;
  return true;
}
template <class... Kind>
constexpr bool record_options_of_every(const std::variant<Kind...>*) {
  return (holds_record_options<Kind>() && ...);
}
static_assert(record_options_of_every(static_cast<const Variant*>(nullptr)),
              "every kind of task with options holds them as std::optional<RecordOptions<Kind>>");

constexpr auto kModeTimeouts =
    std::apply([](const auto&... row) { return std::array<StepTimeout, sizeof...(row)>{row.timeout...}; }, kModes);

constexpr auto kModeNames =
    std::apply([](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.name...}; }, kModes);

// The record of the named mode, read from the frame's members; none for a name of no row.
std::optional<Result<TaskMessage>> read_mode(std::string_view name, const json::Value& members) {
  std::optional<Result<TaskMessage>> read;
  auto try_row = [&](const auto& row) {
    if (row.name != name) return false;
    auto r = row.read(members);
    if (r.ok()) {
      read.emplace(TaskMessage(std::move(r).value()));
    } else {
      read.emplace(make_err(std::move(r).error()));
    }
    return true;
  };
  std::apply([&](const auto&... row) { (try_row(row) || ...); }, kModes);
  return read;
}

// What one held block costs beyond its contents: the allocator's header and rounding.
constexpr std::uint64_t kBlock = 16;

std::uint64_t text_bytes(const std::string& s) { return sizeof(std::string) + kBlock + s.size(); }

std::uint64_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

template <class Record>
std::uint64_t options_bytes(const std::optional<RecordOptions<Record>>& options) {
  if (!options) return 0;
  return options->held_bytes(4 * sizeof(void*) + kBlock, sizeof(std::string) + kBlock);
}

// A value is a small record; a string, an array or an object holds a block of its own, and each
// member of an object a tree node with its key.
std::uint64_t json_bytes(const json::json& j) {
  std::uint64_t n = sizeof(json::json);
  if (j.is_string()) return n + text_bytes(j.get_ref<const std::string&>());
  if (j.is_array()) {
    n += sizeof(json::json::array_t) + kBlock;
    for (const auto& item : j) n += json_bytes(item);
    return n;
  }
  if (j.is_object()) {
    n += sizeof(json::json::object_t) + kBlock;
    for (const auto& [k, v] : j.get_ref<const json::json::object_t&>()) n += 4 * sizeof(void*) + kBlock + text_bytes(k) + json_bytes(v);
    return n;
  }
  if (j.is_binary()) return n + kBlock + j.get_binary().size();
  return n;
}

std::uint64_t task_bytes(const AutoregressiveTask& t) { return json_bytes(t.messages); }

std::uint64_t task_bytes(const PerceptionTask& t) {
  return text_bytes(t.input_media_url) + text_bytes(t.input_format) + options_bytes(t.options);
}

std::uint64_t task_bytes(const SynthesisTask& t) {
  return text_bytes(t.text) + text_bytes(t.output_media_key) + text_bytes(t.output_media_url) +
         options_bytes(t.options) + text_bytes(t.init_media_key) + text_bytes(t.init_media_url);
}

std::uint64_t task_bytes(const DecisionTask& t) {
  std::uint64_t n = json_bytes(t.state);
  for (const auto& [name, q] : t.questions) {
    n += sizeof(engine::DecisionQuestionSpec) + 2 * sizeof(void*) + kBlock + text_bytes(name) + text_bytes(q.type);
    if (q.instructions) n += json_bytes(*q.instructions);
    if (q.criteria) n += json_bytes(*q.criteria);
  }
  return n;
}

}  // namespace

Result<TaskMessage> TaskMessage::deserialize(const json::Value& frame) {
  if (!frame.is_object()) return err_text(json::invalid_type(frame, "internally tagged enum TaskMessage"));
  // The last "inferenceMode" given counts, like every other repeated key.
  const json::Value* mode = frame.last_member(kModeKey);
  if (!mode) return err_text(json::missing_field(kModeKey));
  if (!mode->is_string()) return err_text(json::invalid_type(*mode, "variant identifier"));
  const std::string& name = mode->as_string();
  const json::Value members = normalised(frame);
  if (auto read = read_mode(name, members)) {
    // An id names the task's files and its cancellation: held to its bound whatever the kind.
    if (read->ok())
      if (auto refused = bounds::id_refusal(read->value().inference_id())) return err_text(std::move(*refused));
    return std::move(*read);
  }
  return err_text(json::unknown_variant(name, {kModeNames.begin(), kModeNames.end()}));
}

const std::string& TaskMessage::inference_id() const {
  return std::visit([](const auto& t) -> const std::string& { return t.inference_id; }, v_);
}

const std::string& TaskMessage::model() const {
  return std::visit([](const auto& t) -> const std::string& { return t.model; }, v_);
}

std::uint64_t TaskMessage::held_bytes() const {
  return std::visit(
      [](const auto& t) { return sizeof(TaskMessage) + text_bytes(t.inference_id) + text_bytes(t.model) + task_bytes(t); },
      v_);
}

std::string_view TaskMessage::mode() const { return kModeNames[v_.index()]; }

StepTimeout TaskMessage::step_timeout() const { return kModeTimeouts[v_.index()]; }

std::span<const std::string_view> TaskMessage::modes() { return kModeNames; }

std::vector<std::string> TaskMessage::option_keys(std::string_view mode) {
  std::vector<std::string> keys;
  auto try_row = [&](const auto& row) {
    using Task = typename std::decay_t<decltype(row)>::Task;
    if (row.name != mode) return false;
    if constexpr (ListsOptionKeys<Task>)
      for (std::string_view k : Task::kOptionKeys) keys.push_back("options." + std::string(k));
    return true;
  };
  std::apply([&](const auto&... row) { (try_row(row) || ...); }, kModes);
  return keys;
}

namespace {

// What the record of `mode` binds; nothing for a name of no mode.
KeyList bound_keys(std::string_view mode) {
  KeyList list;
  auto try_row = [&](const auto& row) {
    if (row.name != mode) return false;
    typename std::decay_t<decltype(row)>::Task t;
    bind(list, t);
    return true;
  };
  std::apply([&](const auto&... row) { (try_row(row) || ...); }, kModes);
  return list;
}

}  // namespace

std::vector<std::string> TaskMessage::member_keys(std::string_view mode) { return bound_keys(mode).keys; }

std::vector<std::string> TaskMessage::record_keys(std::string_view mode) { return bound_keys(mode).record_keys; }

}  // namespace orvanta::task
