/*
 * Turns the questions of a decision request into size-checked plain-text specs, and turns option
 * probabilities back into JSON answers. Preparation leans on a recursive renderer that hands
 * scalars to a shared writer; the spellings of null, booleans and strings are passed in, so other
 * writers can reuse it with the same number format. Answers are matched to options purely by
 * index, so the option order set during preparation has to survive until the answer is built. The
 * functions share no mutable state and work only on their arguments.
 */
#include "engine/decision_questions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvanta::engine {

// These are the same three words prepare_question accepts as a type, so an answer's "type" repeats
// the request's. The return after the switch serves only values outside the enumerators.
std::string_view kind_name(QuestionKind k) {
  switch (k) {
    case QuestionKind::Choice: return "choice";
    case QuestionKind::Noul: return "noul";
    case QuestionKind::Score: return "score";
  }
  return "choice";
}

// Takes the shortest scientific form from to_chars, splits it into a digit string and an exponent,
// and places the decimal point itself. For 1234.5 the form is "1.2345e+03", giving digits "12345"
// and exponent 3.
std::string format_number(const json::json& v) {
  // Unsigned goes first because is_number_integer is also true for unsigned values, and those
  // above the int64 range would not survive the signed read.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  const double d = v.get<double>();
  if (!std::isfinite(d)) return d != d ? "NaN" : (d > 0 ? "inf" : "-inf");
  char buf[64];
  // The shortest scientific form of a double needs at most 24 characters, so the buffer cannot run
  // out and the error code is not examined.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars takes a minus sign but rejects a leading plus, which would leave exp at 0.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      // All digits belong to the integer part, so it is padded with zeros and ".0" marks the value
      // as a non-integer type: 200.0 has digits "2" and int_len 3 and becomes "200.0". With digits
      // "12345" and int_len 4 the other branch gives "1234.5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // The exponent counts the leading zeros: 0.00012 has digits "12" and exponent -4, so three
      // zeros follow the point.
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent is written without zero padding, so 1.5e-07 comes out as "1.5e-7".
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

// Returning false for containers lets a caller try this first and do its own recursion only for
// arrays and objects.
bool write_scalar(const json::json& v, const ScalarForms& forms, std::string& out) {
  switch (v.type()) {
    case json::json::value_t::null:
    case json::json::value_t::discarded:
    case json::json::value_t::binary:
      out += forms.none;
      return true;
    case json::json::value_t::boolean:
      out += v.get<bool>() ? forms.true_text : forms.false_text;
      return true;
    case json::json::value_t::number_integer:
    case json::json::value_t::number_unsigned:
    case json::json::value_t::number_float:
      out += format_number(v);
      return true;
    case json::json::value_t::string:
      forms.write_string(v.get_ref<const std::string&>(), out);
      return true;
    case json::json::value_t::array:
    case json::json::value_t::object:
      return false;
  }
  return false;
}

namespace {
void append_plain(const std::string& text, std::string& out) { out += text; }
// Null is spelled as nothing, so a null list item leaves just its "- " prefix.
constexpr ScalarForms kRenderForms{"", "True", "False", append_plain};
}  // namespace

void render_into(const json::json& v, std::size_t indent, std::string& out) {
  if (write_scalar(v, kRenderForms, out)) return;
  switch (v.type()) {
    case json::json::value_t::array: {
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += '\n';
        first = false;
        out.append(indent * 2, ' ');
        out += "- ";
        // Each item is rendered one level deeper into its own buffer, then loses its leading
        // whitespace so that its first line sits right after the dash while later lines keep their
        // indent. [{"a":1,"b":2}] gives "- a: 1" and, below it, "  b: 2".
        std::string inner;
        render_into(item, indent + 1, inner);
        std::size_t b = 0;
        while (b < inner.size() && std::isspace(static_cast<unsigned char>(inner[b]))) ++b;
        // Only trailing newlines are cut here, since the next item writes its own separator. The
        // bound e > b keeps the length from going negative when the item is all whitespace.
        std::size_t e = inner.size();
        while (e > b && inner[e - 1] == '\n') --e;
        out.append(inner, b, e - b);
      }
      return;
    }
    case json::json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        out.append(indent * 2, ' ');
        out += it.key();
        if (it->is_array() || it->is_object()) {
          out += ":\n";
          render_into(*it, indent + 1, out);
        } else {
          out += ": ";
          render_into(*it, indent + 1, out);
          out += '\n';
        }
      }
      return;
    default:  // the scalars, written above
      return;
  }
}

std::string render(const json::json& value) {
  std::string out;
  render_into(value, 0, out);
  return out;
}

std::string option_text(std::string_view name, const json::json* value) {
  if (value && !value->is_null()) {
    std::string r = render(*value);
    // Empty strings, arrays and objects render to nothing and so end up with the bare name, just
    // like null.
    if (!r.empty()) return fmt::format("{}: {}", name, r);
  }
  return std::string(name);
}

namespace {
std::string instructions_of(const DecisionQuestionSpec& question) {
  return question.instructions && !question.instructions->is_null() ? render(*question.instructions) : std::string();
}
// The result points into the criteria object, so it is usable only while that object lives
// unchanged. Criteria that are absent or not an object give null, which makes a noul question fall
// back to plain "no" and "yes".
const json::json* criteria_key(const DecisionQuestionSpec& question, const char* key) {
  if (!question.criteria || !question.criteria->is_object()) return nullptr;
  auto it = question.criteria->find(key);
  return it == question.criteria->end() ? nullptr : &*it;
}
}  // namespace

// What becomes an option depends on the type: a choice uses the keys of its criteria and ignores
// their values, a noul uses two fixed names with optional descriptions, and a score uses the
// rendered array elements, whose positions are the levels.
Result<QuestionSpec> prepare_question(const DecisionQuestionSpec& question) {
  QuestionSpec q;
  q.instructions = instructions_of(question);
  const bool has_criteria = question.criteria && !question.criteria->is_null();
  if (question.type == "choice") {
    if (!has_criteria) return err_text("choice 缺 criteria");
    if (!question.criteria->is_object()) return err_text("choice 的 criteria 须为对象");
    if (question.criteria->empty() || question.criteria->size() > 255) return err_text("choice 选项数须在 1..255");
    for (auto it = question.criteria->begin(); it != question.criteria->end(); ++it) q.options.push_back(it.key());
    q.kind = QuestionKind::Choice;
  } else if (question.type == "noul") {
    // "no" must stay at index 0 and "yes" at index 1, because build_answer reports the probability
    // at index 1 as the noul value.
    q.options = {option_text("no", criteria_key(question, "false")), option_text("yes", criteria_key(question, "true"))};
    q.kind = QuestionKind::Noul;
  } else if (question.type == "score") {
    if (!has_criteria) return err_text("score 缺 criteria");
    if (!question.criteria->is_array()) return err_text("score 的 criteria 须为数组");
    if (question.criteria->size() < 2 || question.criteria->size() > 255) return err_text("score 等级数须在 2..255");
    for (const auto& e : *question.criteria) q.options.push_back(render(e));
    q.kind = QuestionKind::Score;
  } else {
    return err_text(fmt::format("未知题型: {}", question.type));
  }
  // The limits apply to the rendered text, not to the JSON it came from, and count bytes, so a
  // character outside ASCII uses up more than one.
  if (q.instructions.size() > kMaxInstructionsBytes)
    return err_text(fmt::format("instructions 超过 {} 字节（收到 {} 字节）", kMaxInstructionsBytes, q.instructions.size()));
  for (const auto& o : q.options)
    if (o.size() > kMaxOptionBytes)
      return err_text(fmt::format("选项文本超过 {} 字节（收到 {} 字节）", kMaxOptionBytes, o.size()));
  return q;
}

std::string rewrite_special_markers(std::string_view text) {
  std::string out;
  // Each rewritten marker grows by two bytes, as both bars go from one byte to two; the spare 8
  // bytes cover four markers before the string may reallocate.
  out.reserve(text.size() + 8);
  constexpr std::string_view kBar = "\xC2\xA6";  // U+00A6 BROKEN BAR
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '|') {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
      // The name must not be empty and must be closed by "|>", so "<||>" and "<|a b|>" stay as
      // they are. After a failed match only the '<' is copied and the scan moves on by one
      // character, which still finds the marker inside "<|<|a|>".
      if (j > i + 2 && text.substr(j, 2) == "|>") {
        out += '<';
        out += kBar;
        out += text.substr(i + 2, j - i - 2);
        out += kBar;
        out += '>';
        i = j + 2;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Subtracting the largest value first makes the biggest exponent 0, so exp cannot overflow on
// large finite scores: {1000, 1001} becomes exp(-1) and exp(0), about 0.2689 and 0.7311. A NaN is
// skipped in the search for the maximum but still reaches the sum, which makes every result NaN.
std::vector<double> softmax(const std::vector<double>& values) {
  if (values.empty()) return {};
  double m = -std::numeric_limits<double>::infinity();
  for (double v : values)
    if (!std::isnan(v) && v > m) m = v;
  std::vector<double> e(values.size());
  double sum = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    e[i] = std::exp(values[i] - m);
    sum += e[i];
  }
  for (double& x : e) x /= sum;
  return e;
}

std::vector<double> normalize(const std::vector<double>& values) {
  double s = 0;
  for (double v : values) s += v;
  std::vector<double> out(values);
  // With a zero sum there is nothing to scale, so each entry gets an equal share; an empty input
  // stays empty.
  if (s == 0) {
    for (double& x : out) x = 1.0 / static_cast<double>(out.size());
  } else {
    for (double& x : out) x /= s;
  }
  return out;
}

json::json round4(double x) {
  // JSON has no number for NaN or infinity, hence null.
  if (!std::isfinite(x)) return nullptr;
  return std::round(x * 10000.0) / 10000.0;
}

namespace {
// The index of the largest value, the last among equals; values that are not a number never
// win. None when there is no number at all.
std::optional<std::size_t> last_argmax(const std::vector<double>& v) {
  std::optional<std::size_t> k;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!std::isnan(v[i]) && (!k || v[i] >= v[*k])) k = i;
  return k;
}
}  // namespace

// The values p[i] and options[i] must describe the same option. Choice and score confidences are
// computed from a renormalised copy, while the reported probabilities are the rounded inputs.
json::json build_answer(QuestionKind kind, const std::vector<std::string>& options, const std::vector<double>& p) {
  json::json a = json::json::object();
  a["type"] = kind_name(kind);
  const std::size_t n = p.size();
  switch (kind) {
    case QuestionKind::Noul:
      a["noul"] = n >= 2 ? round4(p[1]) : json::json(0.0);
      break;
    case QuestionKind::Choice: {
      json::json probs = json::json::object();
      for (std::size_t i = 0; i < std::min(options.size(), n); ++i) probs[options[i]] = round4(p[i]);
      a["probabilities"] = std::move(probs);
      auto k = last_argmax(p);
      // With no usable number in p there is no winner, and the choice is an empty string.
      a["choice"] = k && *k < options.size() ? options[*k] : std::string();
      if (n > 1) {
        auto q = normalize(p);
        auto qk = last_argmax(q);
        const double u = 1.0 / static_cast<double>(n);
        const double maxq = qk ? q[*qk] : std::nan("");
        // Rescales the top share so that a uniform split gives 0 and certainty gives 1. For {0.7,
        // 0.2, 0.1}, u is 1/3 and the result is 0.3667 / 0.6667 = 0.55. The n > 1 guard keeps the
        // divisor from being zero.
        a["confidence"] = round4((maxq - u) / (1.0 - u));
      } else {
        a["confidence"] = 1.0;
      }
      break;
    }
    case QuestionKind::Score: {
      json::json probs = json::json::object();
      double score = 0;
      for (std::size_t i = 0; i < n; ++i) {
        probs[std::to_string(i)] = round4(p[i]);
        // The score is the expected level, counted from 0: {0.1, 0.2, 0.7} gives 0.2 + 1.4 = 1.6.
        score += static_cast<double>(i) * p[i];
      }
      a["probabilities"] = std::move(probs);
      a["score"] = round4(score);
      a["legend"] = options;
      if (n > 1) {
        auto q = normalize(p);
        const std::size_t k = last_argmax(q).value_or(0);
        // Confidence compares the average distance from the most likely level with the average
        // distance of all levels from the middle. For {0.1, 0.2, 0.7} the spread is (1 + 0 + 1) /
        // 3 = 0.6667, the distance from level 2 is 0.2 + 0.2 = 0.4, and the confidence is 1 - 0.6
        // = 0.4.
        const double c = static_cast<double>(n - 1) * 0.5;
        double spread = 0;
        for (std::size_t i = 0; i < n; ++i) spread += std::abs(static_cast<double>(i) - c);
        spread /= static_cast<double>(n);
        double distance = 0;
        for (std::size_t j = 0; j < n; ++j) distance += std::abs(static_cast<double>(j) - static_cast<double>(k)) * q[j];
        // The clamp matters when the mass sits at both ends: {0.5, 0, 0.5} has distance 1 against
        // spread 0.6667, which would give -0.5.
        a["confidence"] = round4(std::max(1.0 - distance / spread, 0.0));
      } else {
        a["confidence"] = 1.0;
      }
      break;
    }
  }
  return a;
}

// The pointers refer to the specs inside q, so q must outlive the result and stay unmodified.
std::vector<std::pair<std::string, const DecisionQuestionSpec*>> ordered_questions(const DecisionQuestions& q) {
  std::vector<std::pair<std::string, const DecisionQuestionSpec*>> out;
  out.reserve(q.size());
  for (const auto& [name, question] : q) out.emplace_back(name, &question);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace orvanta::engine
