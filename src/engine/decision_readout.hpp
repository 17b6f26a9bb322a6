#pragma once
// The pellan readout: per question, a chat prompt lists the options under short codes plus one
// "unknown" code; the embedding of the prompt's last token goes through a readout matrix with
// one row per code, a calibrated temperature and a softmax; the unknown code is dropped and the
// rest renormalised into option probabilities.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/decision_questions.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

// Prompts above this many ids are refused.
inline constexpr std::size_t kPellanPromptTokens = 8192;

struct PellanOption {
  std::string name;
  std::string desc;
};

struct PellanQuestion {
  std::string instructions;
  std::vector<PellanOption> options;
  QuestionKind kind = QuestionKind::Choice;
};

Result<PellanQuestion> prepare_pellan_question(const DecisionQuestionSpec& question);

// The rendered value when it renders to something, else the default.
std::string option_desc(std::string_view fallback, const json::json* value);

// Compact JSON with a space after every separator; numbers as the renderer writes them;
// non-ASCII characters as they are.
std::string py_dumps(const json::json& value);

struct PellanReadout {
  std::vector<float> weight;       // rows x hidden
  std::vector<std::string> codes;  // one per row
  double temperature = 1.0;
  std::size_t hidden = 0;

  static Result<PellanReadout> load(const std::filesystem::path& readout, const std::filesystem::path& manifest,
                                    const std::filesystem::path& calibration);
  // The same checks on contents already read.
  static Result<PellanReadout> from_contents(std::string readout, std::string_view manifest,
                                             std::string_view calibration);

  // The wrapped prompt of a question, before tokenization.
  Result<std::string> prompt(const json::json& state, const PellanQuestion& q) const;
  Result<std::vector<std::uint32_t>> encode_question(const tokenizer::Tokenizer& tok, const json::json& state,
                                                     const PellanQuestion& q) const;
  Result<std::vector<double>> probabilities(std::span<const float> h, std::size_t n) const;
};

}  // namespace orvanta::engine
