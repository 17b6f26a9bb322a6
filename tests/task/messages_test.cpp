// Reading task frames: which record a frame becomes, and the exact text of every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "../../fuzz/task_message_bounds.hpp"
#include "fakes/test_paths.hpp"
#include "task/messages.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace orvanta::task {
namespace {

namespace fs = std::filesystem;

Result<TaskMessage> read_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return TaskMessage::deserialize(v.value());
}

constexpr std::string_view kChat =
    R"("type":"task","inferenceMode":"autoregressive","inferenceId":"t1","model":"m","messages":[{"role":"user","content":"hi"}],)"
    R"("temperature":0.7,"cachePrompt":true)";

std::string chat_with(std::string_view extra) { return "{" + std::string(kChat) + std::string(extra) + "}"; }

// "`autoregressive`, `perception`, ...": every mode of the table, as a refusal lists them.
std::string expected_modes() {
  std::string list;
  for (std::string_view m : TaskMessage::modes()) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", m);
  return list;
}

TEST(TaskMessageTest, RefusalsCarryTheReadersExactText) {
  struct Case {
    std::string frame;
    std::string error;
  };
  const Case cases[] = {
      {chat_with(R"(,"maxTokens":"512","nKeep":0)"), "invalid type: string \"512\", expected u64"},
      {chat_with(R"(,"maxTokens":512.0,"nKeep":0)"), "invalid type: floating point `512.0`, expected u64"},
      {chat_with(R"(,"maxTokens":512,"nKeep":-1)"), "invalid value: integer `-1`, expected u64"},
      {chat_with(R"(,"maxTokens":512,"nKeep":0,"topK":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {chat_with(R"(,"maxTokens":512,"nKeep":0,"topK":"40")"), "invalid type: string \"40\", expected i64"},
      {chat_with(R"(,"maxTokens":512,"nKeep":0,"temperature":"0.7")"), "invalid type: string \"0.7\", expected f64"},
      {chat_with(R"(,"maxTokens":512,"nKeep":0,"cachePrompt":null)"), "invalid type: null, expected a boolean"},
      {chat_with(R"(,"maxTokens":512)"), "missing field `nKeep`"},
      // Both "model" and "messages" missing: the first declared is named.
      {R"({"inferenceMode":"autoregressive","inferenceId":"t1","maxTokens":1,"temperature":1,"cachePrompt":true,"nKeep":0})",
       "missing field `model`"},
      // A wrong type is reported before a missing key.
      {R"({"inferenceMode":"autoregressive","inferenceId":"t1","model":5,"maxTokens":1,"temperature":1,"cachePrompt":true,"nKeep":0})",
       "invalid type: integer `5`, expected a string"},
      // Members are visited in key order, whatever the frame's order: "maxTokens" < "model".
      {R"({"inferenceMode":"autoregressive","model":5,"maxTokens":"1","inferenceId":"t1"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"inferenceMode":"Autoregressive","inferenceId":"t1"})",
       "unknown variant `Autoregressive`, expected one of " + expected_modes()},
      {R"({"inferenceMode":1,"inferenceId":"t1"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"inferenceId":"t1","model":"m"})", "missing field `inferenceMode`"},
      {R"(["autoregressive"])", "invalid type: sequence, expected internally tagged enum TaskMessage"},
      {R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputMediaUrl":"u","inputFormat":"wav","options":{"speed":1.2}})",
       "invalid type: floating point `1.2`, expected a string"},
      {R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputMediaUrl":"u"})",
       "missing field `inputFormat`"},
      {R"({"inferenceMode":"synthesis","inferenceId":"s","model":"m","text":"x","outputMediaKey":"k","outputMediaUrl":"u","initMediaKey":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"inferenceMode":"decision","inferenceId":"d","model":"m","questions":{}})", "missing field `state`"},
      {R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":1,"questions":[]})",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.frame);
    ASSERT_FALSE(r.ok()) << c.frame;
    EXPECT_EQ(r.error(), c.error) << c.frame;
  }
}

TEST(TaskMessageTest, ChatFrameReadsEveryFieldAndIgnoresTheRest) {
  auto r = read_text(chat_with(
      R"(,"maxTokens":512,"nKeep":18446744073709551615,"priority":{"x":[1]},"topK":40,"topP":null,"enableThinking":false)"));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto* t = r->as<AutoregressiveTask>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(r->mode(), "autoregressive");
  EXPECT_EQ(r->inference_id(), "t1");
  EXPECT_EQ(r->model(), "m");
  EXPECT_EQ(t->messages, json::json::parse(R"([{"content":"hi","role":"user"}])"));
  EXPECT_EQ(t->max_tokens, 512u);
  EXPECT_EQ(t->n_keep, 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(t->temperature, 0.7);
  EXPECT_TRUE(t->cache_prompt);
  EXPECT_EQ(t->top_k, 40);
  EXPECT_FALSE(t->top_p.has_value());
  EXPECT_FALSE(t->repeat_penalty.has_value());
  EXPECT_EQ(t->enable_thinking, false);

  // An integer temperature is a double; null messages count as present.
  auto n = read_text(R"({"inferenceMode":"autoregressive","inferenceId":"t","model":"m","messages":null,)"
                     R"("maxTokens":1,"temperature":1,"cachePrompt":false,"nKeep":0})");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_TRUE(n->as<AutoregressiveTask>()->messages.is_null());
  EXPECT_DOUBLE_EQ(n->as<AutoregressiveTask>()->temperature, 1.0);
}

TEST(TaskMessageTest, RepeatedKeysKeepTheLastValue) {
  auto r = read_text(R"({"inferenceMode":"perception","inferenceMode":"decision","inferenceId":"a","inferenceId":"b",)"
                     R"("model":"m","state":{"z":1,"a":[2]},"questions":{}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->mode(), "decision");
  EXPECT_EQ(r->inference_id(), "b");
  const auto* d = r->as<DecisionTask>();
  EXPECT_TRUE(d->questions.empty());
  EXPECT_EQ(json::dump(d->state), R"({"a":[2],"z":1})");
}

// Every mode of the table has a seed of the fuzz target in fuzz/corpus/task_message/ that reads
// whole, into the variant's alternative of its row, gives back the mode it was read from, and
// passes the fuzz target's own check of the bounds (compiled here by GCC as well).
TEST(TaskMessageTest, EachModeHasASeedThatReadsIntoItsKind) {
  const fs::path corpus = testing::source_dir() / "fuzz/corpus/task_message";
  std::map<std::string, std::vector<std::string>> seeds;  // mode -> seeds that read whole
  for (const auto& entry : fs::directory_iterator(corpus)) {
    auto text = util::read_file(entry.path());
    ASSERT_TRUE(text.ok()) << entry.path();
    auto v = json::parse(text.value());
    if (!v.ok()) continue;
    auto r = TaskMessage::deserialize(v.value());
    if (r.ok()) seeds[std::string(r->mode())].push_back(entry.path().filename().string());
  }
  ASSERT_FALSE(TaskMessage::modes().empty());
  for (std::size_t i = 0; i < TaskMessage::modes().size(); ++i) {
    const std::string mode(TaskMessage::modes()[i]);
    ASSERT_TRUE(seeds.contains(mode)) << "no seed of mode \"" << mode << "\" in " << corpus;
    auto text = util::read_file(corpus / seeds[mode].front());
    auto r = TaskMessage::deserialize(json::parse(text.value()).value());
    ASSERT_TRUE(r.ok()) << mode;
    EXPECT_EQ(r->get().index(), i) << mode;
    EXPECT_EQ(r->mode(), mode);
    EXPECT_EQ(json::json::parse(text.value()).at("inferenceMode").get<std::string>(), mode);
    EXPECT_TRUE(std::visit(task_message_fuzz::WithinBounds{}, r->get())) << mode;
  }
}

TEST(TaskMessageTest, MediaRecordsKeepOptionalFieldsApart) {
  auto p = read_text(R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputMediaUrl":"http://x/a.wav",)"
                     R"("inputFormat":"wav","options":{"speed":"1.2","prompt":"hi"}})");
  ASSERT_TRUE(p.ok()) << p.error();
  const auto* pt = p->as<PerceptionTask>();
  ASSERT_TRUE(pt->options.has_value());
  EXPECT_EQ(*pt->options, (RecordOptions<PerceptionTask>{{"prompt", "hi"}, {"speed", "1.2"}}));
  EXPECT_EQ(pt->input_media_url, "http://x/a.wav");
  EXPECT_EQ(pt->input_format, "wav");

  struct Case {
    std::string options;
    std::optional<RecordOptions<SynthesisTask>> want;
  };
  for (const Case& c : {Case{"", std::nullopt}, Case{R"(,"options":null)", std::nullopt},
                        Case{R"(,"options":{})", RecordOptions<SynthesisTask>{}}}) {
    auto s = read_text(R"({"inferenceMode":"synthesis","inferenceId":"s","model":"m","text":"t","outputMediaKey":"k",)"
                       R"("outputMediaUrl":"u","initMediaKey":"refs/cat.jpeg")" +
                       c.options + "}");
    ASSERT_TRUE(s.ok()) << s.error();
    const auto* st = s->as<SynthesisTask>();
    EXPECT_EQ(st->options, c.want) << c.options;
    EXPECT_EQ(st->init_media_key, "refs/cat.jpeg");
    EXPECT_FALSE(st->init_media_url.has_value());
    EXPECT_EQ(st->text, "t");
    EXPECT_EQ(st->output_media_key, "k");
    EXPECT_EQ(st->output_media_url, "u");
  }

  auto d = read_text(R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":null,)"
                     R"("questions":{"q":{"type":"choice","criteria":["a","b"]}}})");
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->as<DecisionTask>()->questions.size(), 1u);
  EXPECT_EQ(d->as<DecisionTask>()->questions.at("q").type, "choice");
}

// What a record keeps alive grows with every field that can carry a payload, texts and JSON
// values alike, and a JSON value of many small parts counts each part's own cost, not only its
// text: the measure a waiting task is held to.
TEST(TaskMessageTest, HeldBytesFollowEveryPayloadAndThePartsOfJsonValues) {
  const std::string mb(1 << 20, 'x');
  std::string zeros = "0";
  for (int i = 1; i < 5000; ++i) zeros += ",0";
  std::string members = R"("k0":0)";
  for (int i = 1; i < 2000; ++i) members += ",\"k" + std::to_string(i) + "\":0";
  auto chat = [](const std::string& messages) {
    return R"({"inferenceMode":"autoregressive","inferenceId":"t","model":"m","maxTokens":1,"temperature":1,)"
           R"("cachePrompt":false,"nKeep":0,"messages":)" + messages + "}";
  };
  auto perception = [](const std::string& url) {
    return R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputFormat":"wav","inputMediaUrl":")" + url + "\"}";
  };
  auto synthesis = [](const std::string& text) {
    return R"({"inferenceMode":"synthesis","inferenceId":"s","model":"m","outputMediaKey":"k","outputMediaUrl":"u",)"
           R"("options":{"voice":"a"},"text":")" + text + "\"}";
  };
  auto decision = [](const std::string& state, const std::string& criterion) {
    return R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":")" + state +
           R"(","questions":{"q":{"type":"choice","criteria":[")" + criterion + "\"]}}}";
  };
  struct Case {
    const char* what;
    std::string small, big;
    std::uint64_t at_least, at_most;  // bytes the big one holds beyond the small one
  };
  const Case cases[] = {
      {"chat text", chat(R"([{"role":"user","content":""}])"), chat(R"([{"role":"user","content":")" + mb + "\"}]"),
       1 << 20, (1 << 20) + 1024},
      {"chat of many numbers", chat("[0]"), chat("[" + zeros + "]"), 4999 * 16, 4999 * 64},
      {"chat of many members", chat(R"({"k0":0})"), chat("{" + members + "}"), 1999 * 80, 1999 * 200},
      {"perception address", perception(""), perception(mb), 1 << 20, (1 << 20) + 1024},
      {"synthesis text", synthesis(""), synthesis(mb), 1 << 20, (1 << 20) + 1024},
      {"decision state", decision("", ""), decision(mb, ""), 1 << 20, (1 << 20) + 1024},
      {"decision criteria", decision("", ""), decision("", mb), 1 << 20, (1 << 20) + 1024},
  };
  for (const Case& c : cases) {
    auto small = read_text(c.small);
    auto big = read_text(c.big);
    ASSERT_TRUE(small.ok() && big.ok()) << c.what;
    const std::uint64_t extra = big->held_bytes() - small->held_bytes();
    EXPECT_GE(extra, c.at_least) << c.what;
    EXPECT_LE(extra, c.at_most) << c.what;
  }
}

// One value past one bound of ours, by this table of its own (never read from the bounds under
// test): where it goes in a frame of its mode, and, for a member of the record itself, how the
// record holds it (an option is put among the record's options by the test).
struct PastBound {
  std::string_view mode;
  std::string_view at;  // a JSON pointer into the frame
  json::json past;
  void (*into_record)(TaskMessage::Variant&, const json::json&) = nullptr;
};

// The questions "q0" … of a decision, `n` of them.
json::json numbered_questions(int n) {
  json::json qs = json::json::object();
  for (int i = 0; i < n; ++i) qs["q" + std::to_string(i)] = {{"type", "noul"}};
  return qs;
}

AutoregressiveTask& chat_of(TaskMessage::Variant& v) { return std::get<AutoregressiveTask>(v); }

std::vector<PastBound> past_bounds() {
  using V = TaskMessage::Variant;
  using J = json::json;
  return {
      {"autoregressive", "/temperature", -3.4028234663852894e+38, [](V& v, const J& x) { chat_of(v).temperature = x; }},
      {"autoregressive", "/temperature", 3.4028234663852894e+38, [](V& v, const J& x) { chat_of(v).temperature = x; }},
      {"autoregressive", "/topP", 1.0000001, [](V& v, const J& x) { chat_of(v).top_p = x.get<double>(); }},
      {"autoregressive", "/topP", -0.0000001, [](V& v, const J& x) { chat_of(v).top_p = x.get<double>(); }},
      {"autoregressive", "/topK", 1048577, [](V& v, const J& x) { chat_of(v).top_k = x.get<std::int64_t>(); }},
      {"autoregressive", "/topK", -2, [](V& v, const J& x) { chat_of(v).top_k = x.get<std::int64_t>(); }},
      {"autoregressive", "/repeatPenalty", 10.001, [](V& v, const J& x) { chat_of(v).repeat_penalty = x.get<double>(); }},
      {"autoregressive", "/repeatPenalty", -0.001, [](V& v, const J& x) { chat_of(v).repeat_penalty = x.get<double>(); }},
      {"perception", "/options/timeoutSec", "86401"},
      {"perception", "/options/temperature", "3.4028234663852892e38"},
      {"perception", "/options/temperature", "-3.4028234663852892e38"},
      {"synthesis", "/options/steps", "0"},
      {"synthesis", "/options/steps", "1001"},
      {"synthesis", "/options/width", "63"},
      {"synthesis", "/options/width", "4097"},
      {"synthesis", "/options/height", "63"},
      {"synthesis", "/options/height", "4097"},
      {"decision", "/questions", numbered_questions(257),
       [](V& v, const J& x) { std::get<DecisionTask>(v).questions = engine::read_questions(json::parse(x.dump()).value()).value(); }},
  };
}

// The option `key` set to `value` among the record's other options.
void put_option(TaskMessage::Variant& v, std::string_view key, const std::string& value) {
  std::visit(
      [&](auto& t) {
        using Record = std::decay_t<decltype(t)>;
        if constexpr (requires { t.options; }) {
          struct Sink {
            std::map<std::string, std::string> options;
          } sink;
          if (t.options) t.options->hand_to(sink);
          sink.options.insert_or_assign(std::string(key), value);
          t.options = RecordOptions<Record>(std::move(sink.options));
        } else {
          ADD_FAILURE() << "a record without options";
        }
      },
      v);
}

// The first seed of each mode in the task reader's fuzz corpus that reads whole.
std::map<std::string, json::json> first_seeds() {
  std::map<std::string, json::json> seeds;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(testing::source_dir() / "fuzz/corpus/task_message")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto text = util::read_file(f);
    if (!text.ok()) continue;
    auto v = json::parse(text.value());
    if (!v.ok()) continue;
    auto r = TaskMessage::deserialize(v.value());
    if (r.ok()) seeds.try_emplace(std::string(r->mode()), json::json::parse(text.value()));
  }
  return seeds;
}

// What the fuzz target holds an accepted record to trips on every value past a bound: each value
// of the table is refused by its mode's reader, naming it, and the record holding it is not
// within bounds; every mode has its values in the table. A case of WithinBounds that holds
// whatever the record carries fails here.
TEST(TaskMessageTest, WithinBoundsTripsOnEveryValuePastABound) {
  const auto rows = past_bounds();
  const auto seeds = first_seeds();
  for (std::string_view mode : TaskMessage::modes()) {
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const PastBound& b) { return b.mode == mode; });
    EXPECT_TRUE(listed) << "the mode " << mode << " has no value past a bound in this test's table";
  }
  for (const PastBound& b : rows) {
    SCOPED_TRACE(std::string(b.mode) + " " + std::string(b.at) + " = " + b.past.dump().substr(0, 80));
    ASSERT_TRUE(seeds.contains(std::string(b.mode))) << "no seed of the mode";
    const json::json& seed = seeds.at(std::string(b.mode));
    const json::json::json_pointer at{std::string(b.at)};
    json::json frame = seed;
    frame[at] = b.past;
    auto refused = TaskMessage::deserialize(json::parse(frame.dump()).value());
    ASSERT_FALSE(refused.ok()) << "the reader took a value past its bound";
    EXPECT_NE(refused.error().find(at.back()), std::string::npos) << refused.error();

    auto record = TaskMessage::deserialize(json::parse(seed.dump()).value());
    ASSERT_TRUE(record.ok()) << record.error();
    ASSERT_TRUE(std::visit(task_message_fuzz::WithinBounds{}, record->get())) << "the seed itself is past a bound";
    if (b.into_record) {
      b.into_record(record->get(), b.past);
    } else {
      put_option(record->get(), at.back(), b.past.get<std::string>());
    }
    EXPECT_FALSE(std::visit(task_message_fuzz::WithinBounds{}, record->get()))
        << "WithinBounds holds a record past a bound of its kind";
  }
}

}  // namespace
}  // namespace orvanta::task
