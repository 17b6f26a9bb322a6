#include "engine/capabilities.hpp"

namespace orvanta::engine {

json::RecordSpec question_spec(DecisionQuestionSpec& q) {
  json::RecordSpec r("struct DecisionQuestionSpec");
  r.required("type", q.type);
  r.optional("instructions", q.instructions);
  r.optional("criteria", q.criteria);
  return r;
}

std::vector<std::string> decision_question_keys() {
  DecisionQuestionSpec q;
  return question_spec(q).keys();
}

Result<DecisionQuestions> read_questions(const json::Value& v) {
  if (!v.is_object()) return err_text(json::invalid_type(v, "a map"));
  DecisionQuestions out;
  for (const auto& [name, value] : v.members()) {
    auto q = json::read<DecisionQuestionSpec>(value);
    if (!q.ok()) return make_err(std::move(q).error());
    out.insert_or_assign(name, std::move(q).value());
  }
  return out;
}

}  // namespace orvanta::engine

namespace orvanta::json {

Result<engine::DecisionQuestionSpec> Reader<engine::DecisionQuestionSpec>::read(const Value& v) {
  engine::DecisionQuestionSpec q;
  if (v.is_array()) {
    // By position: type, instructions, criteria; the last two may be left out.
    const auto& items = v.items();
    if (items.empty()) return err_text(invalid_length(0, "struct DecisionQuestionSpec with 3 elements"));
    if (items.size() > 3) return err_text(invalid_length(items.size(), "fewer elements in array"));
    auto type = orvanta::json::read<std::string>(items[0]);
    if (!type.ok()) return make_err(std::move(type).error());
    q.type = std::move(type).value();
    for (std::size_t i = 1; i < items.size(); ++i) {
      auto x = orvanta::json::read<std::optional<json>>(items[i]);
      if (!x.ok()) return make_err(std::move(x).error());
      (i == 1 ? q.instructions : q.criteria) = std::move(x).value();
    }
    return q;
  }
  return engine::question_spec(q).read_into(v, q);
}

}  // namespace orvanta::json
