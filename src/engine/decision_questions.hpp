#pragma once
// What both decision families share: the preparation of a question, the plain-text rendering of
// JSON values, the neutralisation of marker-like user text, and the answer object built from
// option probabilities.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

enum class QuestionKind { Choice, Noul, Score };

// "choice", "noul", "score"
std::string_view kind_name(QuestionKind k);

// A question prepared for the surt head.
struct QuestionSpec {
  std::string instructions;          // rendered; empty when absent
  std::vector<std::string> options;  // option texts, in option order
  QuestionKind kind = QuestionKind::Choice;
};

// The most a question's rendered instructions and each rendered option text may hold: both reach
// the engine's prompt, once per question.
inline constexpr std::size_t kMaxInstructionsBytes = 64 * 1024;
inline constexpr std::size_t kMaxOptionBytes = 4 * 1024;
// The question as the heads read it; refused past the bounds above ("instructions 超过 {} 字节
// （收到 {} 字节）", "选项文本超过 {} 字节（收到 {} 字节）") and for criteria its type cannot hold.
Result<QuestionSpec> prepare_question(const DecisionQuestionSpec& question);

// "{name}: {rendering}" when the value renders to something, else the name alone.
std::string option_text(std::string_view name, const json::json* value);

// Appends the indented plain-text form of a JSON value at depth `indent`.
void render_into(const json::json& value, std::size_t indent, std::string& out);
std::string render(const json::json& value);

// A JSON number as the renderer writes it: integers in decimal; other numbers as the shortest
// round-trip digits, plain for decimal exponents -5..15 ("2.0", "0.00001"), else "1e+16" style.
std::string format_number(const json::json& number);

// How a writer spells the scalars of a JSON value; numbers are always format_number's.
struct ScalarForms {
  std::string_view none;  // null, discarded and binary values
  std::string_view true_text;
  std::string_view false_text;
  void (*write_string)(const std::string& text, std::string& out);
};
// Appends a scalar value in `forms` and tells true; false, with nothing appended, for an array
// or an object.
bool write_scalar(const json::json& value, const ScalarForms& forms, std::string& out);

// Writes "<|name|>" markers (name of ASCII letters, digits and '_') with broken bars (U+00A6)
// in place of their vertical bars, so user text never forms a tokenizer control marker.
std::string rewrite_special_markers(std::string_view text);

std::vector<double> softmax(const std::vector<double>& values);
std::vector<double> normalize(const std::vector<double>& values);
// round(x * 10000) / 10000 (halves away from zero); a value that is not finite becomes null.
json::json round4(double x);

// The answer object of one question.
json::json build_answer(QuestionKind kind, const std::vector<std::string>& options, const std::vector<double>& p);

// The questions of a request in ascending byte order of their names.
std::vector<std::pair<std::string, const DecisionQuestionSpec*>> ordered_questions(const DecisionQuestions& q);

}  // namespace orvanta::engine
