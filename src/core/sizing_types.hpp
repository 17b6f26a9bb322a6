#pragma once
// Records of concurrency sizing shared across subsystems.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/enum_values.hpp"

namespace orvanta::inference {

enum class ConcurrencyMode { Idle, Full };
inline std::string_view to_string(ConcurrencyMode m) { return m == ConcurrencyMode::Full ? "full" : "idle"; }

// One mode profile of the concurrency settings.
struct ProfileConfig {
  double vramRatio = 0.15;
  std::uint32_t modeCap = 16;
  double bandwidthGain = 1.0;
};

// The node's concurrency settings; built-in defaults until the remote configuration arrives.
struct ConcurrencyLimits {
  double minTokensPerSecond = 16.0;
  double emaAlpha = 0.3;
  std::uint32_t hysteresisBeats = 3;
  std::uint32_t gpuExternalPauseUtil = 90;
  std::uint32_t gpuExternalResumeUtil = 50;
  std::uint32_t gpuExternalPauseBeats = 3;
  std::uint32_t gpuExternalResumeBeats = 4;
  std::uint64_t gpuExternalSampleSec = 5;
  std::uint64_t vramOverheadMb = 1024;
  ProfileConfig idle{0.15, 16, 1.0};
  ProfileConfig full{0.85, 32, 1.0};
};

// The product a model serves, from its launch configuration's "productCode".
enum class ProductKind { Translate, Chat, Stt, Tts, Ocr, Decision, Meeting, Image };

// The platform's code of each product: the one table of the codes the client accepts (a code of
// no kind refuses the model's launch configuration). Empty past the last kind; no default, so a
// kind without its code does not compile.
constexpr std::string_view product_code(ProductKind k) {
  switch (k) {
    case ProductKind::Translate: return "translate";
    case ProductKind::Chat: return "chat";
    case ProductKind::Stt: return "stt";
    case ProductKind::Tts: return "tts";
    case ProductKind::Ocr: return "ocr";
    case ProductKind::Decision: return "decision";
    case ProductKind::Meeting: return "meeting";
    case ProductKind::Image: return "image";
  }
  return {};
}

// The kind whose code is `code`, byte for byte; none for any other text.
constexpr std::optional<ProductKind> product_kind_from_value(std::string_view code) {
  for (ProductKind k : util::named_values<ProductKind, product_code>())
    if (product_code(k) == code) return k;
  return std::nullopt;
}

// Launch parameters of one model; -1 in a signed field means "not set".
struct ModelLaunchParams {
  double tIdle = 60.0;
  double tFull = 30.0;
  std::uint32_t ctxPerRequest = 2048;
  std::int32_t ubatchPerRequest = -1;
  std::int32_t textChunkSize = -1;
  std::int32_t rapidocrWorkers = -1;
  std::int32_t perceptionMediaMaxMb = -1;
  std::int32_t inferenceTimeoutSec = -1;
  // Kept with the record as the platform sent it; no step of the client branches on it.
  ProductKind product = ProductKind::Translate;
};

// What calc_startup decides for a llama instance.
struct StartupConcurrency {
  std::uint32_t n_memory = 1;          // request contexts that fit the video memory budget
  std::uint32_t n_compute_static = 1;  // tasks the seed throughput serves at the required speed
  std::uint32_t np = 1;                // llama-server slot count
  std::uint32_t gate = 1;              // initial limit of the admission gate
  bool operator==(const StartupConcurrency&) const = default;
};

// Architecture numbers read from a GGUF header. A head count the header gives one value per
// layer is kept per layer; head_count and head_count_kv are then the first layer's (the count
// llama.cpp itself takes for the model as a whole).
struct ModelArch {
  std::uint64_t block_count = 0;
  std::uint64_t embedding_length = 0;
  std::uint64_t head_count = 0;
  std::uint64_t head_count_kv = 0;
  // attention.key_length, attention.value_length; 0: absent (embedding_length ÷ head_count).
  std::uint64_t key_length = 0;
  std::uint64_t value_length = 0;
  // One value per layer when the header gives an array; empty: head_count (head_count_kv) in
  // every layer.
  std::vector<std::uint64_t> layer_head_count;
  std::vector<std::uint64_t> layer_head_count_kv;
  // The context the model was trained for (context_length); 0: absent.
  std::uint64_t context_length = 0;
  // Tokens of the vocabulary (tokenizer.ggml.tokens, else vocab_size); 0: unknown.
  std::uint64_t vocab_size = 0;
  // Whether attention.sliding_window is set (the engine then builds a second attention mask).
  bool sliding_window = false;
  bool operator==(const ModelArch&) const = default;
};

}  // namespace orvanta::inference
