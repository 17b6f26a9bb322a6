// Question preparation, plain-text rendering, marker neutralisation and answer objects shared by
// both decision families.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/decision_questions.hpp"

namespace orvanta::engine {
namespace {

using ::orvanta::json::json;

std::string rendered(const json& v) { return render(v); }

// The expected texts are exact to the byte. A mapping entry with a scalar value ends in a newline,
// while a list puts newlines between its items and none after the last. So in the second case the
// key b follows straight on the 2, and a text that ends in a list has no closing newline. A
// mapping that is itself the last list item has no closing newline either, as the third case
// shows.
TEST(RenderInto, NestedValuesGolden) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"a": 1, "b": {"c": true}})"), "a: 1\nb:\n  c: True\n"},
      {json::parse(R"({"a": [1, 2], "b": 3})"), "a:\n  - 1\n  - 2b: 3\n"},
      {json::parse(R"([[1, 2], {"x": "y", "z": null}])"), "- - 1\n  - 2\n- x: y\n  z: "},
      {json::parse(R"({"b": "2", "a": "1"})"), "a: 1\nb: 2\n"},  // keys in byte order
      {json::parse(R"([])"), ""},
      {json::parse(R"({})"), ""},
      {json::parse(R"(null)"), ""},
      {json::parse(R"(false)"), "False"},
      {json::parse(R"("line\nwith \"quotes\"")"), "line\nwith \"quotes\""},
      {json::parse(R"({"k": [], "m": {}})"), "k:\nm:\n"},
      {json::parse(R"({"x": {"y": {"z": [true]}}})"), "x:\n  y:\n    z:\n      - True"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(rendered(v), want) << v.dump();
}

// Pins where the notation changes: 0.00001 and 1e15 are written out, 0.000001 and 1e16 take an
// exponent. A float that is written out keeps a fractional part, so 2.0 can't be mistaken for the
// integer 2. The two 64-bit extremes must come out digit for digit, which a detour through double
// would lose.
TEST(RenderInto, NumberFormat) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json(2.0), "2.0"},
      {json(0.25), "0.25"},
      {json(0.00001), "0.00001"},
      {json(0.000001), "1e-6"},
      {json(1e16), "1e+16"},
      {json(1e15), "1000000000000000.0"},
      {json(1.5e-7), "1.5e-7"},
      {json(-0.0), "-0.0"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json(0), "0"},
      {json(-42), "-42"},
      {json(0.1), "0.1"},
      {json(123.456), "123.456"},
      {json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {json(5e-324), "5e-324"},
      {json(-2.5e-5), "-0.000025"},
      {json(12345678901234567890.0), "1.2345678901234567e+19"},
  };
  for (const auto& [v, want] : cases) {
    // The formatter is checked by itself and again through render, so the two paths can't drift
    // apart.
    EXPECT_EQ(format_number(v), want) << want;
    EXPECT_EQ(rendered(v), want);
  }
  // Parsed literals keep their kind: 2 is an integer, 2.0 a float.
  EXPECT_EQ(rendered(json::parse("[2, 2.0, 1E2]")), "- 2\n- 2.0\n- 100.0");
}

// A marker is "<|", at least one letter, digit or underscore, then "|>". A space inside, an empty
// name or a missing ">" leaves the text as it was. In "<|<|im_end|>" the first "<|" opens nothing,
// and the scan must still find the marker that starts right after it.
TEST(RewriteSpecialMarkers, OnlyWellFormedMarkersChange) {
  // UTF-8 for U+00A6, the broken bar. It takes two bytes where "|" takes one, so each rewritten
  // marker grows by two bytes.
  const std::string bb = "\xC2\xA6";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<|im_start|>", "<" + bb + "im_start" + bb + ">"},
      {"a<|fim_suffix|>b<|x1_Y|>", "a<" + bb + "fim_suffix" + bb + ">b<" + bb + "x1_Y" + bb + ">"},
      {"<|im start|>", "<|im start|>"},
      {"<||>", "<||>"},
      {"<|im_end|", "<|im_end|"},
      {"<|<|im_end|>", "<|<" + bb + "im_end" + bb + ">"},
      {"<think>", "<think>"},
      {"中文<|endoftext|>中文", "中文<" + bb + "endoftext" + bb + ">中文"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rewrite_special_markers(in), want) << in;
}

// Takes criteria before instructions, since most cases here set criteria alone; the record's own
// order is the reverse, so the two are swapped below. An absent value (nullopt) and a JSON null
// stay distinct inputs.
DecisionQuestionSpec q(std::string type, std::optional<json> criteria = std::nullopt,
                       std::optional<json> instructions = std::nullopt) {
  return DecisionQuestionSpec{std::move(type), std::move(instructions), std::move(criteria)};
}

// An empty error means the question must prepare with exactly these options. A choice offers its
// keys in byte order, without their descriptions; a noul puts no before yes and appends a text
// where one is given; a score renders each grade in the order listed.
TEST(PrepareQuestion, OptionsAndErrors) {
  json many = json::object();
  // 256 distinct keys, 1000 to 1255, one more than the 255 options allowed; repeated keys would
  // collapse and fall back under the limit.
  for (int i = 0; i < 256; ++i) many[std::to_string(1000 + i)] = i;
  json many_grades = json::array();
  for (int i = 0; i < 256; ++i) many_grades.push_back(i);
  const std::vector<std::tuple<DecisionQuestionSpec, std::vector<std::string>, std::string>> cases = {
      {q("choice", json::parse(R"({"b": "second", "a": "first"})")), {"a", "b"}, ""},
      {q("noul"), {"no", "yes"}, ""},
      {q("noul", json::parse(R"({"true": "it rains"})")), {"no", "yes: it rains"}, ""},
      {q("noul", json::parse(R"(["x", "y"])")), {"no", "yes"}, ""},
      {q("noul", json::parse(R"({"false": {"k": 1}, "true": null})")), {"no: k: 1\n", "yes"}, ""},
      {q("score", json::parse(R"(["low", {"d": "mid"}, 3])")), {"low", "d: mid\n", "3"}, ""},
      {q("choice"), {}, "choice 缺 criteria"},
      {q("choice", json(nullptr)), {}, "choice 缺 criteria"},
      {q("choice", json::array({"a"})), {}, "choice 的 criteria 须为对象"},
      {q("choice", json::object()), {}, "choice 选项数须在 1..255"},
      {q("choice", many), {}, "choice 选项数须在 1..255"},
      {q("score"), {}, "score 缺 criteria"},
      {q("score", json::object({{"a", 1}})), {}, "score 的 criteria 须为数组"},
      {q("score", json::array({"only"})), {}, "score 等级数须在 2..255"},
      {q("score", many_grades), {}, "score 等级数须在 2..255"},
      {q("rank", json::array({"a", "b"})), {}, "未知题型: rank"},
  };
  for (const auto& [question, options, error] : cases) {
    // The ASSERT below guards the access to r->options, which has a value just when preparation
    // succeeded.
    auto r = prepare_question(question);
    if (error.empty()) {
      ASSERT_TRUE(r.ok()) << question.type << ": " << r.error();
      EXPECT_EQ(r->options, options) << question.type;
    } else {
      ASSERT_FALSE(r.ok()) << error;
      EXPECT_EQ(r.error(), error);
    }
  }
  // Instructions may be any JSON value and go through the same rendering as criteria, so an object
  // gains its trailing newline and a null becomes empty text.
  auto with_text = prepare_question(q("noul", std::nullopt, json::parse(R"({"ask": "is it?"})")));
  ASSERT_TRUE(with_text.ok());
  EXPECT_EQ(with_text->instructions, "ask: is it?\n");
  EXPECT_EQ(with_text->kind, QuestionKind::Noul);
  EXPECT_EQ(prepare_question(q("noul", std::nullopt, json(nullptr)))->instructions, "");
}

// The question's texts reach the engine's prompt: the rendered instructions and each option's
// text are held to a size of ours, the bound itself taken.
TEST(DecisionQuestions, PreparedTextsStopAtTheirBounds) {
  const std::string at_instructions(kMaxInstructionsBytes, 'i'), at_option(kMaxOptionBytes, 'o');
  // A choice's option text is its key, so the long string goes there and the description stays
  // short.
  auto choice = [](const std::string& option) { return json::object({{option, "x"}}); };
  struct Case {
    const char* what;
    DecisionQuestionSpec question;
    std::string error;  // empty: prepared
  };
  // The bounds count bytes of the rendered text, not of the input. Wrapping the longest allowed
  // instructions in {"k": ...} adds "k: " and a newline, 65536 + 3 + 1 = 65540. For a noul, "yes:
  // " takes 5 bytes, so 4091 more reach 4096 exactly and 4092 give 4097.
  const Case cases[] = {
      {"instructions at the bound", q("noul", std::nullopt, json(at_instructions)), ""},  // at bound: questions[].instructions
      {"instructions one past", q("noul", std::nullopt, json(at_instructions + "i")),  // one past: questions[].instructions
       "instructions 超过 65536 字节（收到 65537 字节）"},
      {"rendered instructions past", q("noul", std::nullopt, json::object({{"k", at_instructions}})),
       "instructions 超过 65536 字节（收到 65540 字节）"},
      {"a choice's option at the bound", q("choice", choice(at_option)), ""},  // at bound: questions[].criteria[]
      {"a choice's option one past", q("choice", choice(at_option + "o")),  // one past: questions[].criteria[]
       "选项文本超过 4096 字节（收到 4097 字节）"},
      {"a score's grade one past", q("score", json::array({"low", at_option + "o"})), "选项文本超过 4096 字节（收到 4097 字节）"},
      {"a noul's text at the bound", q("noul", json::object({{"true", std::string(kMaxOptionBytes - 5, 'y')}})), ""},
      {"a noul's text one past", q("noul", json::object({{"true", std::string(kMaxOptionBytes - 4, 'y')}})),
       "选项文本超过 4096 字节（收到 4097 字节）"},
      {"an unknown type", q("rank", json::array({"a", "b"})), "未知题型: rank"},  // questions[].type
  };
  for (const auto& c : cases) {
    auto r = prepare_question(c.question);
    // Success is mapped to an empty string, so one comparison covers both outcomes and a failing
    // case doesn't stop the rest.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.what;
  }
}

TEST(BuildAnswer, ScoreChoiceAndNoulNumbers) {
  const std::vector<std::string> grades = {"low", "mid", "high"};
  // The score is the mean grade index weighted by probability: 0 × 0.1 + 1 × 0.2 + 2 × 0.7 = 1.6.
  // The probability keys are those indexes, and legend maps them back to the grade texts.
  EXPECT_EQ(build_answer(QuestionKind::Score, grades, {0.1, 0.2, 0.7}),
            json::parse(R"({"type": "score", "score": 1.6, "legend": ["low", "mid", "high"],
                            "probabilities": {"0": 0.1, "1": 0.2, "2": 0.7}, "confidence": 0.4})"));
  EXPECT_EQ(build_answer(QuestionKind::Score, grades, {0.2, 0.3, 0.5})["confidence"], json(0.0));  // clamped

  EXPECT_EQ(build_answer(QuestionKind::Choice, {"a", "b", "c"}, {0.25, 0.25, 0.5}),
            json::parse(R"({"type": "choice", "choice": "c", "confidence": 0.25,
                            "probabilities": {"a": 0.25, "b": 0.25, "c": 0.5}})"));
  // A tie picks the last option, with no confidence.
  auto tie = build_answer(QuestionKind::Choice, {"a", "b"}, {0.5, 0.5});
  EXPECT_EQ(tie["choice"], "b");
  EXPECT_EQ(tie["confidence"], json(0.0));
  // One option: full confidence; more probabilities than options: the extra one may win.
  EXPECT_EQ(build_answer(QuestionKind::Choice, {"a"}, {1.0})["confidence"], json(1.0));
  auto extra = build_answer(QuestionKind::Choice, {"a"}, {0.2, 0.8});
  // The winning index 1 has no option name, so the choice is empty, and the surplus probability is
  // left out of the answer.
  EXPECT_EQ(extra["choice"], "");
  EXPECT_EQ(extra["probabilities"], json::parse(R"({"a": 0.2})"));

  // The answer is the probability of yes, the second entry, rounded to four decimals.
  EXPECT_EQ(build_answer(QuestionKind::Noul, {"no", "yes"}, {0.12344, 0.87656}),
            json::parse(R"({"type": "noul", "noul": 0.8766})"));
  // With the second probability absent, yes counts as 0.
  EXPECT_EQ(build_answer(QuestionKind::Noul, {"no", "yes"}, {1.0})["noul"], json(0.0));

  // Rounding: halves away from zero, four decimals; a value that is not a number is null.
  EXPECT_EQ(round4(0.12345), json(0.1235));
  EXPECT_EQ(round4(-0.12345), json(-0.1235));
  // Rounded in one step: going through five decimals first would give 0.12345 and then 0.1235.
  EXPECT_EQ(round4(0.123449), json(0.1234));
  EXPECT_EQ(round4(std::nan("")), json(nullptr));
  EXPECT_EQ(round4(INFINITY), json(nullptr));
  // Ten grades: the probability keys are decimal texts, written in byte order.
  std::vector<double> ten(10, 0.1);
  // Checked on the dumped text, because comparing JSON objects would not show the order in which
  // keys are written.
  const std::string text = orvanta::json::dump(build_answer(QuestionKind::Score, std::vector<std::string>(10, "g"), ten));
  EXPECT_NE(text.find(R"("probabilities":{"0":0.1,"1":0.1,"2":0.1)"), std::string::npos) << text;
  // A probability that is not a number never wins, and the answer is still produced.
  auto with_nan = build_answer(QuestionKind::Choice, {"a", "b"}, {std::nan(""), 0.3});
  // The NaN comes first on purpose: a search that took it as the starting maximum would find 0.3 >
  // NaN false and keep "a".
  EXPECT_EQ(with_nan["choice"], "b");
  EXPECT_TRUE(with_nan["probabilities"]["a"].is_null());
}

TEST(Softmax, StableAndNormalised) {
  // exp(1000) overflows a double, so finite results need the inputs shifted, for instance by their
  // maximum, before exponentiation. The shift leaves ratios alone: inputs one apart must still
  // differ by a factor of e.
  auto p = softmax({1000.0, 1000.0, 999.0});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0], p[1], 1e-15);
  EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-12);
  EXPECT_NEAR(p[2] / p[0], std::exp(-1.0), 1e-12);
  EXPECT_TRUE(softmax({}).empty());
  // A zero sum can't be divided by, so the weight is shared evenly, 1/4 each.
  EXPECT_EQ(normalize({0.0, 0.0, 0.0, 0.0}), (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
  EXPECT_EQ(normalize({1.0, 3.0}), (std::vector<double>{0.25, 0.75}));
}

TEST(OrderedQuestions, ByteOrderOfNames) {
  DecisionQuestions qs;
  // Inserted out of order, so that insertion order can't pass for sorted order.
  for (std::string n : {"b", "a", "B", "中", "aa"}) qs[n] = q("noul");
  std::vector<std::string> names;
  for (const auto& [n, question] : ordered_questions(qs)) names.push_back(n);
  // Bytes compare as unsigned: "B" (0x42) precedes "a" (0x61), a prefix precedes the longer name,
  // and "中", whose first byte is 0xE4, comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "aa", "b", "中"}));
}

}  // namespace
}  // namespace orvanta::engine
