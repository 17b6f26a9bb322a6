#pragma once
// Per-model launch configuration: fetched from the platform on every model load and cached
// under the model id; everything that later needs a model's values reads the cache.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::auth {

struct ModelLaunchConfig {
  std::uint32_t ctxPerRequest = 0;
  std::int32_t ubatchPerRequest = -1;
  std::string productCode;
  double tIdle = 0;
  double tFull = 0;
  std::int32_t textChunkSize = -1;
  std::int32_t rapidocrWorkers = -1;
  std::int32_t perceptionMediaMaxMb = -1;
  std::int32_t inferenceTimeoutSec = -1;
  std::optional<std::map<std::string, std::string>> engineParams;
};

// The bounds of the launch configuration's values (both ends included). A signed value at or
// below 0 means "not set" (the engine's own default) and passes. A ctxPerRequest of 0 starts the
// engine with the model's own context (--ctx-size 0, one slot); a target of 0 tokens per second
// asks no speed of a task (the sizing then leaves the gate to the memory and the mode's cap).
inline constexpr std::uint32_t kMinCtxPerRequest = 0, kMaxCtxPerRequest = 1u << 20;
inline constexpr double kMinTokensPerSecondTarget = 0, kMaxTokensPerSecondTarget = 10000;
inline constexpr std::int32_t kMaxUbatchPerRequest = 65536;
inline constexpr std::int32_t kMaxTextChunkSize = 10000;
inline constexpr std::int32_t kMaxRapidocrWorkers = 64;
inline constexpr std::int32_t kMaxInferenceTimeoutSec = 86400;

// The first value of the configuration outside its bound, in the order of the record:
// "模型 {} 加载参数 {} 超出范围（{} 至 {}）: {}"; nothing when every value is within.
std::optional<std::string> launch_value_error(const ModelLaunchConfig& c, std::string_view model_id);

// The configuration from the data of the platform's answer: a value its type refuses (a negative
// or overflowing count, 2048.0, null on a key with a default, a number among the engine's texts)
// gives "模型 {} 加载参数 {} 非法数值: {the reader's text of what came}", anything else that
// is no configuration "模型 {} 加载参数无法读取: {…}"; each cut to kShownErrorBytes.
inline constexpr std::size_t kShownErrorBytes = 160;
Result<ModelLaunchConfig> read_launch_config(const json::Value& data, std::string_view model_id);

// The keys the reader of a launch configuration reads, in its order ("engineParams" holds the
// engine's own keys: sd::kRecipeKeys, crispasr::kRecipeKeys).
std::vector<std::string> launch_config_keys();

// Fetches the model's launch configuration and caches it (typed parameters and engine
// parameters). Gives the failure's text (a value outside its bound is one, launch_value_error);
// a failure leaves an earlier entry in force.
util::Task<Status<>> ensure_model_launch_params(core::AppHandle app, std::string model_id);
// A copy of the model's cached parameters; the fallback (with an error log line) on a miss.
inference::ModelLaunchParams cached_model_launch_params(const core::AppHandle& app, std::string_view model_id);
// A copy of the model's engine parameters (empty when the platform sent none); none when the
// model's configuration was never fetched.
std::optional<std::map<std::string, std::string>> cached_engine_params(const core::AppHandle& app,
                                                                       std::string_view model_id);

}  // namespace orvanta::auth

template <>
struct orvanta::json::Reader<orvanta::auth::ModelLaunchConfig> {
  static Result<orvanta::auth::ModelLaunchConfig> read(const Value& v);
};
