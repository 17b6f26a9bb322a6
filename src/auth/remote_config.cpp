/*
 * Turns the platform's JSON answers into typed configuration and puts the bounded values into
 * AppState. Two reading manners meet here: the remote configuration is strict, so one member of
 * the wrong type fails the whole answer, while the concurrency profile is lenient, so a bad number
 * is only noted and later replaced by its built-in value in to_limits. fetch_and_cache_config
 * drives both in turn, storing the time-out and intervals from the first answer before it asks for
 * the second. Each record has one spec function, which serves its reader as well as the key lists
 * at the end.
 */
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

using Unreadable = std::map<std::string, std::string>;

// A required number of the profile read as its type; a value the type cannot hold is noted under
// `shown` (the key as the log names it) and leaves the member as it was.
template <class T>
void lenient(json::RecordSpec& r, const std::string& key, T& out, Unreadable& unreadable, std::string shown) {
  // The reader reports success even for a refused value, so one bad number does not stop the rest
  // of the record. `out` and `unreadable` are held by reference and must outlive the spec, while
  // `shown` is moved in because the parameter ends with this call.
  r.custom(key, true, [&out, &unreadable, shown = std::move(shown)](const json::Value& v) -> Status<> {
    auto read = json::read<T>(v);
    if (read.ok()) out = read.value();
    else unreadable.insert_or_assign(shown, std::string(util::cut_at_boundary(read.error(), 160)));
    return {};
  });
}

// The names noted here, such as "idle." + "modeCap", must equal the ones bounded_profile builds.
// If they differ, taken misses the note and treats the untouched member as a value that was sent.
json::RecordSpec profile_spec(inference::ProfileConfig& p, Unreadable& unreadable, const std::string& prefix) {
  json::RecordSpec r("struct ProfileConfig");
  lenient(r, "vramRatio", p.vramRatio, unreadable, prefix + "vramRatio");
  lenient(r, "modeCap", p.modeCap, unreadable, prefix + "modeCap");
  lenient(r, "bandwidthGain", p.bandwidthGain, unreadable, prefix + "bandwidthGain");
  return r;
}

// An optional profile member: null or missing is no profile.
std::function<Status<>(const json::Value&)> profile_member(std::optional<inference::ProfileConfig>& out,
                                                           Unreadable& unreadable, std::string prefix) {
  // Reads into a local profile and assigns `out` only on success, so a profile that is no record
  // fails the read and leaves `out` empty. A profile with a bad number still counts as present,
  // its fault kept in `unreadable`.
  return [&out, &unreadable, prefix = std::move(prefix)](const json::Value& v) -> Status<> {
    if (v.is_null()) return {};
    inference::ProfileConfig p;
    auto read = profile_spec(p, unreadable, prefix).read_into(v, p, /*allow_array=*/true);
    if (!read.ok()) return make_err(std::move(read).error());
    out = read.value();
    return {};
  };
}

// The value when within [lo, hi] (NaN never is), else the fallback, logged.
template <class T>
T bounded(std::string_view key, T v, T lo, T hi, T fallback) {
  // Written as "inside" rather than "not outside" on purpose: with v < lo || v > hi both
  // comparisons are false for NaN, and it would pass. Both ends are accepted, so with 1 to 3600 a
  // 3600 stays and a 3601 becomes the fallback.
  if (v >= lo && v <= hi) return v;
  log::warn("auth", "远程配置 {} 超出范围（{} 至 {}）: {}，沿用默认值 {}", key, lo, hi, v, fallback);
  return fallback;
}

// A profile member: the fallback, logged, when its value was no value of its type; else bounded.
template <class T>
T taken(const Unreadable& unreadable, std::string_view key, T v, T lo, T hi, T fallback) {
  // The note has to be looked up before the bounds. A hysteresisBeats sent as -1 leaves the member
  // at its initial 0, which lies within 0 to 100 and would otherwise be taken as a real setting.
  if (auto it = unreadable.find(std::string(key)); it != unreadable.end()) {
    log::warn("auth", "远程配置 {} 非法数值（{}），沿用默认值 {}", key, it->second, fallback);
    return fallback;
  }
  return bounded(key, v, lo, hi, fallback);
}

// `mode` is the key of the profile without its dot ("idle" or "full"). Each member falls back by
// itself, so one bad number costs only that member and the other two keep what the platform sent.
inference::ProfileConfig bounded_profile(const Unreadable& unreadable, std::string_view mode,
                                         const inference::ProfileConfig& p, const inference::ProfileConfig& built_in) {
  inference::ProfileConfig out;
  out.vramRatio = taken(unreadable, fmt::format("{}.vramRatio", mode), p.vramRatio, kMinVramRatio, kMaxVramRatio,
                        built_in.vramRatio);
  out.modeCap =
      taken(unreadable, fmt::format("{}.modeCap", mode), p.modeCap, kMinModeCap, kMaxModeCap, built_in.modeCap);
  out.bandwidthGain = taken(unreadable, fmt::format("{}.bandwidthGain", mode), p.bandwidthGain, kMinBandwidthGain,
                            kMaxBandwidthGain, built_in.bandwidthGain);
  return out;
}

// The pause and resume thresholds of the external load, checked as a pair.
void bound_pause_pair(inference::ConcurrencyLimits& l, const inference::ConcurrencyLimits& d) {
  // Both values are replaced together, because one sent value beside one default could again be
  // out of order. Pause 50 with resume 60 are each valid percentages, yet 60 > 50 makes the pair
  // unusable and both defaults are taken.
  if (pause_pair_sound(l.gpuExternalPauseUtil, l.gpuExternalResumeUtil)) return;
  log::warn("auth", "远程配置 gpuExternalPauseUtil/gpuExternalResumeUtil 不成对（须 1 ≤ 恢复 ≤ 暂停）: {} / {}，沿用默认值 {} / {}",
            l.gpuExternalPauseUtil, l.gpuExternalResumeUtil, d.gpuExternalPauseUtil, d.gpuExternalResumeUtil);
  l.gpuExternalPauseUtil = d.gpuExternalPauseUtil;
  l.gpuExternalResumeUtil = d.gpuExternalResumeUtil;
}

// The configuration's envelope, its data read by read_remote_config: a member of the wrong type
// fails naming its key and what came.
util::Task<core::AppResult<ApiResponse<RemoteConfig>>> fetch_config(core::AppHandle app) {
  // Asked for as a plain json::Value, so that decoding happens below in read_remote_config, whose
  // error can name the refused key.
  auto env_op = authed_get<json::Value>(app, api_url("/supplier-client/config"));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  ApiResponse<RemoteConfig> out;
  out.code = env->code;
  out.message = std::move(env->message);
  // With a code other than 0 the data is not read and stays empty; code and message still go back,
  // so callers must check the code before they look at the data.
  if (env->code == 0 && env->data) {
    auto read = read_remote_config(*env->data);
    if (!read.ok()) co_return core::app_err(std::move(read).error());
    out.data = std::move(read).value();
  }
  co_return out;
}

}  // namespace

// The lower bound on resume also covers pause, since resume ≤ pause then forces pause to be at
// least 1. Equal values such as 80 and 80 pass, while 0 and 0 fail.
bool pause_pair_sound(std::uint32_t pause_util, std::uint32_t resume_util) {
  return resume_util >= 1 && resume_util <= pause_util;
}

// ordered_json keeps the order of insertion, so the order of the assignments to `j` is the order
// the page receives, whatever the order in which the parts are built.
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
  // Started as an array, so that a configuration without products gives [] and not null.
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

// Each scalar goes through taken with the same key that concurrency_spec noted it under; a key
// changed in one place must change in the other. The result is complete whatever was sent, since
// each refused value has a built-in one to take its place.
inference::ConcurrencyLimits ConcurrencyConfig::to_limits() const {
  const inference::ConcurrencyLimits d;  // built-in defaults, profiles included
  inference::ConcurrencyLimits l;
  const Unreadable& u = unreadable;
  l.minTokensPerSecond = taken(u, "minTokensPerSecond", minTokensPerSecond, kMinTokS, kMaxTokS, d.minTokensPerSecond);
  l.emaAlpha = taken(u, "emaAlpha", emaAlpha, kMinRatio, kMaxRatio, d.emaAlpha);
  l.hysteresisBeats = taken(u, "hysteresisBeats", hysteresisBeats, kMinBeats, kMaxBeats, d.hysteresisBeats);
  // The pair is first bounded one by one from 0. A resume of 0 gets through here and is refused by
  // the pair check below.
  l.gpuExternalPauseUtil =
      taken(u, "gpuExternalPauseUtil", gpuExternalPauseUtil, 0u, kMaxUtilPercent, d.gpuExternalPauseUtil);
  l.gpuExternalResumeUtil =
      taken(u, "gpuExternalResumeUtil", gpuExternalResumeUtil, 0u, kMaxUtilPercent, d.gpuExternalResumeUtil);
  // Must follow both single bounds, for it compares the values that would be used: a pause of 150
  // has by now become the default, and that default is held against the resume that was sent.
  bound_pause_pair(l, d);
  l.gpuExternalPauseBeats =
      taken(u, "gpuExternalPauseBeats", gpuExternalPauseBeats, kMinBeats, kMaxBeats, d.gpuExternalPauseBeats);
  l.gpuExternalResumeBeats =
      taken(u, "gpuExternalResumeBeats", gpuExternalResumeBeats, kMinBeats, kMaxBeats, d.gpuExternalResumeBeats);
  // The type is spelled out because a plain 0 is an int, and T could not be deduced from it
  // together with the 64-bit values.
  l.gpuExternalSampleSec =
      taken<std::uint64_t>(u, "gpuExternalSampleSec", gpuExternalSampleSec, 0, kMaxSampleSec, d.gpuExternalSampleSec);
  l.vramOverheadMb = taken<std::uint64_t>(u, "vramOverheadMb", vramOverheadMb, 0, kMaxVramOverheadMb, d.vramOverheadMb);
  // A profile that was not sent leaves the built-in one that `l` was constructed with, and nothing
  // is logged for it.
  if (idle) l.idle = bounded_profile(u, "idle", *idle, d.idle);
  if (full) l.full = bounded_profile(u, "full", *full, d.full);
  return l;
}

// Missing knowledge counts as success with the built-in limits: no detected GPU (no request is
// made then) or an answer without data. A failed request or a code other than 0 is an error, so
// that the caller can tell it from defaults.
util::Task<Result<inference::ConcurrencyLimits>> fetch_concurrency_limits(core::AppHandle app) {
  std::optional<gpu::GpuInfo> gpu = app.state->gpu_info.get();
  if (!gpu) {
    log::warn("auth", "backend 未检测完成，并发系数沿用内置默认值");
    co_return inference::ConcurrencyLimits{};
  }
  std::string url = api_url("/supplier-client/concurrency-profile?platform=linux&backend=");
  // The name becomes part of a query string, so characters with a meaning in a URL must be
  // encoded.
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
  // The values are still as sent up to this point; bounds and fallbacks are applied in this call.
  co_return env->data->to_limits();
}

// The two requests are not one transaction. When the second fails, its error is returned, but the
// time-out and intervals stored from the first remain in force and concurrency_limits keeps its
// earlier value.
util::Task<Status<>> fetch_and_cache_config(core::AppHandle app) {
  core::AppState& s = *app.state;
  // Checked first, so that without a login no request goes out.
  if (!s.access_token.get()) co_return err_text("未登录，无法拉取远程配置");

  auto env_op = fetch_config(app);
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

  // An optional, because a time-out outside its bound has no substitute number here: 0 or 86401
  // clears the slot, while 86400 is stored. The value was just assigned, so it can be dereferenced
  // until the reset.
  std::optional<std::uint64_t> total = cfg.inference.totalSec;
  if (*total < kMinInferenceTotalSec || *total > kMaxInferenceTotalSec) {
    log::warn("auth", "远程配置 inference.totalSec 超出范围（{} 至 {}）: {}，沿用客户端默认超时", kMinInferenceTotalSec,
              kMaxInferenceTotalSec, *total);
    total.reset();
  }
  s.inference_timeout_sec.set(total);
  // No lookup of unreadable values is needed, since read_remote_config has already failed the
  // answer for those. Only the range is left to check: an interval of 0 becomes 10 here, and 30
  // for the metric interval below.
  s.heartbeat_interval_sec.set(bounded("heartbeat.intervalSec", cfg.heartbeat.intervalSec, kMinIntervalSec,
                                       kMaxIntervalSec, kDefaultHeartbeatIntervalSec));
  s.metric_interval_sec.set(bounded("heartbeat.metricIntervalSec", cfg.heartbeat.metricIntervalSec, kMinIntervalSec,
                                    kMaxIntervalSec, kDefaultMetricIntervalSec));

  auto limits_op = fetch_concurrency_limits(app);

  auto limits = co_await std::move(limits_op);
  if (!limits.ok()) co_return make_err(std::move(limits).error());

  // The values in force, after the bounds.
  log::info("auth", "远程配置已缓存，推理超时={} 心跳间隔={}s 采样间隔={}s 并发SLO={}tok/s",
            total ? fmt::format("{}s", *total) : std::string("客户端默认"), s.heartbeat_interval_sec.get(),
            s.metric_interval_sec.get(), limits->minTokensPerSecond);
  // Stored only after the second request has succeeded, and as a whole, so members of two
  // different profiles are not mixed.
  s.concurrency_limits.set(limits.value());
  co_return Status<>{};
}

// Asks the platform anew and stores nothing. The page gets the numbers as sent, without the bounds
// that fetch_and_cache_config applies, so they can differ from those in force.
util::Task<core::AppResult<RemoteConfig>> get_remote_config(core::AppHandle app) {
  auto env_op = fetch_config(app);
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code != 0) co_return make_err(refusal(env->message, "获取配置失败"));
  if (!env->data) co_return core::app_err(std::string(kEmptyData));
  co_return std::move(*env->data);
}

// Every failure counts as switched off. As the configuration is read strictly, an unreadable
// inference.totalSec also gives false here, even if the switch itself was sent as true.
util::Task<bool> is_feedback_log_enabled(core::AppHandle app) {
  auto env_op = fetch_config(app);
  auto env = co_await std::move(env_op);
  if (!env.ok() || env->code != 0 || !env->data) co_return false;
  co_return env->data->feedbackLogEnabled;
}

}  // namespace orvanta::auth

using orvanta::Result;
using orvanta::json::Value;

namespace orvanta::auth {

namespace {

// The error of a member whose value its reader refuses: the key (with its record's, as
// "inference.totalSec") and the reader's own text of what came.
using MemberError = std::function<std::string(std::string_view key, std::string_view error)>;

// One member read as its type T, its refusal named by `named`.
template <class T>
void member(json::RecordSpec& r, const MemberError& named, const std::string& prefix, std::string key, bool required,
            T& out) {
  // The full name is joined once, "inference." + "totalSec", and kept in the reader. `named` is
  // copied in, but `out` is a reference, so the record must outlive the spec.
  r.custom(key, required, [&out, named, shown = prefix + key](const json::Value& v) -> Status<> {
    auto read = json::read<T>(v);
    // An empty `named` is allowed and passes the reader's own text on; the plain Reader
    // specialisations below rely on that.
    if (!read.ok()) return err_text(named ? named(shown, read.error()) : read.error());
    out = std::move(read).value();
    return {};
  });
}

// The defaults serve the standalone reader and the key list. They are not part of a function
// pointer's type, which is why nested passes all three arguments.
json::RecordSpec withdrawal_spec(WithdrawalConfig& d, const MemberError& named = {}, const std::string& prefix = {}) {
  json::RecordSpec r("struct WithdrawalConfig");
  member(r, named, prefix, "minAmount", true, d.minAmount);
  member(r, named, prefix, "singleMaxAmount", true, d.singleMaxAmount);
  member(r, named, prefix, "dailyMaxAmount", true, d.dailyMaxAmount);
  return r;
}

json::RecordSpec heartbeat_spec(HeartbeatConfig& d, const MemberError& named = {}, const std::string& prefix = {}) {
  json::RecordSpec r("struct HeartbeatConfig");
  member(r, named, prefix, "intervalSec", true, d.intervalSec);
  member(r, named, prefix, "metricIntervalSec", true, d.metricIntervalSec);
  return r;
}

json::RecordSpec inference_spec(InferenceConfig& d, const MemberError& named = {}, const std::string& prefix = {}) {
  json::RecordSpec r("struct InferenceConfig");
  member(r, named, prefix, "totalSec", true, d.totalSec);
  return r;
}

// Takes no naming callback, unlike its neighbours: a bad entry surfaces as a refusal of the whole
// "products" member, under that name.
json::RecordSpec product_spec(RemoteProductInfo& d) {
  json::RecordSpec r("struct RemoteProductInfo");
  r.required("code", d.code);
  r.required("displayName", d.displayName);
  return r;
}

// A member record read by its own spec, its members' refusals named under `key`.
template <class Rec>
void nested(json::RecordSpec& r, const MemberError& named, std::string key, Rec& out,
            json::RecordSpec (*spec)(Rec&, const MemberError&, const std::string&)) {
  // Reads into a fresh record and moves it over only when all of it was read. Refused members are
  // already named by `spec`, through key + "." as in "heartbeat.intervalSec"; other errors pass
  // through unchanged.
  r.custom(key, true, [&out, named, key, spec](const json::Value& v) -> Status<> {
    Rec d;
    auto read = spec(d, named, key + ".").read_into(v, d, true);
    if (!read.ok()) return make_err(std::move(read).error());
    out = std::move(read).value();
    return {};
  });
}

// Only "products" may be missing, and then stays the empty list. A record added here also needs
// its branch in remote_config_keys.
json::RecordSpec remote_config_spec(RemoteConfig& d, const MemberError& named = {}) {
  json::RecordSpec r("struct RemoteConfig");
  nested(r, named, "withdrawal", d.withdrawal, &withdrawal_spec);
  nested(r, named, "heartbeat", d.heartbeat, &heartbeat_spec);
  nested(r, named, "inference", d.inference, &inference_spec);
  member(r, named, "", "feedbackLogEnabled", true, d.feedbackLogEnabled);
  member(r, named, "", "products", false, d.products);
  return r;
}

// The names in the list stand for positions in the array form, so they must keep the order of the
// record's members.
Result<RemoteConfig> read_config(const json::Value& v, const MemberError& named) {
  // The array form may leave out "products", which has a default.
  auto obj = array_as_record(v, {"withdrawal", "heartbeat", "inference", "feedbackLogEnabled", "products"},
                             "struct RemoteConfig with 5 elements");
  if (!obj.ok()) return make_err(std::move(obj).error());
  RemoteConfig d;
  // The array form is refused at this point because array_as_record has already turned a valid one
  // into a record.
  return remote_config_spec(d, named).read_into(obj.value(), d, false);
}

// The notes go into the very record being read, so they travel with it to to_limits. `d` must stay
// where it is while the spec is in use.
json::RecordSpec concurrency_spec(ConcurrencyConfig& d) {
  json::RecordSpec r("struct ConcurrencyConfig");
  Unreadable& u = d.unreadable;
  lenient(r, "minTokensPerSecond", d.minTokensPerSecond, u, "minTokensPerSecond");
  lenient(r, "emaAlpha", d.emaAlpha, u, "emaAlpha");
  lenient(r, "hysteresisBeats", d.hysteresisBeats, u, "hysteresisBeats");
  lenient(r, "gpuExternalPauseUtil", d.gpuExternalPauseUtil, u, "gpuExternalPauseUtil");
  lenient(r, "gpuExternalResumeUtil", d.gpuExternalResumeUtil, u, "gpuExternalResumeUtil");
  lenient(r, "gpuExternalPauseBeats", d.gpuExternalPauseBeats, u, "gpuExternalPauseBeats");
  lenient(r, "gpuExternalResumeBeats", d.gpuExternalResumeBeats, u, "gpuExternalResumeBeats");
  lenient(r, "gpuExternalSampleSec", d.gpuExternalSampleSec, u, "gpuExternalSampleSec");
  lenient(r, "vramOverheadMb", d.vramOverheadMb, u, "vramOverheadMb");
  r.custom("idle", false, profile_member(d.idle, u, "idle."));
  r.custom("full", false, profile_member(d.full, u, "full."));
  return r;
}

}  // namespace

// `keyed` separates two kinds of failure. A text in inference.totalSec runs the callback, and the
// error naming that key is returned; data that is no record at all does not, and gets the general
// decoding error instead.
Result<RemoteConfig> read_remote_config(const json::Value& data) {
  bool keyed = false;  // a member's value was refused: its error names the key
  auto r = read_config(data, [&](std::string_view key, std::string_view error) {
    keyed = true;
    return fmt::format("远程配置 {} 非法数值: {}", key, util::cut_at_boundary(error, kShownConfigErrorBytes));
  });
  if (r.ok() || keyed) return r;
  return err_text(decode_error().message);
}

// Built from the same specs that do the reading, over throwaway records, so the list follows the
// readers without a second table. A nested record contributes only its members, not its own name.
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

// Nothing is read here, so `unreadable` stays empty; it exists because profile_spec needs
// something to refer to. The prefix is left out of the spec and added to the keys instead.
std::vector<std::string> concurrency_config_keys() {
  ConcurrencyConfig d;
  inference::ProfileConfig profile;
  Unreadable unreadable;
  std::vector<std::string> out;
  for (const auto& k : concurrency_spec(d).keys()) {
    if (k == "idle" || k == "full")
      json::append_keys(out, k + ".", profile_spec(profile, unreadable, "").keys());
    else
      out.push_back(k);
  }
  return out;
}

}  // namespace orvanta::auth

Result<orvanta::auth::WithdrawalConfig> orvanta::json::Reader<orvanta::auth::WithdrawalConfig>::read(const Value& v) {
  auth::WithdrawalConfig d;
  // The last argument also admits the array form, in keeping with how nested reads the same
  // record.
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
  // Without a naming callback, a refused member gives the reader's bare text; read_remote_config
  // is the way to an error with the key.
  return auth::read_config(v, {});
}

Result<orvanta::auth::ConcurrencyConfig> orvanta::json::Reader<orvanta::auth::ConcurrencyConfig>::read(
    const Value& v) {
  auth::ConcurrencyConfig d;
  // Succeeds even when numbers were refused, so whoever takes the record must go through to_limits
  // or look at `unreadable` before using a member.
  return auth::concurrency_spec(d).read_into(v, d, true);
}
