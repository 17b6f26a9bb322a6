#pragma once
// The frames the dispatch fuzz target (ws_dispatch_fuzz.cpp) sends, made from a source of choices
// with the calls of libFuzzer's FuzzedDataProvider that are used here (ConsumeIntegralInRange,
// ConsumeIntegral, ConsumeBool, ConsumeRandomLengthString). A "task" frame takes its members from
// the reader of the mode it names (TaskMessage::member_keys); tests/task/dispatch_fuzz_frames_test.cpp
// drives the same code from a seeded generator and holds those frames to the readers.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "task/messages.hpp"
#include "util/json.hpp"

namespace orvanta::dispatch_fuzz {

inline std::string json_string(std::string_view s) { return json::dump(json::json(std::string(s))); }

inline const char* const kCodes[] = {"",           "PROBE_FAILED",   "PROBE_EMPTY",      "INFERENCE_FAIL_THRESHOLD",
                                     "CTX_TOO_SMALL", "ADMIN_FORCE_OFFLINE", "CLIENT_VERSION_OUTDATED", "x"};
inline const char* const kModels[] = {"m-llama", "m-probe", "m-sd", "m-ocr"};  // the registered ones

// A value of any kind, mostly small.
template <class In>
std::string any_value(In& in, int depth = 0) {
  switch (in.template ConsumeIntegralInRange<int>(0, depth < 2 ? 9 : 7)) {
    case 0: return "null";
    case 1: return in.ConsumeBool() ? "true" : "false";
    case 2: return std::to_string(in.template ConsumeIntegral<std::int64_t>());
    case 3: return std::to_string(in.template ConsumeIntegral<std::uint64_t>()) + (in.ConsumeBool() ? "0" : "");
    case 4: return in.ConsumeBool() ? "1.5" : "-0.0";
    case 5: return "1e" + std::to_string(in.template ConsumeIntegralInRange<int>(-400, 400));
    case 6:
    case 7: return json_string(in.ConsumeRandomLengthString(24));
    case 8: {
      std::string a = "[";
      for (int n = in.template ConsumeIntegralInRange<int>(0, 3), i = 0; i < n; ++i)
        a += (i ? "," : "") + any_value(in, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (int n = in.template ConsumeIntegralInRange<int>(0, 3), i = 0; i < n; ++i)
        o += std::string(i ? "," : "") + json_string(in.ConsumeRandomLengthString(8)) + ":" + any_value(in, depth + 1);
      return o + "}";
    }
  }
}

// A value of the kind the handler reads under `key` (a number now and then out of its range); a
// string for a key not named here.
template <class In>
std::string typed_value(In& in, std::string_view key) {
  if (key == "success" || key == "passed" || key == "cachePrompt" || key == "enableThinking")
    return in.ConsumeBool() ? "true" : "false";
  if (key == "nodeId" || key == "maxTokens" || key == "nKeep" || key == "topK")
    return std::to_string(in.template ConsumeIntegralInRange<std::int64_t>(-2, 1'000'000));
  if (key == "temperature" || key == "topP" || key == "repeatPenalty") return in.ConsumeBool() ? "0.7" : "1";
  if (key == "code") return json_string(kCodes[in.template ConsumeIntegralInRange<std::size_t>(0, std::size(kCodes) - 1)]);
  if (key == "model") {
    if (in.ConsumeBool())
      return json_string(kModels[in.template ConsumeIntegralInRange<std::size_t>(0, std::size(kModels) - 1)]);
    return json_string("t-" + in.ConsumeRandomLengthString(12));
  }
  if (key == "messages") return in.ConsumeBool() ? "[]" : R"([{"role":"user","content":"hi"}])";
  if (key == "state") return in.ConsumeBool() ? R"({"turn":1})" : any_value(in);
  if (key == "options") {  // every value a string
    std::string o = "{";
    for (int n = in.template ConsumeIntegralInRange<int>(0, 2), i = 0; i < n; ++i)
      o += std::string(i ? "," : "") + json_string(in.ConsumeRandomLengthString(8)) + ":" +
           json_string(in.ConsumeRandomLengthString(8));
    return o + "}";
  }
  if (key == "questions") {  // each a record, or its fields by position
    std::string o = "{";
    for (int n = in.template ConsumeIntegralInRange<int>(0, 2), i = 0; i < n; ++i)
      o += std::string(i ? "," : "") + json_string(in.ConsumeRandomLengthString(8)) + ":" +
           (in.ConsumeBool() ? R"({"type":"choice","instructions":"pick","criteria":["a","b"]})" : R"(["choice"])");
    return o + "}";
  }
  return json_string(in.ConsumeRandomLengthString(32));
}

// Every "inferenceMode" of the task table with its reader's keys, and the keys of them all.
struct TaskKeys {
  std::map<std::string, std::vector<std::string>, std::less<>> of_mode;
  std::vector<std::string> all;
};

inline const TaskKeys& task_keys() {
  static const TaskKeys keys = [] {
    TaskKeys k;
    std::set<std::string> seen;
    for (std::string_view mode : task::TaskMessage::modes()) {
      auto list = task::TaskMessage::member_keys(mode);
      for (const auto& key : list)
        if (seen.insert(key).second) k.all.push_back(key);
      k.of_mode.emplace(std::string(mode), std::move(list));
    }
    return k;
  }();
  return keys;
}

struct Frame {
  std::string text;
  std::string type;                // the last string "type", as the dispatch reads it
  std::string mode;                // a task's "inferenceMode" when given as meant (a name of none too)
  std::set<std::string> of_kind;   // the keys whose last member holds a value of the kind it is read as
};

namespace detail {

struct Member {
  std::string key;
  std::string text;  // "key":value
  bool of_kind;
};

// A member's value: mostly of the kind the handler reads, sometimes anything.
template <class In>
Member member(In& in, const std::string& key, const std::string& mode) {
  if (in.template ConsumeIntegralInRange<int>(0, 3) == 0) return {key, json_string(key) + ":" + any_value(in), false};
  const std::string value = key == "inferenceMode" ? json_string(mode) : typed_value(in, key);
  return {key, json_string(key) + ":" + value, true};
}

// A task names a mode of the table, or a name of none; its members are that mode's (now and
// then every mode's), for a name of none every mode's.
template <class In>
std::vector<std::string> task_members(In& in, std::string& mode) {
  const auto modes = task::TaskMessage::modes();
  const std::size_t i = in.template ConsumeIntegralInRange<std::size_t>(0, modes.size() + 1);
  mode = i < modes.size() ? std::string(modes[i]) : i == modes.size() ? "speech" : "?";
  const TaskKeys& keys = task_keys();
  auto own = keys.of_mode.find(mode);
  std::vector<std::string> out{"inferenceMode"};
  const auto& chosen =
      own != keys.of_mode.end() && in.template ConsumeIntegralInRange<int>(0, 7) != 0 ? own->second : keys.all;
  out.insert(out.end(), chosen.begin(), chosen.end());
  return out;
}

}  // namespace detail

template <class In>
Frame make_frame(In& in) {
  // The member keys of each type but "task", at the index of its type; a task's come from its
  // mode's reader.
  static const std::vector<std::vector<std::string>> kKeys = {
      {},
      {"inferenceId"},
      {"message", "code", "detail"},
      {"success", "nodeId", "code", "message", "detail"},
      {"code", "message", "detail"},
      {"model", "passed", "message", "code", "detail"},
  };
  static const char* const kTypes[] = {"task", "task_cancel", "error", "register_ack", "node_evicted", "model_probe_ack"};
  Frame f;
  const std::size_t kind = in.template ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes));
  // (A type of the input's own is taken as the JSON text will carry it.)
  f.type = kind < std::size(kTypes) ? kTypes[kind]
                                    : json::json::parse(json_string(in.ConsumeRandomLengthString(12))).template get<std::string>();
  if (in.template ConsumeIntegralInRange<int>(0, 15) == 0) {  // not an object at all
    f.text = "[" + json_string(f.type) + "]";
    f.type.clear();
    return f;
  }
  std::vector<detail::Member> members;
  if (in.template ConsumeIntegralInRange<int>(0, 7) == 0)
    members.push_back({"type", "\"type\":" + any_value(in), false});  // overridden below
  members.push_back({"type", "\"type\":" + json_string(f.type), true});
  const std::vector<std::string> keys = kind == 0 ? detail::task_members(in, f.mode) : kKeys[kind < kKeys.size() ? kind : 2];
  for (const std::string& key : keys) {
    const int presence = in.template ConsumeIntegralInRange<int>(0, 7);
    if (presence == 0) continue;  // missing
    members.push_back(detail::member(in, key, f.mode));
    if (presence == 1) members.push_back(detail::member(in, key, f.mode));  // repeated: the last counts
  }
  for (int n = in.template ConsumeIntegralInRange<int>(0, 2), i = 0; i < n; ++i)
    members.push_back({"", json_string("x-" + in.ConsumeRandomLengthString(10)) + ":" + any_value(in), false});
  // Shuffle lightly, keeping the final "type" after any earlier one.
  for (std::size_t i = members.size(); i > 1; --i) {
    if (!in.ConsumeBool()) continue;
    std::size_t j = in.template ConsumeIntegralInRange<std::size_t>(0, i - 1);
    if (members[i - 1].key == "type" || members[j].key == "type") continue;
    std::swap(members[i - 1], members[j]);
  }
  std::map<std::string, bool> last_of_kind;
  f.text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    f.text += (i ? "," : "") + members[i].text;
    if (!members[i].key.empty()) last_of_kind[members[i].key] = members[i].of_kind;
  }
  f.text += "}";
  for (const auto& [key, of_kind] : last_of_kind)
    if (of_kind) f.of_kind.insert(key);
  return f;
}

}  // namespace orvanta::dispatch_fuzz
