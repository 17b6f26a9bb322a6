#include "engine/capabilities.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <type_traits>
#include <set>
#include <string>

#include "engine/descriptions.hpp"
#include "fakes/recording_shell.hpp"

namespace orvanta::engine {
namespace {

Result<DecisionQuestions> questions(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return make_err(std::move(v).error());
  return read_questions(v.value());
}

TEST(DecisionQuestionReader, ObjectAndPositionalForms) {
  using J = json::json;
  struct Case {
    const char* text;
    DecisionQuestionSpec want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"choice","instructions":"pick","criteria":{"b":"B","a":"A"}})",
       {"choice", J("pick"), J{{"a", "A"}, {"b", "B"}}}},
      {R"({"criteria":[1,2],"type":"score","extra":1,"extra":2})", {"score", std::nullopt, J::array({1, 2})}},
      {R"({"type":"noul","instructions":null,"criteria":null})", {"noul", std::nullopt, std::nullopt}},
      {R"({"type":"other"})", {"other", std::nullopt, std::nullopt}},
      {R"(["noul"])", {"noul", std::nullopt, std::nullopt}},
      {R"(["score","rate it"])", {"score", J("rate it"), std::nullopt}},
      {R"(["choice",null,{"x":"X"}])", {"choice", std::nullopt, J{{"x", "X"}}}},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto q = json::read<DecisionQuestionSpec>(v.value());
    ASSERT_TRUE(q.ok()) << c.text << ": " << q.error();
    EXPECT_EQ(q.value(), c.want) << c.text;
  }
}

TEST(DecisionQuestionReader, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"instructions":"x"})", "missing field `type`"},
      {R"({"type":"choice","type":"score"})", "duplicate field `type`"},
      {R"({"type":"choice","criteria":{},"criteria":{}})", "duplicate field `criteria`"},
      {R"([])", "invalid length 0"},
      {R"(["a",null,null,null])", "invalid length 4"},
      {R"({"type":5})", "invalid type: integer `5`"},
      {R"([5])", "invalid type: integer `5`"},
      {R"("choice")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto q = json::read<DecisionQuestionSpec>(v.value());
    ASSERT_FALSE(q.ok()) << c.text;
    EXPECT_NE(q.error().find(c.want), std::string::npos) << c.text << ": " << q.error();
  }
}

TEST(DecisionQuestionReader, QuestionsMap) {
  auto qs = questions(R"({"b":{"type":"noul"},"a":["score"],"b":{"type":"choice"}})");
  ASSERT_TRUE(qs.ok()) << qs.error();
  ASSERT_EQ(qs->size(), 2u);
  EXPECT_EQ(qs->at("a").type, "score");
  EXPECT_EQ(qs->at("b").type, "choice");  // a name given twice keeps the later question

  EXPECT_TRUE(questions("{}").ok());
  auto bad = questions(R"({"a":{"type":"noul"},"b":{}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "missing field `type`");
  auto not_map = questions(R"([{"type":"noul"}])");
  ASSERT_FALSE(not_map.ok());
  EXPECT_NE(not_map.error().find("expected a map"), std::string::npos) << not_map.error();
}

// The label of every capability, the words a refused task shows ("引擎 … 不支持<label>"), from
// this test's own table: a row that took another's label, or a capability without its line
// here, fails naming the capability.
TEST(CapabilityLabels, EachRowSaysWhatItsCapabilityDoes) {
  const std::map<Capability, std::string> expected = {
      {Capability::Chat, "自回归推理"},
      {Capability::Perceive, "媒体感知"},
      {Capability::Synthesize, "语音合成"},
      {Capability::Decide, "决策读出"},
  };
  std::set<std::string> seen;
  for_each_capability([&](const auto& row) {
    const std::string name(capability_name(row.capability));
    const auto want = expected.find(row.capability);
    if (want == expected.end()) {
      ADD_FAILURE() << "capability " << name << " has no label in this test's table";
    } else {
      EXPECT_EQ(std::string(row.label), want->second) << "the label of capability " << name;
    }
    EXPECT_TRUE(seen.insert(std::string(row.label)).second)
        << "capability " << name << " has the label of another: " << row.label;
  });
}

// An engine of every capability whose every answer is empty, or not, as the test says.
std::atomic<bool> g_answers_empty{true};
struct EmptyOrNotEngine final : ChatExecutor, MediaPerceiver, SpeechSynthesizer, DecisionExecutor {
  util::Task<EngineResult<ChatOutcome>> chat(ChatRequest, TokenCallback) override {
    ChatOutcome out;
    if (!g_answers_empty) out.content = "text";
    co_return out;
  }
  util::Task<EngineResult<std::string>> perceive(PerceptionRequest) override {
    co_return std::string(g_answers_empty ? "" : "text");
  }
  util::Task<EngineResult<SynthesisOutput>> synthesize(SynthesisRequest) override {
    co_return SynthesisOutput{g_answers_empty ? "" : "RIFF", 1, "audio/wav"};
  }
  void update_voice_files(const std::vector<ModelFileSpec>&) override {}
  util::Task<EngineResult<DecisionOutcome>> decide(DecisionRequest) override {
    co_return DecisionOutcome{1.0, g_answers_empty ? "" : "{}", 1};
  }
};

// Each capability's answer through its slot, as attached from a row: ok, or the error's text.
template <class I>
EngineResult<bool> answer_through(testing::AppFixture& fx, const std::shared_ptr<I>& slot) {
  auto ok = [](auto r) -> EngineResult<bool> {
    if (!r.ok()) return make_err(std::move(r).error());
    return true;
  };
  if constexpr (std::is_same_v<I, ChatExecutor>) return ok(fx.runtime.block_on(slot->chat({}, {})));
  else if constexpr (std::is_same_v<I, MediaPerceiver>) return ok(fx.runtime.block_on(slot->perceive({})));
  else if constexpr (std::is_same_v<I, SpeechSynthesizer>) return ok(fx.runtime.block_on(slot->synthesize({})));
  else if constexpr (std::is_same_v<I, DecisionExecutor>) return ok(fx.runtime.block_on(slot->decide({})));
  else static_assert(sizeof(I) == 0, "an answer of every capability of engine::kCapabilities");
}

// Whether an empty answer fails is the capability's row's, and the house's to apply whatever the
// engine gives: by this test's own table, through the slots every instance is attached with
// (attach_from_row), the empty answer of an engine that accepts it fails with the capability's
// label where the table says so, and a full one passes everywhere.
TEST(CapabilityAnswers, AnEmptyAnswerFailsWhereItsRowSaysSoWhateverTheEngine) {
  const std::map<Capability, bool> empty_fails = {
      {Capability::Chat, true},
      {Capability::Perceive, false},  // an image without writing reads as no text
      {Capability::Synthesize, true},
      {Capability::Decide, true},
  };
  testing::AppFixture fx;
  EngineDescription row = describe(EngineType(EngineType::all()[0]));
  row.attach = [](const core::AppHandle&, EngineInstance& inst) -> Status<> {
    auto engine = std::make_shared<EmptyOrNotEngine>();
    for_each_capability([&](const auto& cap) { inst.*cap.slot = engine; });
    return {};
  };
  EngineInstance inst;
  ASSERT_TRUE(attach_from_row(fx.handle(), row, inst).ok());
  for_each_capability([&](const auto& cap) {
    const std::string name(capability_name(cap.capability));
    SCOPED_TRACE(name);
    const auto fails = empty_fails.find(cap.capability);
    if (fails == empty_fails.end()) {
      ADD_FAILURE() << "capability " << name << " has no line in this test's table";
      return;
    }
    g_answers_empty = true;
    const auto empty = answer_through(fx, inst.*cap.slot);
    EXPECT_EQ(!empty.ok(), fails->second) << (empty.ok() ? std::string("an empty answer stood") : empty.error().message);
    if (!empty.ok()) {
      EXPECT_NE(empty.error().message.find(std::string(cap.label)), std::string::npos) << empty.error().message;
    }
    g_answers_empty = false;
    const auto full = answer_through(fx, inst.*cap.slot);
    EXPECT_TRUE(full.ok()) << full.error().message;
  });
}

}  // namespace
}  // namespace orvanta::engine
