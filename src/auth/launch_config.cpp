/*
 * Fetches a model's launch parameters, checks them and caches them in the app state under the
 * model id. ensure_model_launch_params runs the whole path and writes the two caches only after
 * the envelope, the record, the product and the bounds have passed. The cached_ functions just
 * look entries up, so they depend on an earlier successful fetch. One member specification serves
 * both reading and the key list.
 */
#include "auth/launch_config.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined; the
// frame's own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>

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
  // The message gives 1 as the lower end because 0 and below mean not set. With hi = 64, the
  // values -1, 0 and 64 pass, and 65 is reported as outside 1 to 64.
  return out_of_range<std::int32_t>(model_id, key, 1, hi, v);
}

}  // namespace

// Stops at the first value out of bounds, so the order of the checks decides which one the user is
// told about.
std::optional<std::string> launch_value_error(const ModelLaunchConfig& c, std::string_view model_id) {
  if (c.ctxPerRequest < kMinCtxPerRequest || c.ctxPerRequest > kMaxCtxPerRequest)
    return out_of_range(model_id, "ctxPerRequest", kMinCtxPerRequest, kMaxCtxPerRequest, c.ctxPerRequest);
  if (auto e = optional_count_error(model_id, "ubatchPerRequest", c.ubatchPerRequest, kMaxUbatchPerRequest)) return e;
  // The condition is written as a negated "within range" so that NaN is refused: NaN fails both
  // comparisons, whereas testing v < min or v > max would let it through.
  for (auto [key, v] : {std::pair<std::string_view, double>{"tIdle", c.tIdle}, {"tFull", c.tFull}})
    if (!(v >= kMinTokensPerSecondTarget && v <= kMaxTokensPerSecondTarget))
      return out_of_range(model_id, key, kMinTokensPerSecondTarget, kMaxTokensPerSecondTarget, v);
  if (auto e = optional_count_error(model_id, "textChunkSize", c.textChunkSize, kMaxTextChunkSize)) return e;
  if (auto e = optional_count_error(model_id, "rapidocrWorkers", c.rapidocrWorkers, kMaxRapidocrWorkers)) return e;
  return optional_count_error(model_id, "inferenceTimeoutSec", c.inferenceTimeoutSec, kMaxInferenceTimeoutSec);
}

// The handle and the id are taken by value because both are used again after the request suspends
// the coroutine.
util::Task<Status<>> ensure_model_launch_params(core::AppHandle app, std::string model_id) {
  std::string url = api_url("/supplier-client/model-launch-config?model=");
  // Encoding keeps characters such as & or # in a model id from altering the query.
  url += util::percent_encode(model_id);
  // The envelope is read whole first, its data then as the configuration, so that a value the
  // reader refuses is named.
  auto env_op = authed_get<json::Value>(app, std::move(url));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return err_text(std::move(env).error().message);
  if (env->code != 0) co_return err_text(env->message ? *env->message : std::string("获取模型加载参数失败"));
  if (!env->data) co_return err_text("模型加载参数响应数据为空");
  auto read = read_launch_config(*env->data, model_id);
  if (!read.ok()) co_return make_err(std::move(read).error());
  ModelLaunchConfig& c = read.value();

  // Looked up before the bounds, so an unknown product is the error shown even when a number is
  // off as well.
  auto product = inference::product_kind_from_value(c.productCode);
  if (!product) co_return err_text(fmt::format("模型加载参数产品未知: {} ({})", model_id, c.productCode));
  if (auto bad = launch_value_error(c, model_id)) co_return err_text(std::move(*bad));

  // Copied field by field: a new launch value reaches the engine side only if it is added here
  // too.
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
  // insert_or_assign replaces the entry of an earlier load, where insert would keep the old
  // values. No failure return follows this point.
  s.launch_params.with(
      [&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign(model_id, p); });
  // A configuration without engine parameters is stored as an empty map, which lets
  // cached_engine_params tell "none sent" from "never fetched".
  s.engine_params.with([&](std::map<std::string, std::map<std::string, std::string>>& m) {
    m.insert_or_assign(model_id, c.engineParams.value_or(std::map<std::string, std::string>{}));
  });
  co_return Status<>{};
}

inference::ModelLaunchParams cached_model_launch_params(const core::AppHandle& app, std::string_view model_id) {
  // The entry is copied inside the callback, so no reference into the shared map escapes it.
  auto hit = app.state->launch_params.with([&](const std::map<std::string, inference::ModelLaunchParams>& m) -> std::optional<inference::ModelLaunchParams> {
    auto it = m.find(std::string(model_id));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (hit) return *hit;
  // The 2048 is a literal in the log call and is not taken from the returned object; keep it in
  // step with the defaults of ModelLaunchParams.
  log::error("auth", "模型级加载参数缓存 miss（状态机破损），fallback ctx={} product=translate: model={}", 2048, model_id);
  return inference::ModelLaunchParams{};
}

// Unlike the typed parameters, a miss here is not logged or replaced by a default; the caller gets
// nullopt and decides.
std::optional<std::map<std::string, std::string>> cached_engine_params(const core::AppHandle& app,
                                                                       std::string_view model_id) {
  return app.state->engine_params.with([&](const std::map<std::string, std::map<std::string, std::string>>& m) -> std::optional<std::map<std::string, std::string>> {
    auto it = m.find(std::string(model_id));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

namespace {

// The error of a member whose value its reader refuses: the key and the reader's own text of
// what came, cut to a line.
using MemberError = std::function<std::string(std::string_view key, std::string_view error)>;

// One member read as its type T, its refusal named by `named`. Null is absent for an optional
// member only.
template <class T>
void member(json::RecordSpec& r, const MemberError& named, std::string key, bool required, T& out) {
  // The callback keeps a reference to out, so the configuration must outlive the specification.
  // named and key are copied, since the caller's MemberError may be a temporary. out is assigned
  // only after a successful read.
  r.custom(key, required, [&out, named, key](const json::Value& v) -> Status<> {
    auto read = json::read<T>(v);
    if (!read.ok()) return err_text(named ? named(key, read.error()) : read.error());
    out = std::move(read).value();
    return {};
  });
}

// The order of these calls is the order launch_config_keys reports. A member added here also needs
// its place in the positional list of read_config.
json::RecordSpec launch_config_spec(ModelLaunchConfig& d, const MemberError& named = {}) {
  json::RecordSpec r("struct ModelLaunchConfig");
  member(r, named, "ctxPerRequest", true, d.ctxPerRequest);
  member(r, named, "ubatchPerRequest", false, d.ubatchPerRequest);
  member(r, named, "productCode", true, d.productCode);
  member(r, named, "tIdle", true, d.tIdle);
  member(r, named, "tFull", true, d.tFull);
  member(r, named, "textChunkSize", false, d.textChunkSize);
  member(r, named, "rapidocrWorkers", false, d.rapidocrWorkers);
  member(r, named, "perceptionMediaMaxMb", false, d.perceptionMediaMaxMb);
  member(r, named, "inferenceTimeoutSec", false, d.inferenceTimeoutSec);
  member(r, named, "engineParams", false, d.engineParams);  // null: none
  return r;
}

// The array form may end after "tFull"; the members after it take their defaults.
Result<ModelLaunchConfig> read_config(const json::Value& v, const MemberError& named) {
  // Turns positions into keys: five elements fill ctxPerRequest to tFull and leave the later
  // counts at -1, four fail because tFull is required, and eleven exceed the list.
  auto obj = array_as_record(v,
                             {"ctxPerRequest", "ubatchPerRequest", "productCode", "tIdle", "tFull", "textChunkSize",
                              "rapidocrWorkers", "perceptionMediaMaxMb", "inferenceTimeoutSec", "engineParams"},
                             "struct ModelLaunchConfig with 10 elements");
  if (!obj.ok()) return make_err(std::move(obj).error());
  ModelLaunchConfig d;
  // The specification writes through references to d, so read_into must be given that same object.
  return launch_config_spec(d, named).read_into(obj.value(), d);
}

}  // namespace

Result<ModelLaunchConfig> read_launch_config(const json::Value& data, std::string_view model_id) {
  // Set from inside the callback while read_config runs, which finishes before the flag is read.
  bool keyed = false;  // a member's value was refused: its error names the key
  auto r = read_config(data, [&](std::string_view key, std::string_view error) {
    keyed = true;
    return fmt::format("模型 {} 加载参数 {} 非法数值: {}", model_id, key, util::cut_at_boundary(error, kShownErrorBytes));
  });
  // A keyed error already names the model and the member, so wrapping it again would repeat them.
  // What remains are failures of the record as a whole, such as a missing required key.
  if (r.ok() || keyed) return r;
  return err_text(
      fmt::format("模型 {} 加载参数无法读取: {}", model_id, util::cut_at_boundary(r.error(), kShownErrorBytes)));
}

std::vector<std::string> launch_config_keys() {
  // Serves only as a target for the references in the specification; no value is read into it.
  ModelLaunchConfig d;
  return launch_config_spec(d).keys();
}

}  // namespace orvanta::auth

orvanta::Result<orvanta::auth::ModelLaunchConfig> orvanta::json::Reader<orvanta::auth::ModelLaunchConfig>::read(
    const Value& v) {
  // The empty MemberError leaves a refused member with the reader's own text, as no model id is
  // known here.
  return auth::read_config(v, {});
}
