#include "engine/capabilities.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "engine/descriptions.hpp"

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

}  // namespace
}  // namespace orvanta::engine
