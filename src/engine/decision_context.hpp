#pragma once
// The decision artefacts a llama engine of a decision model holds: the tokenizer with either the
// surt head and its five marker ids, or the pellan readout. Loaded once, read-only afterwards.
#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "engine/decision_head.hpp"
#include "engine/decision_readout.hpp"
#include "engine/tokenizer/tokenizer.hpp"

namespace orvanta::engine {

struct SurtDecision {
  tokenizer::TokenizerPtr tokenizer;
  std::shared_ptr<const DecisionHead> head;
  std::array<std::uint32_t, 5> marker_ids{};  // in the order of kSurtMarkers
};

struct PellanDecision {
  tokenizer::TokenizerPtr tokenizer;
  std::shared_ptr<const PellanReadout> readout;
};

using DecisionContext = std::variant<SurtDecision, PellanDecision>;

}  // namespace orvanta::engine
