#pragma once
// The platform's remote configuration (intervals, inference time-out, withdrawal limits,
// products, feedback switch) and the concurrency profile for this machine's GPU backend.
// fetch_and_cache_config stores what the rest of the client reads into AppState.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::auth {

struct WithdrawalConfig {
  double minAmount = 0;
  double singleMaxAmount = 0;
  double dailyMaxAmount = 0;
};

struct HeartbeatConfig {
  std::uint64_t intervalSec = 0;
  std::uint64_t metricIntervalSec = 0;
};

struct InferenceConfig {
  std::uint64_t totalSec = 0;
};

struct RemoteProductInfo {
  std::string code;
  std::string displayName;
};

struct RemoteConfig {
  WithdrawalConfig withdrawal;
  HeartbeatConfig heartbeat;
  InferenceConfig inference;
  bool feedbackLogEnabled = false;
  std::vector<RemoteProductInfo> products;
  // The page's form: every key, in this order.
  json::ordered_json to_json() const;
};

// The concurrency profile as the platform sends it; a missing profile is filled in from the
// built-in one of its mode when it becomes ConcurrencyLimits.
struct ConcurrencyConfig {
  double minTokensPerSecond = 0;
  double emaAlpha = 0;
  std::uint32_t hysteresisBeats = 0;
  std::uint32_t gpuExternalPauseUtil = 0;
  std::uint32_t gpuExternalResumeUtil = 0;
  std::uint32_t gpuExternalPauseBeats = 0;
  std::uint32_t gpuExternalResumeBeats = 0;
  std::uint64_t gpuExternalSampleSec = 0;
  std::uint64_t vramOverheadMb = 0;
  std::optional<inference::ProfileConfig> idle;
  std::optional<inference::ProfileConfig> full;
  // The members whose value its type cannot hold (a negative or overflowing count, a fraction
  // where a count goes, a text, null), by key ("idle.modeCap"), with the reader's text of what
  // came: such a value means nothing, and the member takes the built-in value.
  std::map<std::string, std::string> unreadable;
  // The limits: each member within its bound, else the built-in value (logged).
  inference::ConcurrencyLimits to_limits() const;
};

// The bounds of the values the client stores (both ends included). A value outside its bound
// is replaced by the client's default, with a log line naming the key:
// "远程配置 {key} 超出范围（{lo} 至 {hi}）: {value}，沿用默认值 {default}"; a profile member its
// type cannot hold likewise: "远程配置 {key} 非法数值（{what came}），沿用默认值 {default}".
inline constexpr std::uint64_t kMinIntervalSec = 1, kMaxIntervalSec = 3600;
inline constexpr std::uint64_t kDefaultHeartbeatIntervalSec = 10, kDefaultMetricIntervalSec = 30;
inline constexpr std::uint64_t kMinInferenceTotalSec = 1, kMaxInferenceTotalSec = 86400;
// A 0 that has a meaning is taken: hysteresisBeats 0 applies a changed target at once, modeCap 0
// caps at 1, vramRatio 0 and bandwidthGain 0 size from one request, the sample period and the
// external load's beats count 0 as 1 (their readers say so where they read them).
inline constexpr double kMinRatio = 0.01, kMaxRatio = 1;              // emaAlpha
inline constexpr double kMinVramRatio = 0, kMaxVramRatio = 1;
inline constexpr double kMinTokS = 0.01, kMaxTokS = 10000;            // minTokensPerSecond
inline constexpr std::uint32_t kMinBeats = 0, kMaxBeats = 100;        // every "...Beats"
inline constexpr std::uint32_t kMaxUtilPercent = 100;                 // gpuExternal...Util, from 0
inline constexpr std::uint64_t kMaxSampleSec = 3600;                  // gpuExternalSampleSec, from 0
inline constexpr std::uint64_t kMaxVramOverheadMb = 65536;            // from 0
inline constexpr std::uint32_t kMinModeCap = 0, kMaxModeCap = 256;
inline constexpr double kMinBandwidthGain = 0, kMaxBandwidthGain = 10;
// The external load's thresholds are taken as a pair only when a quiet sample can resume what a
// busy one paused: 1 ≤ gpuExternalResumeUtil ≤ gpuExternalPauseUtil; otherwise both defaults,
// "远程配置 gpuExternalPauseUtil/gpuExternalResumeUtil 不成对（…）: {} / {}，沿用默认值 {} / {}".
bool pause_pair_sound(std::uint32_t pause_util, std::uint32_t resume_util);

// Fetches the configuration and the concurrency profile and stores the inference time-out,
// both intervals and the concurrency limits, each within its bound (an inference time-out
// outside its bound stores none, "…，沿用客户端默认超时": the client's own time-outs apply).
// Gives the failure's text.
util::Task<Status<>> fetch_and_cache_config(core::AppHandle app);
// The concurrency limits for the detected GPU's backend (built-in defaults without a GPU or
// without data). Stores nothing.
util::Task<Result<inference::ConcurrencyLimits>> fetch_concurrency_limits(core::AppHandle app);

// The keys the readers of the remote configuration and of the concurrency profile read, in their
// order: a member record's own as "heartbeat.intervalSec", a list's entries' as "products[].code"
// after the list's own name.
std::vector<std::string> remote_config_keys();

// The configuration from an answer's data. A member its type cannot hold fails with "远程配置 {key}
// 非法数值: {the reader's text of what came}" (the key with its record's: "inference.totalSec"),
// cut to kShownConfigErrorBytes; data that is no configuration with the undecodable answer's
// text.
inline constexpr std::size_t kShownConfigErrorBytes = 160;
Result<RemoteConfig> read_remote_config(const json::Value& data);
std::vector<std::string> concurrency_config_keys();

// Page commands.
util::Task<core::AppResult<RemoteConfig>> get_remote_config(core::AppHandle app);
util::Task<bool> is_feedback_log_enabled(core::AppHandle app);

}  // namespace orvanta::auth

#define ORVANTA_AUTH_RECORD_READER(T)                                \
  template <>                                                        \
  struct orvanta::json::Reader<T> {                                  \
    static Result<T> read(const Value& v);                           \
  };
ORVANTA_AUTH_RECORD_READER(orvanta::auth::WithdrawalConfig)
ORVANTA_AUTH_RECORD_READER(orvanta::auth::HeartbeatConfig)
ORVANTA_AUTH_RECORD_READER(orvanta::auth::InferenceConfig)
ORVANTA_AUTH_RECORD_READER(orvanta::auth::RemoteProductInfo)
ORVANTA_AUTH_RECORD_READER(orvanta::auth::RemoteConfig)
ORVANTA_AUTH_RECORD_READER(orvanta::auth::ConcurrencyConfig)
#undef ORVANTA_AUTH_RECORD_READER
