#include "auth/launch_config.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined; the
// frame's own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/state.hpp"
#include "auth/authed.hpp"
#include "auth/envelope.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::auth {

namespace {

template <class T>
std::string out_of_range(std::string_view model_id, std::string_view key, T lo, T hi, T v) {
  return fmt::format("模型 {} 加载参数 {} 超出范围（{} 至 {}）: {}", model_id, key, lo, hi, v);
}

// A signed value: at or below 0 is "not set"; above, at most `hi`.
std::optional<std::string> optional_count_error(std::string_view model_id, std::string_view key, std::int32_t v,
                                                std::int32_t hi) {
  if (v <= 0 || v <= hi) return std::nullopt;
  return out_of_range<std::int32_t>(model_id, key, 1, hi, v);
}

}  // namespace

std::optional<std::string> launch_value_error(const ModelLaunchConfig& c, std::string_view model_id) {
  if (c.ctxPerRequest < kMinCtxPerRequest || c.ctxPerRequest > kMaxCtxPerRequest)
    return out_of_range(model_id, "ctxPerRequest", kMinCtxPerRequest, kMaxCtxPerRequest, c.ctxPerRequest);
  if (auto e = optional_count_error(model_id, "ubatchPerRequest", c.ubatchPerRequest, kMaxUbatchPerRequest)) return e;
  for (auto [key, v] : {std::pair<std::string_view, double>{"tIdle", c.tIdle}, {"tFull", c.tFull}})
    if (!(v >= kMinTokensPerSecondTarget && v <= kMaxTokensPerSecondTarget))
      return out_of_range(model_id, key, kMinTokensPerSecondTarget, kMaxTokensPerSecondTarget, v);
  if (auto e = optional_count_error(model_id, "textChunkSize", c.textChunkSize, kMaxTextChunkSize)) return e;
  if (auto e = optional_count_error(model_id, "rapidocrWorkers", c.rapidocrWorkers, kMaxRapidocrWorkers)) return e;
  return optional_count_error(model_id, "inferenceTimeoutSec", c.inferenceTimeoutSec, kMaxInferenceTimeoutSec);
}

util::Task<Status<>> ensure_model_launch_params(core::AppHandle app, std::string model_id) {
  std::string url = api_url("/supplier-client/model-launch-config?model=");
  url += util::percent_encode(model_id);
  auto env_op = authed_get<ModelLaunchConfig>(app, std::move(url));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return err_text(std::move(env).error().message);
  if (env->code != 0) co_return err_text(env->message ? *env->message : std::string("获取模型加载参数失败"));
  if (!env->data) co_return err_text("模型加载参数响应数据为空");
  ModelLaunchConfig& c = *env->data;

  auto product = inference::product_kind_from_value(c.productCode);
  if (!product) co_return err_text(fmt::format("模型加载参数产品未知: {} ({})", model_id, c.productCode));
  if (auto bad = launch_value_error(c, model_id)) co_return err_text(std::move(*bad));

  inference::ModelLaunchParams p;
  p.tIdle = c.tIdle;
  p.tFull = c.tFull;
  p.ctxPerRequest = c.ctxPerRequest;
  p.ubatchPerRequest = c.ubatchPerRequest;
  p.textChunkSize = c.textChunkSize;
  p.rapidocrWorkers = c.rapidocrWorkers;
  p.perceptionMediaMaxMb = c.perceptionMediaMaxMb;
  p.inferenceTimeoutSec = c.inferenceTimeoutSec;
  p.product = *product;

  core::AppState& s = *app.state;
  s.launch_params.with(
      [&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign(model_id, p); });
  s.engine_params.with([&](std::map<std::string, std::map<std::string, std::string>>& m) {
    m.insert_or_assign(model_id, c.engineParams.value_or(std::map<std::string, std::string>{}));
  });
  co_return Status<>{};
}

inference::ModelLaunchParams cached_model_launch_params(const core::AppHandle& app, std::string_view model_id) {
  auto hit = app.state->launch_params.with([&](const std::map<std::string, inference::ModelLaunchParams>& m) -> std::optional<inference::ModelLaunchParams> {
    auto it = m.find(std::string(model_id));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (hit) return *hit;
  log::error("auth", "模型级加载参数缓存 miss（状态机破损），fallback ctx={} product=translate: model={}", 2048, model_id);
  return inference::ModelLaunchParams{};
}

std::optional<std::map<std::string, std::string>> cached_engine_params(const core::AppHandle& app,
                                                                       std::string_view model_id) {
  return app.state->engine_params.with([&](const std::map<std::string, std::map<std::string, std::string>>& m) -> std::optional<std::map<std::string, std::string>> {
    auto it = m.find(std::string(model_id));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

namespace {

json::RecordSpec launch_config_spec(ModelLaunchConfig& d) {
  json::RecordSpec r("struct ModelLaunchConfig");
  r.required("ctxPerRequest", d.ctxPerRequest);
  r.defaulted("ubatchPerRequest", d.ubatchPerRequest);
  r.required("productCode", d.productCode);
  r.required("tIdle", d.tIdle);
  r.required("tFull", d.tFull);
  r.defaulted("textChunkSize", d.textChunkSize);
  r.defaulted("rapidocrWorkers", d.rapidocrWorkers);
  r.defaulted("perceptionMediaMaxMb", d.perceptionMediaMaxMb);
  r.defaulted("inferenceTimeoutSec", d.inferenceTimeoutSec);
  r.optional("engineParams", d.engineParams);
  return r;
}

}  // namespace

std::vector<std::string> launch_config_keys() {
  ModelLaunchConfig d;
  return launch_config_spec(d).keys();
}

}  // namespace orvanta::auth

orvanta::Result<orvanta::auth::ModelLaunchConfig> orvanta::json::Reader<orvanta::auth::ModelLaunchConfig>::read(
    const Value& v) {
  // The array form may end after "tFull"; the members after it take their defaults.
  auto obj = auth::array_as_record(v,
                                   {"ctxPerRequest", "ubatchPerRequest", "productCode", "tIdle", "tFull", "textChunkSize",
                                    "rapidocrWorkers", "perceptionMediaMaxMb", "inferenceTimeoutSec", "engineParams"},
                                   "struct ModelLaunchConfig with 10 elements");
  if (!obj.ok()) return make_err(std::move(obj).error());
  auth::ModelLaunchConfig d;
  return auth::launch_config_spec(d).read_into(obj.value(), d);
}
