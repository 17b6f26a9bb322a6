/*
 * Scores the options of each question from embedding rows with a small learned head. Loading turns
 * safetensors bytes into two linear projections and a temperature. build_surt_sequence lays out
 * the state and questions as token ids and records where the markers to be read stand;
 * surt_positions lists those places, and score_surt_question projects the rows found there and
 * compares them. Scoring therefore needs rows that belong to the same EncodedRecord.
 */
#include "engine/decision_head.hpp"

#include <fmt/format.h>

#include <cmath>

#include "util/fs.hpp"

namespace orvanta::engine {

Result<DecisionHead> DecisionHead::load(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes.ok()) return err_text(fmt::format("读取 head 权重失败: {}", util::path_text(path)));
  return from_bytes(std::move(bytes).value());
}

// On success both weights hold dp * dim floats, both biases hold dp, and the temperature is finite
// and above zero. project and score_surt_question index and divide relying on this.
Result<DecisionHead> DecisionHead::from_bytes(std::string bytes) {
  auto st = SafeTensors::parse(std::move(bytes));
  if (!st.ok()) return err_text("head 权重不是合法 safetensors");
  DecisionHead h;
  std::vector<float> temperature;
  for (auto [name, out] : {std::pair<const char*, std::vector<float>*>{"q.weight", &h.q_weight},
                           {"q.bias", &h.q_bias},
                           {"k.weight", &h.k_weight},
                           {"k.bias", &h.k_bias},
                           {"temperature", &temperature}}) {
    auto v = read_f32(st.value(), name);
    if (!v.ok()) return make_err(std::move(v).error());
    *out = std::move(v).value();
  }
  if (temperature.empty() || !std::isfinite(temperature[0]) || !(temperature[0] > 0.0f))
    return err_text("head.pt temperature 非法");
  h.temperature = temperature[0];
  const std::size_t dp = h.q_bias.size();
  // The file's shape is not consulted; dim follows from the sizes. A bias of 256 and a weight of
  // 262144 give 1024, while a weight of 262145 leaves a remainder and is refused. The test for
  // zero comes first to avoid dividing by it.
  const std::size_t dim = dp == 0 ? 0 : h.q_weight.size() / dp;
  if (dp == 0 || h.q_weight.size() < dp || h.q_weight.size() % dp != 0 || h.k_weight.size() != h.q_weight.size() ||
      h.k_bias.size() != dp)
    return err_text(fmt::format("head.pt 形状不合法: dp={} dim={}", dp, dim));
  h.dp = dp;
  h.dim = dim;
  return h;
}

// Computes b + W * h, with W stored row by row. For dim 2, bias 1, row (3, 4) and h (1, 2), the
// entry is 1 + 3 + 8 = 12. h must not be longer than dim, or the loop would run into the next row.
// Sums are kept in double and narrowed once.
std::vector<float> DecisionHead::project(const std::vector<float>& w, const std::vector<float>& b, std::size_t dim,
                                         std::size_t dp, std::span<const float> h) {
  std::vector<float> out(dp);
  for (std::size_t j = 0; j < dp; ++j) {
    double x = static_cast<double>(b[j]);
    const float* row = w.data() + j * dim;
    for (std::size_t k = 0; k < h.size(); ++k) x += static_cast<double>(h[k]) * static_cast<double>(row[k]);
    out[j] = static_cast<float>(x);
  }
  return out;
}

// The ids come back in the order of names, and the first unknown name ends the call.
Result<std::vector<std::uint32_t>> resolve_special_ids(const tokenizer::Tokenizer& tok,
                                                       std::span<const std::string_view> names) {
  std::vector<std::uint32_t> ids;
  for (auto name : names) {
    auto id = tok.token_to_id(name);
    if (!id) return err_text(fmt::format("tokenizer 缺特殊标记 {}", name));
    ids.push_back(*id);
  }
  return ids;
}

std::vector<std::uint32_t> user_tokens(const tokenizer::Tokenizer& tok, std::string_view text) {
  auto ids = tok.encode(rewrite_special_markers(text));
  if (ids.ok()) return std::move(ids).value();
  auto raw = tok.encode(text);
  if (raw.ok()) return std::move(raw).value();
  return {};
}

// With 3 state tokens, 2 instruction tokens and two options of 1 token each, the state fills 1 to
// 3, the question starts at 4, the options are read at 9 and 12, and the decide marker stands at
// 13.
Result<EncodedRecord> build_surt_sequence(const tokenizer::Tokenizer& tok, const std::array<std::uint32_t, 5>& markers,
                                          const json::json& state, const std::vector<QuestionSpec>& questions) {
  EncodedRecord rec;
  rec.ids.push_back(markers[0]);
  auto state_ids = user_tokens(tok, render(state));
  // A long state loses its end, whereas a question that is too long is refused below.
  if (state_ids.size() > kSurtStateTokens) state_ids.resize(kSurtStateTokens);
  rec.ids.insert(rec.ids.end(), state_ids.begin(), state_ids.end());
  for (const auto& q : questions) {
    const std::size_t start = rec.ids.size();
    rec.ids.push_back(markers[1]);
    auto text = user_tokens(tok, q.instructions);
    rec.ids.insert(rec.ids.end(), text.begin(), text.end());
    std::vector<std::size_t> options;
    for (const auto& o : q.options) {
      rec.ids.push_back(markers[2]);
      auto oids = user_tokens(tok, o);
      rec.ids.insert(rec.ids.end(), oids.begin(), oids.end());
      // Taken before the push, so it is the index of the marker that closes the option.
      options.push_back(rec.ids.size());
      rec.ids.push_back(markers[3]);
    }
    const std::size_t decide = rec.ids.size();
    rec.ids.push_back(markers[4]);
    // Counts both end markers: from 4 to 13 is 10 tokens. The limit applies to each question, not
    // to the whole sequence.
    const std::size_t branch = decide - start + 1;
    if (branch > kSurtBranchTokens) return err_text(fmt::format("question branch too long: {} tokens", branch));
    rec.decide_positions.push_back(decide);
    rec.option_positions.push_back(std::move(options));
  }
  return rec;
}

// All decide positions come first, then the options question by question, so the list is not
// ascending: the example above gives 13, 9, 12.
std::vector<std::size_t> surt_positions(const EncodedRecord& rec) {
  std::vector<std::size_t> out(rec.decide_positions);
  for (const auto& o : rec.option_positions) out.insert(out.end(), o.begin(), o.end());
  return out;
}

// i must index the record's question that q describes, with its options in the same order, since
// the scores are matched to q.options by position.
Result<json::json> score_surt_question(const DecisionHead& head, const EncodedRecord& rec, std::size_t i,
                                       const QuestionSpec& q, const EmbeddingRows& rows) {
  const std::size_t p = rec.decide_positions[i];
  const std::vector<float>* h = p < rows.size() ? rows.row(p) : nullptr;
  if (!h) return err_text(fmt::format("embedding 响应缺 decide 位 {}（长度 {}）", p, rows.size()));
  std::vector<const std::vector<float>*> option_rows;
  for (std::size_t o : rec.option_positions[i]) {
    const std::vector<float>* r = o < rows.size() ? rows.row(o) : nullptr;
    if (!r) return err_text(fmt::format("embedding 响应缺选项位 {}（长度 {}）", o, rows.size()));
    option_rows.push_back(r);
  }
  if (h->size() != head.dim) return err_text(fmt::format("decide 向量维度 {} != 模型 {}", h->size(), head.dim));
  const auto qv = DecisionHead::project(head.q_weight, head.q_bias, head.dim, head.dp, *h);
  // Dividing by the square root of dp keeps scores from growing with the projection's width, and a
  // temperature below 1 sharpens the softmax. For dp 256 and temperature 0.5 the factor is 0.0625
  // / 0.5 = 0.125.
  const double scale = (1.0 / std::sqrt(static_cast<double>(head.dp))) / static_cast<double>(head.temperature);
  std::vector<double> scores;
  for (const auto* r : option_rows) {
    if (r->size() != head.dim) return err_text(fmt::format("选项向量维度 {} != 模型 {}", r->size(), head.dim));
    const auto kv = DecisionHead::project(head.k_weight, head.k_bias, head.dim, head.dp, *r);
    double s = 0;
    for (std::size_t t = 0; t < std::min(qv.size(), kv.size()); ++t)
      s += static_cast<double>(qv[t]) * static_cast<double>(kv[t]);
    scores.push_back(s * scale);
  }
  return build_answer(q.kind, q.options, softmax(scores));
}

}  // namespace orvanta::engine
