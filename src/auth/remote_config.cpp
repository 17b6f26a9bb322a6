#include "auth/remote_config.hpp"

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

json::RecordSpec profile_spec(inference::ProfileConfig& p) {
  json::RecordSpec r("struct ProfileConfig");
  r.required("vramRatio", p.vramRatio);
  r.required("modeCap", p.modeCap);
  r.required("bandwidthGain", p.bandwidthGain);
  return r;
}

Result<inference::ProfileConfig> read_profile(const json::Value& v) {
  inference::ProfileConfig p;
  return profile_spec(p).read_into(v, p, /*allow_array=*/true);
}

// An optional profile member: null or missing is no profile.
std::function<Status<>(const json::Value&)> profile_member(std::optional<inference::ProfileConfig>& out) {
  return [&out](const json::Value& v) -> Status<> {
    if (v.is_null()) return {};
    auto p = read_profile(v);
    if (!p.ok()) return make_err(std::move(p).error());
    out = p.value();
    return {};
  };
}

// The value when within [lo, hi] (NaN never is), else the fallback, logged.
template <class T>
T bounded(std::string_view key, T v, T lo, T hi, T fallback) {
  if (v >= lo && v <= hi) return v;
  log::warn("auth", "远程配置 {} 超出范围（{} 至 {}）: {}，沿用默认值 {}", key, lo, hi, v, fallback);
  return fallback;
}

inference::ProfileConfig bounded_profile(std::string_view mode, const inference::ProfileConfig& p,
                                         const inference::ProfileConfig& built_in) {
  inference::ProfileConfig out;
  out.vramRatio = bounded(fmt::format("{}.vramRatio", mode), p.vramRatio, kMinRatio, kMaxRatio, built_in.vramRatio);
  out.modeCap = bounded(fmt::format("{}.modeCap", mode), p.modeCap, kMinModeCap, kMaxModeCap, built_in.modeCap);
  out.bandwidthGain = bounded(fmt::format("{}.bandwidthGain", mode), p.bandwidthGain, kMinBandwidthGain,
                              kMaxBandwidthGain, built_in.bandwidthGain);
  return out;
}

}  // namespace

json::ordered_json RemoteConfig::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  json::ordered_json w = json::ordered_json::object();
  w["minAmount"] = withdrawal.minAmount;
  w["singleMaxAmount"] = withdrawal.singleMaxAmount;
  w["dailyMaxAmount"] = withdrawal.dailyMaxAmount;
  json::ordered_json h = json::ordered_json::object();
  h["intervalSec"] = heartbeat.intervalSec;
  h["metricIntervalSec"] = heartbeat.metricIntervalSec;
  json::ordered_json i = json::ordered_json::object();
  i["totalSec"] = inference.totalSec;
  json::ordered_json p = json::ordered_json::array();
  for (const auto& prod : products) {
    json::ordered_json e = json::ordered_json::object();
    e["code"] = prod.code;
    e["displayName"] = prod.displayName;
    p.push_back(std::move(e));
  }
  j["withdrawal"] = std::move(w);
  j["heartbeat"] = std::move(h);
  j["inference"] = std::move(i);
  j["feedbackLogEnabled"] = feedbackLogEnabled;
  j["products"] = std::move(p);
  return j;
}

inference::ConcurrencyLimits ConcurrencyConfig::to_limits() const {
  const inference::ConcurrencyLimits d;  // built-in defaults, profiles included
  inference::ConcurrencyLimits l;
  l.minTokensPerSecond = bounded("minTokensPerSecond", minTokensPerSecond, kMinTokS, kMaxTokS, d.minTokensPerSecond);
  l.emaAlpha = bounded("emaAlpha", emaAlpha, kMinRatio, kMaxRatio, d.emaAlpha);
  l.hysteresisBeats = bounded("hysteresisBeats", hysteresisBeats, kMinBeats, kMaxBeats, d.hysteresisBeats);
  l.gpuExternalPauseUtil =
      bounded("gpuExternalPauseUtil", gpuExternalPauseUtil, 0u, kMaxUtilPercent, d.gpuExternalPauseUtil);
  l.gpuExternalResumeUtil =
      bounded("gpuExternalResumeUtil", gpuExternalResumeUtil, 0u, kMaxUtilPercent, d.gpuExternalResumeUtil);
  l.gpuExternalPauseBeats =
      bounded("gpuExternalPauseBeats", gpuExternalPauseBeats, kMinBeats, kMaxBeats, d.gpuExternalPauseBeats);
  l.gpuExternalResumeBeats =
      bounded("gpuExternalResumeBeats", gpuExternalResumeBeats, kMinBeats, kMaxBeats, d.gpuExternalResumeBeats);
  l.gpuExternalSampleSec =
      bounded<std::uint64_t>("gpuExternalSampleSec", gpuExternalSampleSec, 1, kMaxSampleSec, d.gpuExternalSampleSec);
  l.vramOverheadMb = bounded<std::uint64_t>("vramOverheadMb", vramOverheadMb, 0, kMaxVramOverheadMb, d.vramOverheadMb);
  if (idle) l.idle = bounded_profile("idle", *idle, d.idle);
  if (full) l.full = bounded_profile("full", *full, d.full);
  return l;
}

util::Task<Result<inference::ConcurrencyLimits>> fetch_concurrency_limits(core::AppHandle app) {
  std::optional<gpu::GpuInfo> gpu = app.state->gpu_info.get();
  if (!gpu) {
    log::warn("auth", "backend 未检测完成，并发系数沿用内置默认值");
    co_return inference::ConcurrencyLimits{};
  }
  std::string url = api_url("/supplier-client/concurrency-profile?platform=linux&backend=");
  url += util::percent_encode(gpu::platform_name(gpu->backend));

  auto env_op = authed_get<ConcurrencyConfig>(app, std::move(url));

  auto env = co_await std::move(env_op);
  if (!env.ok()) {
    log::warn("auth", "拉取并发系数失败: {}", env.error().message);
    co_return err_text(std::move(env).error().message);
  }
  if (env->code != 0) {
    log::warn("auth", "并发系数响应异常");
    co_return err_text("并发系数响应异常");
  }
  if (!env->data) {
    log::warn("auth", "并发系数响应数据为空，沿用内置默认值");
    co_return inference::ConcurrencyLimits{};
  }
  co_return env->data->to_limits();
}

util::Task<Status<>> fetch_and_cache_config(core::AppHandle app) {
  core::AppState& s = *app.state;
  if (!s.access_token.get()) co_return err_text("未登录，无法拉取远程配置");

  auto env_op = authed_get<RemoteConfig>(app, api_url("/supplier-client/config"));

  auto env = co_await std::move(env_op);
  if (!env.ok()) {
    log::warn("auth", "拉取远程配置失败: {}", env.error().message);
    co_return err_text(std::move(env).error().message);
  }
  if (env->code != 0) {
    log::warn("auth", "远程配置响应异常");
    co_return err_text("远程配置响应异常");
  }
  if (!env->data) co_return err_text("远程配置响应数据为空");
  const RemoteConfig& cfg = *env->data;

  std::optional<std::uint64_t> total = cfg.inference.totalSec;
  if (*total < kMinInferenceTotalSec || *total > kMaxInferenceTotalSec) {
    log::warn("auth", "远程配置 inference.totalSec 超出范围（{} 至 {}）: {}，沿用客户端默认超时", kMinInferenceTotalSec,
              kMaxInferenceTotalSec, *total);
    total.reset();
  }
  s.inference_timeout_sec.set(total);
  s.heartbeat_interval_sec.set(bounded("heartbeat.intervalSec", cfg.heartbeat.intervalSec, kMinIntervalSec,
                                       kMaxIntervalSec, kDefaultHeartbeatIntervalSec));
  s.metric_interval_sec.set(bounded("heartbeat.metricIntervalSec", cfg.heartbeat.metricIntervalSec, kMinIntervalSec,
                                    kMaxIntervalSec, kDefaultMetricIntervalSec));

  auto limits_op = fetch_concurrency_limits(app);

  auto limits = co_await std::move(limits_op);
  if (!limits.ok()) co_return make_err(std::move(limits).error());

  log::info("auth", "远程配置已缓存，推理超时={}s 心跳间隔={}s 采样间隔={}s 并发SLO={}tok/s", cfg.inference.totalSec,
            cfg.heartbeat.intervalSec, cfg.heartbeat.metricIntervalSec, limits->minTokensPerSecond);
  s.concurrency_limits.set(limits.value());
  co_return Status<>{};
}

util::Task<core::AppResult<RemoteConfig>> get_remote_config(core::AppHandle app) {
  auto env_op = authed_get<RemoteConfig>(app, api_url("/supplier-client/config"));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code != 0) co_return make_err(refusal(env->message, "获取配置失败"));
  if (!env->data) co_return core::app_err(std::string(kEmptyData));
  co_return std::move(*env->data);
}

util::Task<bool> is_feedback_log_enabled(core::AppHandle app) {
  auto env_op = authed_get<RemoteConfig>(app, api_url("/supplier-client/config"));
  auto env = co_await std::move(env_op);
  if (!env.ok() || env->code != 0 || !env->data) co_return false;
  co_return env->data->feedbackLogEnabled;
}

}  // namespace orvanta::auth

using orvanta::Result;
using orvanta::json::Value;

namespace orvanta::auth {

namespace {

json::RecordSpec withdrawal_spec(WithdrawalConfig& d) {
  json::RecordSpec r("struct WithdrawalConfig");
  r.required("minAmount", d.minAmount);
  r.required("singleMaxAmount", d.singleMaxAmount);
  r.required("dailyMaxAmount", d.dailyMaxAmount);
  return r;
}

json::RecordSpec heartbeat_spec(HeartbeatConfig& d) {
  json::RecordSpec r("struct HeartbeatConfig");
  r.required("intervalSec", d.intervalSec);
  r.required("metricIntervalSec", d.metricIntervalSec);
  return r;
}

json::RecordSpec inference_spec(InferenceConfig& d) {
  json::RecordSpec r("struct InferenceConfig");
  r.required("totalSec", d.totalSec);
  return r;
}

json::RecordSpec product_spec(RemoteProductInfo& d) {
  json::RecordSpec r("struct RemoteProductInfo");
  r.required("code", d.code);
  r.required("displayName", d.displayName);
  return r;
}

json::RecordSpec remote_config_spec(RemoteConfig& d) {
  json::RecordSpec r("struct RemoteConfig");
  r.required("withdrawal", d.withdrawal);
  r.required("heartbeat", d.heartbeat);
  r.required("inference", d.inference);
  r.required("feedbackLogEnabled", d.feedbackLogEnabled);
  r.defaulted("products", d.products);
  return r;
}

json::RecordSpec concurrency_spec(ConcurrencyConfig& d) {
  json::RecordSpec r("struct ConcurrencyConfig");
  r.required("minTokensPerSecond", d.minTokensPerSecond);
  r.required("emaAlpha", d.emaAlpha);
  r.required("hysteresisBeats", d.hysteresisBeats);
  r.required("gpuExternalPauseUtil", d.gpuExternalPauseUtil);
  r.required("gpuExternalResumeUtil", d.gpuExternalResumeUtil);
  r.required("gpuExternalPauseBeats", d.gpuExternalPauseBeats);
  r.required("gpuExternalResumeBeats", d.gpuExternalResumeBeats);
  r.required("gpuExternalSampleSec", d.gpuExternalSampleSec);
  r.required("vramOverheadMb", d.vramOverheadMb);
  r.custom("idle", false, profile_member(d.idle));
  r.custom("full", false, profile_member(d.full));
  return r;
}

}  // namespace

std::vector<std::string> remote_config_keys() {
  RemoteConfig d;
  RemoteProductInfo product;
  std::vector<std::string> out;
  for (const auto& k : remote_config_spec(d).keys()) {
    if (k == "withdrawal") {
      json::append_keys(out, k + ".", withdrawal_spec(d.withdrawal).keys());
    } else if (k == "heartbeat") {
      json::append_keys(out, k + ".", heartbeat_spec(d.heartbeat).keys());
    } else if (k == "inference") {
      json::append_keys(out, k + ".", inference_spec(d.inference).keys());
    } else {
      out.push_back(k);
      if (k == "products") json::append_keys(out, k + "[].", product_spec(product).keys());
    }
  }
  return out;
}

std::vector<std::string> concurrency_config_keys() {
  ConcurrencyConfig d;
  inference::ProfileConfig profile;
  std::vector<std::string> out;
  for (const auto& k : concurrency_spec(d).keys()) {
    if (k == "idle" || k == "full")
      json::append_keys(out, k + ".", profile_spec(profile).keys());
    else
      out.push_back(k);
  }
  return out;
}

}  // namespace orvanta::auth

Result<orvanta::auth::WithdrawalConfig> orvanta::json::Reader<orvanta::auth::WithdrawalConfig>::read(const Value& v) {
  auth::WithdrawalConfig d;
  return auth::withdrawal_spec(d).read_into(v, d, true);
}

Result<orvanta::auth::HeartbeatConfig> orvanta::json::Reader<orvanta::auth::HeartbeatConfig>::read(const Value& v) {
  auth::HeartbeatConfig d;
  return auth::heartbeat_spec(d).read_into(v, d, true);
}

Result<orvanta::auth::InferenceConfig> orvanta::json::Reader<orvanta::auth::InferenceConfig>::read(const Value& v) {
  auth::InferenceConfig d;
  return auth::inference_spec(d).read_into(v, d, true);
}

Result<orvanta::auth::RemoteProductInfo> orvanta::json::Reader<orvanta::auth::RemoteProductInfo>::read(
    const Value& v) {
  auth::RemoteProductInfo d;
  return auth::product_spec(d).read_into(v, d, true);
}

Result<orvanta::auth::RemoteConfig> orvanta::json::Reader<orvanta::auth::RemoteConfig>::read(const Value& v) {
  // The array form may leave out "products", which has a default.
  auto obj = auth::array_as_record(v, {"withdrawal", "heartbeat", "inference", "feedbackLogEnabled", "products"},
                                   "struct RemoteConfig with 5 elements");
  if (!obj.ok()) return make_err(std::move(obj).error());
  auth::RemoteConfig d;
  return auth::remote_config_spec(d).read_into(obj.value(), d, false);
}

Result<orvanta::auth::ConcurrencyConfig> orvanta::json::Reader<orvanta::auth::ConcurrencyConfig>::read(
    const Value& v) {
  auth::ConcurrencyConfig d;
  return auth::concurrency_spec(d).read_into(v, d, true);
}
