#pragma once
// The surt decision head: a query/key projection over a llama model's token embeddings. The
// state and every question are laid out as one token sequence with five marker tokens; each
// option is scored by a scaled dot product between the projected embedding at the question's
// closing marker and the projected embedding at the option's closing marker.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decision_questions.hpp"
#include "engine/embedding_reader.hpp"
#include "engine/safetensors.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

// The five markers, in the order of the marker ids: sequence start, question start, option
// start, option end (the option's position), question end (the question's decide position).
inline constexpr std::array<std::string_view, 5> kSurtMarkers = {
    "<|fim_prefix|>", "<|fim_middle|>", "<|box_start|>", "<|box_end|>", "<|fim_suffix|>"};

// Token limits of one sequence: the state keeps its first 8191 ids; a question branch (its
// opening through its closing marker) may hold 8192.
inline constexpr std::size_t kSurtStateTokens = 8191;
inline constexpr std::size_t kSurtBranchTokens = 8192;

struct DecisionHead {
  std::vector<float> q_weight;
  std::vector<float> q_bias;
  std::vector<float> k_weight;
  std::vector<float> k_bias;
  std::size_t dim = 0;
  std::size_t dp = 0;
  float temperature = 0.0f;

  // Reads and checks a head file. Errors are the inner texts ("读取 head 权重失败: {}",
  // "head 权重不是合法 safetensors", tensor errors, "head.pt temperature 非法",
  // "head.pt 形状不合法: dp={} dim={}").
  static Result<DecisionHead> load(const std::filesystem::path& path);
  // The same checks on file contents already read.
  static Result<DecisionHead> from_bytes(std::string bytes);

  // dp outputs: bias[j] + sum_k h[k] * w[j * dim + k], accumulated in double. len(h) = dim.
  static std::vector<float> project(const std::vector<float>& w, const std::vector<float>& b, std::size_t dim,
                                    std::size_t dp, std::span<const float> h);
};

// The ids of the named tokens, in order; "tokenizer 缺特殊标记 {}" for the first unknown one.
Result<std::vector<std::uint32_t>> resolve_special_ids(const tokenizer::Tokenizer& tok,
                                                       std::span<const std::string_view> names);

// Ids of user text: markers in it are neutralised first; the raw text is the fallback, then
// nothing. Never fails.
std::vector<std::uint32_t> user_tokens(const tokenizer::Tokenizer& tok, std::string_view text);

struct EncodedRecord {
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> decide_positions;
  std::vector<std::vector<std::size_t>> option_positions;
};

// The sequence of one decision (questions prepared and in processing order). Fails with
// "question branch too long: {} tokens".
Result<EncodedRecord> build_surt_sequence(const tokenizer::Tokenizer& tok, const std::array<std::uint32_t, 5>& markers,
                                          const json::json& state, const std::vector<QuestionSpec>& questions);

// The rows scoring needs: every decide and option position.
std::vector<std::size_t> surt_positions(const EncodedRecord& rec);

// The answer of question `i` of the record from the embedding rows.
Result<json::json> score_surt_question(const DecisionHead& head, const EncodedRecord& rec, std::size_t i,
                                       const QuestionSpec& q, const EmbeddingRows& rows);

}  // namespace orvanta::engine
