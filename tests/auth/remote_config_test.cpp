/*
 * Checks how the configuration and the concurrency profile served by the platform turn into
 * decoded records, page JSON and shared application state. Sample payloads are edited case by
 * case, served by a fake platform, and requested either through the page's commands or through
 * fetch_and_cache_config. That fetch needs a login, stores the intervals and timeout from the
 * configuration, and only then asks for the profile, which depends on the detected GPU backend.
 * Several tests rely on this order to tell which values a failure leaves untouched.
 */
#include <gtest/gtest.h>

#include <functional>

#include "auth/remote_config.hpp"
#include "support.hpp"

namespace orvanta::auth::test {
namespace {

using testing::envelope_response;

// A payload that decodes as it stands. It carries members the page form later drops ("unused",
// "somethingNew", the null icon), so every test using it also covers tolerance of unknown members.
// The whole-number amounts show that an integer is accepted where a floating value is held.
json::json config_data() {
  return json::json::parse(R"({
    "feedbackLogEnabled": true,
    "inference": {"totalSec": 120},
    "heartbeat": {"metricIntervalSec": 60, "intervalSec": 15, "unused": "x"},
    "withdrawal": {"minAmount": 100, "singleMaxAmount": 5000.5, "dailyMaxAmount": 20000},
    "products": [{"code": "chat", "displayName": "对话", "icon": null}],
    "somethingNew": {"a": [1, 2]}
  })");
}

// Apart from minTokensPerSecond, each number differs from its built-in counterpart, so a stored
// value can be told from a default. The null idle profile exercises the fallback to the built-in
// one.
json::json profile_data() {
  return json::json::parse(R"({
    "minTokensPerSecond": 16.0, "emaAlpha": 0.5, "hysteresisBeats": 4,
    "gpuExternalPauseUtil": 80, "gpuExternalResumeUtil": 40, "gpuExternalPauseBeats": 2,
    "gpuExternalResumeBeats": 5, "gpuExternalSampleSec": 7, "vramOverheadMb": 2048,
    "idle": null, "full": {"vramRatio": 0.9, "modeCap": 48, "bandwidthGain": 1.25}
  })");
}

// The built-in concurrency settings (the state's initial value and what to_limits starts
// from) and every member to_limits copies from the remote profile: one row per member.
TEST(ConcurrencyLimitsTable, DefaultsAndEveryCopiedMember) {
  using L = inference::ConcurrencyLimits;
  // Each value differs from the built-in one in the table below, so a member that to_limits forgot
  // would keep its default and fail its row. The integer values also differ from one another,
  // which exposes two swapped members.
  ConcurrencyConfig remote;
  remote.minTokensPerSecond = 1.5;
  remote.emaAlpha = 0.25;
  remote.hysteresisBeats = 7;
  remote.gpuExternalPauseUtil = 81;
  remote.gpuExternalResumeUtil = 41;
  remote.gpuExternalPauseBeats = 5;
  remote.gpuExternalResumeBeats = 6;
  remote.gpuExternalSampleSec = 11;
  remote.vramOverheadMb = 2048;
  remote.idle = inference::ProfileConfig{0.2, 3, 1.5};
  remote.full = inference::ProfileConfig{0.7, 9, 2.5};
  // Getters widen to double so that one table can hold integer and floating members. Exact
  // comparison still works, because these small integers convert without loss and the fractions
  // come from identical literals.
  struct Row {
    const char* member;
    std::function<double(const L&)> get;
    double built_in;
    double copied;
  };
  const Row rows[] = {
      {"minTokensPerSecond", [](const L& l) { return l.minTokensPerSecond; }, 16.0, 1.5},
      {"emaAlpha", [](const L& l) { return l.emaAlpha; }, 0.3, 0.25},
      {"hysteresisBeats", [](const L& l) { return double(l.hysteresisBeats); }, 3, 7},
      {"gpuExternalPauseUtil", [](const L& l) { return double(l.gpuExternalPauseUtil); }, 90, 81},
      {"gpuExternalResumeUtil", [](const L& l) { return double(l.gpuExternalResumeUtil); }, 50, 41},
      {"gpuExternalPauseBeats", [](const L& l) { return double(l.gpuExternalPauseBeats); }, 3, 5},
      {"gpuExternalResumeBeats", [](const L& l) { return double(l.gpuExternalResumeBeats); }, 4, 6},
      {"gpuExternalSampleSec", [](const L& l) { return double(l.gpuExternalSampleSec); }, 5, 11},
      {"vramOverheadMb", [](const L& l) { return double(l.vramOverheadMb); }, 1024, 2048},
      {"idle.vramRatio", [](const L& l) { return l.idle.vramRatio; }, 0.15, 0.2},
      {"idle.modeCap", [](const L& l) { return double(l.idle.modeCap); }, 16, 3},
      {"idle.bandwidthGain", [](const L& l) { return l.idle.bandwidthGain; }, 1.0, 1.5},
      {"full.vramRatio", [](const L& l) { return l.full.vramRatio; }, 0.85, 0.7},
      {"full.modeCap", [](const L& l) { return double(l.full.modeCap); }, 32, 9},
      {"full.bandwidthGain", [](const L& l) { return l.full.bandwidthGain; }, 1.0, 2.5},
  };
  // The defaults are reachable by two routes, a value-initialised struct and a fresh AppState, and
  // both must agree with the table.
  const L built_in{};
  core::AppState state;
  const L initial = state.concurrency_limits.get();
  const L copied = remote.to_limits();
  ConcurrencyConfig without_profiles = remote;
  without_profiles.idle.reset();
  without_profiles.full.reset();
  const L filled = without_profiles.to_limits();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.member);
    EXPECT_EQ(r.get(built_in), r.built_in);
    EXPECT_EQ(r.get(initial), r.built_in);
    EXPECT_EQ(r.get(copied), r.copied);
    // A missing profile is filled in from the built-in one; the other members still copy.
    const bool profile = std::string_view(r.member).find('.') != std::string_view::npos;
    // A dot in the row name marks a profile member. With both profiles reset, "idle.modeCap" must
    // read the built-in 16, while "hysteresisBeats" must still read the remote 7.
    EXPECT_EQ(r.get(filled), profile ? r.built_in : r.copied);
  }
}

// Pins down what decoding accepts: only products may be left out, and leaving it out is not the
// same as sending null. Interval fields refuse 10.0 and -1 but take 0.
TEST(RemoteConfigRecord, ReadingRules) {
  struct Case {
    const char* what;
    std::function<void(json::json&)> edit;
    bool ok;
  };
  // With this JSON library, braces holding only string-keyed pairs build an object, and other
  // braces build an array. So the "intervals 0" edit yields an object, while {15, 60} yields an
  // array that is read by position.
  const Case cases[] = {
      {"as sent", [](json::json&) {}, true},
      {"products missing", [](json::json& d) { d.erase("products"); }, true},
      {"products null", [](json::json& d) { d["products"] = nullptr; }, false},
      {"intervalSec 10.0", [](json::json& d) { d["heartbeat"]["intervalSec"] = 10.0; }, false},
      {"intervalSec -1", [](json::json& d) { d["heartbeat"]["intervalSec"] = -1; }, false},
      {"intervals 0", [](json::json& d) { d["heartbeat"] = {{"intervalSec", 0}, {"metricIntervalSec", 0}}; }, true},
      {"feedbackLogEnabled \"true\"", [](json::json& d) { d["feedbackLogEnabled"] = "true"; }, false},
      {"withdrawal missing", [](json::json& d) { d.erase("withdrawal"); }, false},
      {"product without displayName", [](json::json& d) { d["products"] = json::json::array({{{"code", "x"}}}); }, false},
      {"heartbeat as array", [](json::json& d) { d["heartbeat"] = {15, 60}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy, so one edit cannot affect the next case.
    json::json d = config_data();
    c.edit(d);
    auto r = decode_envelope<RemoteConfig>(testing::envelope(0, d));
    EXPECT_EQ(r.ok(), c.ok);
  }
  // The array form may leave out the trailing products.
  auto arr = decode_envelope<RemoteConfig>(
      R"({"code":0,"data":[[1,2,3],[4,5],[6],false]})");
  // Values are assigned in member order: [1,2,3] is withdrawal, [4,5] heartbeat, [6] inference,
  // and false the feedback flag. Reordering the record's members would therefore change what such
  // an array means.
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->data->products.empty());
  // The second element of [4,5], since intervalSec comes first.
  EXPECT_EQ(arr->data->heartbeat.metricIntervalSec, 5u);
  // Three elements leave the feedback flag without a value, and only products may be absent. The
  // next check has one element too many, which is refused rather than ignored.
  EXPECT_FALSE(decode_envelope<RemoteConfig>(R"({"code":0,"data":[[1,2,3],[4,5],[6]]})").ok());
  EXPECT_FALSE(decode_envelope<RemoteConfig>(R"({"code":0,"data":[[1,2,3],[4,5],[6],false,[],1]})").ok());
}

// Signs in and makes the platform accept the same token, because both routes are registered as
// protected. Tests then choose the replies, and can serve a route again to replace its earlier
// reply.
class RemoteConfigTest : public AuthTest {
 protected:
  void SetUp() override {
    sign_in("jwt-a", "node-a", "rt-a");
    platform.accept_access_token("jwt-a");
  }
  void serve_config(int code, std::optional<json::json> data, std::optional<std::string> message = std::nullopt) {
    platform.protected_route("GET", "/supplier-client/config", envelope_response(code, std::move(data), std::move(message)));
  }
  void serve_profile(int code, std::optional<json::json> data) {
    platform.protected_route("GET", "/supplier-client/concurrency-profile", envelope_response(code, std::move(data)));
  }
  // Only the backend varies between tests; the other fields are fixed filler. Until this is
  // called, the backend counts as undetected and no profile is requested.
  void set_gpu(gpu::LlamaBackend backend) {
    fx.state.gpu_info.set(gpu::GpuInfo{"RTX", 24576, 20000, backend, "NVIDIA", "12.4", "550"});
  }
};

// The page gets the decoded record written out again, not the platform's text. Members therefore
// follow the record's order, unknown ones and the null icon vanish, and the amount 100 comes back
// as 100.0.
TEST_F(RemoteConfigTest, PageFormOfTheConfiguration) {
  serve_config(0, config_data());
  auto a = call("get_remote_config");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json,
            R"({"withdrawal":{"minAmount":100.0,"singleMaxAmount":5000.5,"dailyMaxAmount":20000.0},)"
            R"("heartbeat":{"intervalSec":15,"metricIntervalSec":60},"inference":{"totalSec":120},)"
            R"("feedbackLogEnabled":true,"products":[{"code":"chat","displayName":"对话"}]})");
  EXPECT_EQ(call("is_feedback_log_enabled").json, "true");

  // Missing products reach the page as an empty list, so the page can rely on the member being
  // there.
  json::json d = config_data();
  d.erase("products");
  serve_config(0, d);
  EXPECT_TRUE(call("get_remote_config").json.ends_with(R"("products":[]})"));
}

// The same bad reply is put to both callers, whose texts differ: the page shows the platform's own
// message when there is one, while the node's refresh uses a fixed text.
TEST_F(RemoteConfigTest, FailuresOfTheConfigurationRequest) {
  json::json null_products = config_data();
  null_products["products"] = nullptr;
  serve_config(0, null_products);
  // With a backend known, the zero profile requests counted below can only mean that a failed
  // configuration ended the fetch early.
  set_gpu(gpu::LlamaBackend::CudaV12);
  // A member of the wrong type is named, with what came.
  const std::string named = "远程配置 products 非法数值: invalid type: null, expected a sequence";
  EXPECT_EQ(error_message(call("get_remote_config")), named);
  // This command has no error path here: when the configuration cannot be read, it answers false.
  EXPECT_EQ(call("is_feedback_log_enabled").json, "false");
  auto f = run(fetch_and_cache_config(app));
  EXPECT_EQ(f.error(), named);
  // Nothing from the refused reply was stored: the timeout is still unset and the interval still
  // has its starting value of 10.
  EXPECT_FALSE(fx.state.inference_timeout_sec.get());
  EXPECT_EQ(fx.state.heartbeat_interval_sec.get(), 10u);

  serve_config(500, std::nullopt, std::string("维护中"));
  EXPECT_EQ(error_message(call("get_remote_config")), "维护中");
  EXPECT_EQ(run(fetch_and_cache_config(app)).error(), "远程配置响应异常");
  serve_config(0, std::nullopt);
  EXPECT_EQ(error_message(call("get_remote_config")), "响应数据为空");
  EXPECT_EQ(run(fetch_and_cache_config(app)).error(), "远程配置响应数据为空");
  // A refusal without a message makes the page fall back to its own text.
  serve_config(1, std::nullopt);
  EXPECT_EQ(error_message(call("get_remote_config")), "获取配置失败");
  EXPECT_EQ(platform.count("GET", "/supplier-client/concurrency-profile"), 0u);

  // Clearing the earlier requests lets the final count cover only the signed-out calls, which must
  // fail before anything is sent.
  platform.http().clear_requests();
  sign_in(std::nullopt);
  EXPECT_EQ(run(fetch_and_cache_config(app)).error(), "未登录，无法拉取远程配置");
  EXPECT_EQ(error_message(call("get_remote_config")), "未登录");
  EXPECT_EQ(call("is_feedback_log_enabled").json, "false");
  EXPECT_EQ(platform.http().request_count(), 0u);
}

// A value its type cannot hold fails the configuration with a text naming its key and what came,
// for the node's refresh and the page alike; the node keeps what it had.
TEST_F(RemoteConfigTest, AValueOfTheWrongTypeIsNamed) {
  // One good fetch comes first, so the state holds 120 and 15. Those differ from the initial unset
  // timeout and 10, which separates "kept" from "reset to defaults".
  set_gpu(gpu::LlamaBackend::CudaV12);
  serve_config(0, config_data());
  serve_profile(0, profile_data());
  ASSERT_TRUE(run(fetch_and_cache_config(app)).ok());
  struct Case {
    const char* pointer;
    json::json value;
    std::string text;
  };
  // Each text joins the dotted key, the value received and the expected type. 600.0 is refused
  // although it is a whole number, because the kind of JSON number decides, not its value.
  const Case cases[] = {
      {"/inference/totalSec", 600.0,
       "远程配置 inference.totalSec 非法数值: invalid type: floating point `600.0`, expected u64"},
      {"/heartbeat/intervalSec", "15", "远程配置 heartbeat.intervalSec 非法数值: invalid type: string \"15\", expected u64"},
      {"/withdrawal/minAmount", nullptr, "远程配置 withdrawal.minAmount 非法数值: invalid type: null, expected f64"},
      {"/feedbackLogEnabled", 1, "远程配置 feedbackLogEnabled 非法数值: invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    json::json d = config_data();
    d[json::json::json_pointer(c.pointer)] = c.value;
    serve_config(0, d);
    EXPECT_EQ(run(fetch_and_cache_config(app)).error(), c.text);
    EXPECT_EQ(error_message(call("get_remote_config")), c.text);
    EXPECT_EQ(fx.state.inference_timeout_sec.get(), 120u);
    EXPECT_EQ(fx.state.heartbeat_interval_sec.get(), 15u);
  }
}

TEST_F(RemoteConfigTest, FetchStoresIntervalsTimeoutAndLimits) {
  serve_config(0, config_data());
  serve_profile(0, profile_data());
  set_gpu(gpu::LlamaBackend::CudaV12);
  log::Capture logs;
  auto r = run(fetch_and_cache_config(app));
  ASSERT_TRUE(r.ok()) << r.error();

  // The CudaV12 backend is sent as plain "cuda", without its version.
  EXPECT_EQ(platform.requests_to("GET", "/supplier-client/concurrency-profile").at(0).query,
            "platform=linux&backend=cuda");
  EXPECT_EQ(fx.state.inference_timeout_sec.get(), 120u);
  EXPECT_EQ(fx.state.heartbeat_interval_sec.get(), 15u);
  EXPECT_EQ(fx.state.metric_interval_sec.get(), 60u);
  auto l = fx.state.concurrency_limits.get();
  EXPECT_EQ(l.emaAlpha, 0.5);
  EXPECT_EQ(l.hysteresisBeats, 4u);
  EXPECT_EQ(l.gpuExternalSampleSec, 7u);
  EXPECT_EQ(l.vramOverheadMb, 2048u);
  // The missing idle profile is the built-in one; the received full profile is taken whole.
  EXPECT_EQ(l.idle.vramRatio, 0.15);
  EXPECT_EQ(l.idle.modeCap, 16u);
  EXPECT_EQ(l.full.vramRatio, 0.9);
  EXPECT_EQ(l.full.modeCap, 48u);
  EXPECT_EQ(l.full.bandwidthGain, 1.25);
  EXPECT_TRUE(logs.contains("远程配置已缓存，推理超时=120s 心跳间隔=15s 采样间隔=60s 并发SLO=16tok/s"));
}

// hysteresisBeats tells the outcomes apart: 3 means built-in defaults were stored, 99 that the
// earlier limits were kept, and 4 that the served profile was taken.
TEST_F(RemoteConfigTest, ProfileOutcomes) {
  serve_config(0, config_data());
  json::json no_alpha = profile_data();
  no_alpha.erase("emaAlpha");
  json::json half = profile_data();
  half["minTokensPerSecond"] = 0.5;

  // A remote profile held before each case, so that "unchanged" and "defaults" differ.
  inference::ConcurrencyLimits before;
  before.hysteresisBeats = 99;

  struct Case {
    const char* what;
    std::optional<gpu::LlamaBackend> gpu;
    int code;
    std::optional<json::json> data;
    std::optional<std::string> error;
    std::uint32_t hysteresis_after;
    const char* log_line;
  };
  // An undetected backend or an empty reply counts as success and resets the limits to the
  // defaults. A refusal or an undecodable profile is an error and leaves them alone.
  const Case cases[] = {
      {"no GPU", std::nullopt, 0, profile_data(), std::nullopt, 3, "backend 未检测完成，并发系数沿用内置默认值"},
      {"no data", gpu::LlamaBackend::Vulkan, 0, std::nullopt, std::nullopt, 3, "并发系数响应数据为空，沿用内置默认值"},
      {"refused", gpu::LlamaBackend::Vulkan, 500, std::nullopt, "并发系数响应异常", 99, "并发系数响应异常"},
      {"without emaAlpha", gpu::LlamaBackend::Cpu, 0, no_alpha, "响应解析失败: error decoding response body", 99,
       "拉取并发系数失败: 响应解析失败: error decoding response body"},
      {"0.5 tok/s", gpu::LlamaBackend::Metal, 0, half, std::nullopt, 4, "并发SLO=0.5tok/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform.http().clear_requests();
    fx.state.concurrency_limits.set(before);
    // 1 is neither the initial 10 nor the served 15, so reading 15 afterwards proves that this
    // very fetch stored it, even where the profile step failed.
    fx.state.heartbeat_interval_sec.set(1);
    // Clears the backend left by the previous case, so that a case without one really runs
    // undetected.
    fx.state.gpu_info.set(std::nullopt);
    if (c.gpu) set_gpu(*c.gpu);
    serve_profile(c.code, c.data);
    log::Capture logs;
    auto r = run(fetch_and_cache_config(app));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(platform.count("GET", "/supplier-client/concurrency-profile"), c.gpu ? 1u : 0u);
    EXPECT_EQ(fx.state.heartbeat_interval_sec.get(), 15u);  // stored before the profile is asked for
    EXPECT_EQ(fx.state.concurrency_limits.get().hysteresisBeats, c.hysteresis_after);
    EXPECT_TRUE(logs.contains(c.log_line));
  }
}

}  // namespace
}  // namespace orvanta::auth::test
