// Every value of the launch configuration and the remote configuration given a hostile value:
// the launch configuration refuses the model's load naming the key, the remote configuration
// stores the client's default in its place and says so in the log.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "auth/launch_config.hpp"
#include "auth/remote_config.hpp"
#include "support.hpp"

namespace orvanta::auth::test {
namespace {

using testing::envelope_response;

class PlatformValuesTest : public AuthTest {
 protected:
  // Signs in for the protected routes and puts a known GPU into the state, so fetching the
  // configuration does not meet an empty gpu_info.
  void SetUp() override {
    sign_in("jwt-a", "node-a", "rt-a");
    platform.accept_access_token("jwt-a");
    fx.state.gpu_info.set(gpu::GpuInfo{"RTX", 24576, 20000, gpu::LlamaBackend::CudaV12, "NVIDIA", "12.4", "550"});
  }
};

// Names the document a row changes, and with it the path the row takes: Launch goes through the
// load of one model, which can fail, while Config and Profile go through fetch_and_cache_config,
// which must succeed even when a value is refused.
enum class From { Launch, Config, Profile };

// A document with each value inside its bounds, so a refused load can only be due to the one
// member a row replaces. It is parsed anew on each call, and changes made for one row do not reach
// the next.
json::json launch_values() {
  return json::json::parse(R"({"ctxPerRequest": 4096, "ubatchPerRequest": 512, "productCode": "chat", "tIdle": 40,
    "tFull": 20, "textChunkSize": 300, "rapidocrWorkers": 2, "inferenceTimeoutSec": 300})");
}
// The heartbeat and timeout values differ from the client's defaults, 15 against 10, 60 against 30
// and 120 against none, so a stored default cannot be mistaken for the value sent.
json::json config_values() {
  return json::json::parse(R"({"feedbackLogEnabled": false, "inference": {"totalSec": 120},
    "heartbeat": {"intervalSec": 15, "metricIntervalSec": 60},
    "withdrawal": {"minAmount": 1, "singleMaxAmount": 2, "dailyMaxAmount": 3}})");
}
// Chosen apart from the defaults as well, for instance 8 tokens per second against 16. Pause 80
// and resume 40 also stay a valid pair when a row puts one of them back to its default, 90 / 40 or
// 80 / 50, so the check on the pair does not interfere with rows about a single threshold.
json::json profile_values() {
  return json::json::parse(R"({"minTokensPerSecond": 8.0, "emaAlpha": 0.5, "hysteresisBeats": 4,
    "gpuExternalPauseUtil": 80, "gpuExternalResumeUtil": 40, "gpuExternalPauseBeats": 2,
    "gpuExternalResumeBeats": 5, "gpuExternalSampleSec": 7, "vramOverheadMb": 2048,
    "idle": {"vramRatio": 0.2, "modeCap": 8, "bandwidthGain": 1.5},
    "full": {"vramRatio": 0.9, "modeCap": 48, "bandwidthGain": 1.25}})");
}

// Every row replaces one member of one document, serves all three and runs the matching call. A
// launch row expects the load to succeed or to fail with an exact text; the other rows expect
// success, then compare the log and the stored value. Once the rows are done, the unchanged
// documents are run through both calls.
TEST_F(PlatformValuesTest, HostileValuesAreRefusedOrFallBackToOurs) {
  using S = core::AppState;
  using Get = std::function<std::optional<double>(S&)>;
  // No value means that the client's own timeout applies, so the emptiness is carried through and
  // not turned into 0. The refused rows for totalSec expect exactly that.
  const Get total = [](S& s) -> std::optional<double> {
    auto t = s.inference_timeout_sec.get();
    return t ? std::optional<double>(double(*t)) : std::nullopt;
  };
  // The getters return double so that integer and floating point settings fit one table column.
  // The integers expected here reach 65536 at most, which a double holds exactly.
  const Get interval = [](S& s) { return double(s.heartbeat_interval_sec.get()); };
  const Get metric = [](S& s) { return double(s.metric_interval_sec.get()); };
  // Turns a pointer to a member into a getter, so a row names the setting it reads. It accepts
  // members of type double only; the integer ones need the next helper.
  auto limit = [](double inference::ConcurrencyLimits::*m) -> Get {
    // The member pointer is captured by value, because the getter is called long after this helper
    // has returned.
    return [m](S& s) { return s.concurrency_limits.get().*m; };
  };
  // The auto parameter lets one helper serve integer members of different widths, with the value
  // converted to double when it is read.
  auto limit_u = [](auto inference::ConcurrencyLimits::*m) -> Get {
    return [m](S& s) { return double(s.concurrency_limits.get().*m); };
  };
  // Takes two steps: the first pointer picks the idle or full profile inside the limits, the
  // second a member of that profile. With &L::full and &P::modeCap it reads full.modeCap.
  auto profile = [](inference::ProfileConfig inference::ConcurrencyLimits::*p, auto inference::ProfileConfig::*m) -> Get {
    return [p, m](S& s) { return double(s.concurrency_limits.get().*p.*m); };
  };
  using L = inference::ConcurrencyLimits;
  using P = inference::ProfileConfig;
  // This is 9223372036854775808, one more than the largest signed 64-bit number. Read as signed it
  // would turn negative, and the expected log lines show it unsigned, as it was sent. The shift is
  // done on a 64-bit operand because an int is too narrow for it.
  const std::uint64_t big = std::uint64_t{1} << 63;
  // An empty text marks a value that is accepted. In the remote rows, stored and want are then
  // checked as well, with want equal to the value sent; for a refused value, want is the default.
  struct Row {
    From from;
    const char* pointer;  // the member given the hostile value
    json::json value;
    std::string text;     // the load's error, or the log line of the fallback
    // Launch rows leave this empty. Calling an empty std::function throws, so the loop must move
    // on before it reaches the call, and a new Config or Profile row has to supply a getter.
    Get stored = {};      // what the fallback stored
    // No value is a real expectation for totalSec, where it means that no timeout was stored.
    std::optional<double> want = {};
  };
  // Each bound given the value at it (taken: no text) and one past it, and each 0 that has a
  // meaning taken as sent.
  const Row rows[] = {
      {From::Launch, "/ctxPerRequest", 1048577, "模型 m 加载参数 ctxPerRequest 超出范围（0 至 1048576）: 1048577"},  // one past: ctxPerRequest
      {From::Launch, "/ctxPerRequest", 1048576, ""},  // at bound: ctxPerRequest
      {From::Launch, "/ctxPerRequest", 2147483648u, "模型 m 加载参数 ctxPerRequest 超出范围（0 至 1048576）: 2147483648"},
      {From::Launch, "/ctxPerRequest", 0, ""},  // the model's own context
      {From::Launch, "/ctxPerRequest", 1, ""},
      {From::Launch, "/ubatchPerRequest", 65537, "模型 m 加载参数 ubatchPerRequest 超出范围（1 至 65536）: 65537"},  // one past: ubatchPerRequest
      {From::Launch, "/ubatchPerRequest", 65536, ""},  // at bound: ubatchPerRequest
      {From::Launch, "/ubatchPerRequest", 2147483647, "模型 m 加载参数 ubatchPerRequest 超出范围（1 至 65536）: 2147483647"},
      {From::Launch, "/tIdle", 0, ""},  // at bound: tIdle
      {From::Launch, "/tIdle", -0.0001, "模型 m 加载参数 tIdle 超出范围（0 至 10000）: -0.0001"},  // one past: tIdle
      {From::Launch, "/tIdle", 0.0099, ""},
      {From::Launch, "/tFull", 0, ""},
      {From::Launch, "/tFull", -1, "模型 m 加载参数 tFull 超出范围（0 至 10000）: -1"},
      {From::Launch, "/tFull", 1e300, "模型 m 加载参数 tFull 超出范围（0 至 10000）: 1e+300"},
      {From::Launch, "/tFull", 10000.001, "模型 m 加载参数 tFull 超出范围（0 至 10000）: 10000.001"},  // one past: tFull
      {From::Launch, "/tFull", 10000, ""},  // at bound: tFull
      {From::Launch, "/textChunkSize", 10001, "模型 m 加载参数 textChunkSize 超出范围（1 至 10000）: 10001"},  // one past: textChunkSize
      {From::Launch, "/textChunkSize", 10000, ""},  // at bound: textChunkSize
      {From::Launch, "/textChunkSize", 2147483647, "模型 m 加载参数 textChunkSize 超出范围（1 至 10000）: 2147483647"},
      {From::Launch, "/rapidocrWorkers", 65, "模型 m 加载参数 rapidocrWorkers 超出范围（1 至 64）: 65"},  // one past: rapidocrWorkers
      {From::Launch, "/rapidocrWorkers", 64, ""},  // at bound: rapidocrWorkers
      {From::Launch, "/rapidocrWorkers", 2147483647, "模型 m 加载参数 rapidocrWorkers 超出范围（1 至 64）: 2147483647"},
      {From::Launch, "/inferenceTimeoutSec", 86401, "模型 m 加载参数 inferenceTimeoutSec 超出范围（1 至 86400）: 86401"},  // one past: inferenceTimeoutSec
      {From::Launch, "/inferenceTimeoutSec", 86400, ""},  // at bound: inferenceTimeoutSec
      {From::Launch, "/inferenceTimeoutSec", 2147483647,
       "模型 m 加载参数 inferenceTimeoutSec 超出范围（1 至 86400）: 2147483647"},
      {From::Config, "/heartbeat/intervalSec", 0, "远程配置 heartbeat.intervalSec 超出范围（1 至 3600）: 0，沿用默认值 10",
       interval, 10},
      {From::Config, "/heartbeat/intervalSec", 1, "", interval, 1},
      {From::Config, "/heartbeat/intervalSec", 3601, "远程配置 heartbeat.intervalSec 超出范围（1 至 3600）: 3601，沿用默认值 10",  // one past: heartbeat.intervalSec
       interval, 10},
      {From::Config, "/heartbeat/intervalSec", 3600, "", interval, 3600},  // at bound: heartbeat.intervalSec
      {From::Config, "/heartbeat/intervalSec", big,
       "远程配置 heartbeat.intervalSec 超出范围（1 至 3600）: 9223372036854775808，沿用默认值 10", interval, 10},
      {From::Config, "/heartbeat/metricIntervalSec", UINT64_MAX,
       "远程配置 heartbeat.metricIntervalSec 超出范围（1 至 3600）: 18446744073709551615，沿用默认值 30", metric, 30},
      {From::Config, "/heartbeat/metricIntervalSec", 3601,  // one past: heartbeat.metricIntervalSec
       "远程配置 heartbeat.metricIntervalSec 超出范围（1 至 3600）: 3601，沿用默认值 30", metric, 30},
      {From::Config, "/heartbeat/metricIntervalSec", 3600, "", metric, 3600},  // at bound: heartbeat.metricIntervalSec
      {From::Config, "/inference/totalSec", big,
       "远程配置 inference.totalSec 超出范围（1 至 86400）: 9223372036854775808，沿用客户端默认超时", total, std::nullopt},
      {From::Config, "/inference/totalSec", 0, "远程配置 inference.totalSec 超出范围（1 至 86400）: 0，沿用客户端默认超时",
       total, std::nullopt},
      {From::Config, "/inference/totalSec", 86401,  // one past: inference.totalSec
       "远程配置 inference.totalSec 超出范围（1 至 86400）: 86401，沿用客户端默认超时", total, std::nullopt},
      {From::Config, "/inference/totalSec", 86400, "", total, 86400},  // at bound: inference.totalSec
      {From::Profile, "/minTokensPerSecond", 0, "远程配置 minTokensPerSecond 超出范围（0.01 至 10000）: 0，沿用默认值 16",
       limit(&L::minTokensPerSecond), 16},
      {From::Profile, "/minTokensPerSecond", 10000.5,  // one past: minTokensPerSecond
       "远程配置 minTokensPerSecond 超出范围（0.01 至 10000）: 10000.5，沿用默认值 16", limit(&L::minTokensPerSecond), 16},
      {From::Profile, "/minTokensPerSecond", 10000, "", limit(&L::minTokensPerSecond), 10000},  // at bound: minTokensPerSecond
      {From::Profile, "/minTokensPerSecond", 0.01, "", limit(&L::minTokensPerSecond), 0.01},
      {From::Profile, "/emaAlpha", 1.5, "远程配置 emaAlpha 超出范围（0.01 至 1）: 1.5，沿用默认值 0.3", limit(&L::emaAlpha), 0.3},
      {From::Profile, "/emaAlpha", -0.1, "远程配置 emaAlpha 超出范围（0.01 至 1）: -0.1，沿用默认值 0.3", limit(&L::emaAlpha), 0.3},
      {From::Profile, "/emaAlpha", 0.0099, "远程配置 emaAlpha 超出范围（0.01 至 1）: 0.0099，沿用默认值 0.3", limit(&L::emaAlpha),  // one past: emaAlpha
       0.3},
      {From::Profile, "/emaAlpha", 1, "", limit(&L::emaAlpha), 1},  // at bound: emaAlpha
      {From::Profile, "/hysteresisBeats", 4294967295u,
       "远程配置 hysteresisBeats 超出范围（0 至 100）: 4294967295，沿用默认值 3", limit_u(&L::hysteresisBeats), 3},
      {From::Profile, "/hysteresisBeats", 101, "远程配置 hysteresisBeats 超出范围（0 至 100）: 101，沿用默认值 3",  // one past: hysteresisBeats
       limit_u(&L::hysteresisBeats), 3},
      {From::Profile, "/hysteresisBeats", 100, "", limit_u(&L::hysteresisBeats), 100},  // at bound: hysteresisBeats
      {From::Profile, "/hysteresisBeats", 0, "", limit_u(&L::hysteresisBeats), 0},
      {From::Profile, "/gpuExternalPauseUtil", 101, "远程配置 gpuExternalPauseUtil 超出范围（0 至 100）: 101，沿用默认值 90",  // one past: gpuExternalPauseUtil
       limit_u(&L::gpuExternalPauseUtil), 90},
      {From::Profile, "/gpuExternalPauseUtil", 100, "", limit_u(&L::gpuExternalPauseUtil), 100},  // at bound: gpuExternalPauseUtil
      {From::Profile, "/gpuExternalResumeUtil", 2147483648u,
       "远程配置 gpuExternalResumeUtil 超出范围（0 至 100）: 2147483648，沿用默认值 50", limit_u(&L::gpuExternalResumeUtil), 50},
      {From::Profile, "/gpuExternalPauseBeats", 101, "远程配置 gpuExternalPauseBeats 超出范围（0 至 100）: 101，沿用默认值 3",  // one past: gpuExternalPauseBeats
       limit_u(&L::gpuExternalPauseBeats), 3},
      {From::Profile, "/gpuExternalPauseBeats", 100, "", limit_u(&L::gpuExternalPauseBeats), 100},  // at bound: gpuExternalPauseBeats
      {From::Profile, "/gpuExternalPauseBeats", 0, "", limit_u(&L::gpuExternalPauseBeats), 0},
      {From::Profile, "/gpuExternalResumeBeats", 101, "远程配置 gpuExternalResumeBeats 超出范围（0 至 100）: 101，沿用默认值 4",
       limit_u(&L::gpuExternalResumeBeats), 4},
      {From::Profile, "/gpuExternalResumeBeats", 0, "", limit_u(&L::gpuExternalResumeBeats), 0},
      {From::Profile, "/gpuExternalSampleSec", big,
       "远程配置 gpuExternalSampleSec 超出范围（0 至 3600）: 9223372036854775808，沿用默认值 5",
       limit_u(&L::gpuExternalSampleSec), 5},
      {From::Profile, "/gpuExternalSampleSec", 3601, "远程配置 gpuExternalSampleSec 超出范围（0 至 3600）: 3601，沿用默认值 5",  // one past: gpuExternalSampleSec
       limit_u(&L::gpuExternalSampleSec), 5},
      {From::Profile, "/gpuExternalSampleSec", 3600, "", limit_u(&L::gpuExternalSampleSec), 3600},  // at bound: gpuExternalSampleSec
      {From::Profile, "/gpuExternalSampleSec", 0, "", limit_u(&L::gpuExternalSampleSec), 0},
      {From::Profile, "/vramOverheadMb", big,
       "远程配置 vramOverheadMb 超出范围（0 至 65536）: 9223372036854775808，沿用默认值 1024", limit_u(&L::vramOverheadMb),
       1024},
      {From::Profile, "/vramOverheadMb", 65537, "远程配置 vramOverheadMb 超出范围（0 至 65536）: 65537，沿用默认值 1024",  // one past: vramOverheadMb
       limit_u(&L::vramOverheadMb), 1024},
      {From::Profile, "/vramOverheadMb", 65536, "", limit_u(&L::vramOverheadMb), 65536},  // at bound: vramOverheadMb
      {From::Profile, "/idle/vramRatio", -1, "远程配置 idle.vramRatio 超出范围（0 至 1）: -1，沿用默认值 0.15",
       profile(&L::idle, &P::vramRatio), 0.15},
      {From::Profile, "/full/vramRatio", 1.5, "远程配置 full.vramRatio 超出范围（0 至 1）: 1.5，沿用默认值 0.85",
       profile(&L::full, &P::vramRatio), 0.85},
      {From::Profile, "/full/vramRatio", 1.0000001, "远程配置 full.vramRatio 超出范围（0 至 1）: 1.0000001，沿用默认值 0.85",  // one past: full.vramRatio
       profile(&L::full, &P::vramRatio), 0.85},
      {From::Profile, "/full/vramRatio", 1, "", profile(&L::full, &P::vramRatio), 1},  // at bound: full.vramRatio
      {From::Profile, "/idle/vramRatio", 0, "", profile(&L::idle, &P::vramRatio), 0},
      {From::Profile, "/full/modeCap", 2147483648u, "远程配置 full.modeCap 超出范围（0 至 256）: 2147483648，沿用默认值 32",
       profile(&L::full, &P::modeCap), 32},
      {From::Profile, "/full/modeCap", 257, "远程配置 full.modeCap 超出范围（0 至 256）: 257，沿用默认值 32",  // one past: full.modeCap
       profile(&L::full, &P::modeCap), 32},
      {From::Profile, "/full/modeCap", 256, "", profile(&L::full, &P::modeCap), 256},  // at bound: full.modeCap
      {From::Profile, "/full/modeCap", 0, "", profile(&L::full, &P::modeCap), 0},
      {From::Profile, "/idle/bandwidthGain", 10.001, "远程配置 idle.bandwidthGain 超出范围（0 至 10）: 10.001，沿用默认值 1",  // one past: idle.bandwidthGain
       profile(&L::idle, &P::bandwidthGain), 1.0},
      {From::Profile, "/idle/bandwidthGain", -0.5, "远程配置 idle.bandwidthGain 超出范围（0 至 10）: -0.5，沿用默认值 1",
       profile(&L::idle, &P::bandwidthGain), 1.0},
      {From::Profile, "/idle/bandwidthGain", 10, "", profile(&L::idle, &P::bandwidthGain), 10},  // at bound: idle.bandwidthGain
      {From::Profile, "/idle/bandwidthGain", 0, "", profile(&L::idle, &P::bandwidthGain), 0},
      // A value its type cannot hold means nothing: the default, the key and what came logged.
      {From::Profile, "/hysteresisBeats", -1,
       "远程配置 hysteresisBeats 非法数值（invalid value: integer `-1`, expected u32），沿用默认值 3",
       limit_u(&L::hysteresisBeats), 3},
      {From::Profile, "/gpuExternalSampleSec", nullptr,
       "远程配置 gpuExternalSampleSec 非法数值（invalid type: null, expected u64），沿用默认值 5",
       limit_u(&L::gpuExternalSampleSec), 5},
      {From::Profile, "/full/modeCap", 2.5,
       "远程配置 full.modeCap 非法数值（invalid type: floating point `2.5`, expected u32），沿用默认值 32",
       profile(&L::full, &P::modeCap), 32},
      {From::Profile, "/idle/vramRatio", "0.5",
       "远程配置 idle.vramRatio 非法数值（invalid type: string \"0.5\", expected f64），沿用默认值 0.15",
       profile(&L::idle, &P::vramRatio), 0.15},
  };
  // Two kinds of refusal are told apart by their text. A value that its type can hold is judged by
  // its range: 2147483647 fits an i32 but is over 65536, and -1 is a proper f64 below the ratio's
  // 0. A value that its type cannot hold, such as -1 for a u32, is reported as an illegal number
  // together with what was expected.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pointer) + " = " + row.value.dump());
    // The rows share the model name m. Without this reset, the entry left by an accepted row would
    // still be there when the next refused row checks that nothing was stored.
    fx.state.launch_params.set({});
    fx.state.engine_params.set({});
    json::json launch = launch_values(), config = config_values(), prof = profile_values();
    // Has to be a reference: the change must land in the document that is served below and not in
    // a copy of it.
    json::json& doc = row.from == From::Launch ? launch : row.from == From::Config ? config : prof;
    // The pointer addresses a nested member by its path, so /heartbeat/intervalSec replaces that
    // one value and leaves metricIntervalSec beside it alone.
    doc[json::json::json_pointer(row.pointer)] = row.value;
    // All three routes are set for every row, whichever document it changes, so the two documents
    // not under test answer with their valid values.
    platform.protected_route("GET", "/supplier-client/model-launch-config", envelope_response(0, launch));
    platform.protected_route("GET", "/supplier-client/config", envelope_response(0, config));
    platform.protected_route("GET", "/supplier-client/concurrency-profile", envelope_response(0, prof));
    if (row.from == From::Launch) {
      auto r = run(ensure_model_launch_params(app, "m"));
      // For an accepted launch value the success of the load is the whole check; the stored number
      // is not compared here.
      if (row.text.empty()) {
        EXPECT_TRUE(r.ok()) << r.error();
        continue;
      }
      // The text is compared in full, so it must name the model, the key, the range and the value
      // as it came, for example 1e+300.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), row.text);
      EXPECT_FALSE(cached_engine_params(app, "m"));  // nothing of the model was stored
      continue;
    }
    // Begins before the fetch and ends with the row, so a fallback logged for one row cannot
    // satisfy or spoil the check of another.
    log::Capture logs;
    auto r = run(fetch_and_cache_config(app));
    // A refused remote value is not an error of the fetch: the rest of the configuration is still
    // taken, and only the log tells of the replacement.
    ASSERT_TRUE(r.ok()) << r.error();
    // Each expected fallback line contains this word, so its absence covers the row's own key and
    // also a fallback for some other member.
    if (row.text.empty()) EXPECT_FALSE(logs.contains("沿用")) << "a value within its bound is taken";
    else EXPECT_TRUE(logs.contains(row.text));
    // Compares two optionals: both empty are equal, and an empty one never equals a number. A
    // timeout of 0 stored in place of none would therefore fail.
    EXPECT_EQ(row.stored(fx.state), row.want);
  }
  // The same documents unchanged are taken as sent.
  platform.protected_route("GET", "/supplier-client/model-launch-config", envelope_response(0, launch_values()));
  // The documents go out again without a change, because the routes still hold what the last row
  // served.
  platform.protected_route("GET", "/supplier-client/config", envelope_response(0, config_values()));
  platform.protected_route("GET", "/supplier-client/concurrency-profile", envelope_response(0, profile_values()));
  ASSERT_TRUE(run(ensure_model_launch_params(app, "m")).ok());
  // The value sent is 2. It tells a stored document from an absent member, which would be -1.
  EXPECT_EQ(cached_model_launch_params(app, "m").rapidocrWorkers, 2);
  log::Capture logs;
  ASSERT_TRUE(run(fetch_and_cache_config(app)).ok());
  EXPECT_FALSE(logs.contains("超出范围"));
  // The values sent, 120 and 48, replace the 86400 and 32 that rows above had expected to find
  // stored.
  EXPECT_EQ(fx.state.inference_timeout_sec.get(), 120u);
  EXPECT_EQ(fx.state.concurrency_limits.get().full.modeCap, 48u);
}

// The external load's thresholds only mean something together: a pair under which a quiet sample
// can never resume what a busy one paused (resume 0), or a sample can be busy and quiet at once
// (resume above pause), gives both defaults; every other pair is taken as sent.
TEST_F(PlatformValuesTest, PauseAndResumeThresholdsAreCheckedAsAPair) {
  // All numbers lie between 0 and 100, the range allowed for each threshold alone, so only the
  // rule for the pair can refuse a row.
  struct Row {
    std::uint32_t pause, resume;
    // A pair is accepted or refused as a whole: both numbers are stored, or both defaults.
    bool taken;
  };
  // The rows stand on both sides of the rule that resume is at least 1 and at most pause. 50 / 51
  // is one too high while 50 / 50 is accepted, 90 / 0 is one too low while 100 / 1 is accepted,
  // and 0 / 0 fails because resume is 0 even though the two are equal.
  const Row rows[] = {{0, 0, false}, {90, 0, false}, {50, 51, false}, {0, 1, false},
                      {50, 50, true}, {1, 1, true},  {100, 1, true},  {100, 100, true}};
  // Served once, since this document stays the same for all rows; the profile is served again in
  // each.
  platform.protected_route("GET", "/supplier-client/config", envelope_response(0, config_values()));
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.pause) + " / " + std::to_string(row.resume));
    json::json prof = profile_values();
    prof["gpuExternalPauseUtil"] = row.pause;
    prof["gpuExternalResumeUtil"] = row.resume;
    platform.protected_route("GET", "/supplier-client/concurrency-profile", envelope_response(0, prof));
    log::Capture logs;
    ASSERT_TRUE(run(fetch_and_cache_config(app)).ok());
    const auto l = fx.state.concurrency_limits.get();
    // For 50 / 51 the result is 90 / 50. Pause goes back to its default too, although 50 would be
    // allowed by itself.
    EXPECT_EQ(l.gpuExternalPauseUtil, row.taken ? row.pause : 90u);
    EXPECT_EQ(l.gpuExternalResumeUtil, row.taken ? row.resume : 50u);
    // Comparing with the negated flag checks both directions: the line must appear for a refused
    // pair and must not for an accepted one. It shows the pair as it came, before the defaults
    // replace it.
    EXPECT_EQ(logs.contains(fmt::format("远程配置 gpuExternalPauseUtil/gpuExternalResumeUtil 不成对（须 1 ≤ 恢复 ≤ 暂停）: "
                                        "{} / {}，沿用默认值 90 / 50",
                                        row.pause, row.resume)),
              !row.taken);
  }
}

// The line that says the configuration is cached names what is in force after the bounds, not
// what came.
TEST_F(PlatformValuesTest, TheCachedLineTellsTheValuesInForce) {
  json::json config = config_values();
  // One past the upper bound of 3600, so the default of 10 takes its place and is what the line
  // must show.
  config["heartbeat"]["intervalSec"] = 3601;
  // Out of range as well, but this setting has no number to fall back to, so the line names the
  // client's default in words.
  config["inference"]["totalSec"] = std::uint64_t{1} << 63;
  platform.protected_route("GET", "/supplier-client/config", envelope_response(0, config));
  // The profile is left valid on purpose. Its 8 tokens per second, like the sampling interval of
  // 60, must appear as sent and not as the defaults 16 and 30.
  platform.protected_route("GET", "/supplier-client/concurrency-profile", envelope_response(0, profile_values()));
  log::Capture logs;
  ASSERT_TRUE(run(fetch_and_cache_config(app)).ok());
  // Two replaced values and two accepted ones stand in the same line, so it can be built neither
  // from the raw documents nor from the defaults alone.
  EXPECT_TRUE(logs.contains("远程配置已缓存，推理超时=客户端默认 心跳间隔=10s 采样间隔=60s 并发SLO=8tok/s"));
}

}  // namespace
}  // namespace orvanta::auth::test
