#pragma once
// Per-model launch configuration: fetched from the platform on every model load and cached
// under the model id; everything that later needs a model's values reads the cache.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// Fetches the model's launch configuration and caches it (typed parameters and engine
// parameters). Gives the failure's text; a failure leaves an earlier entry in force.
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
