/*
 * Loads a model's launch parameters from a fake platform and reads them back through the cache,
 * checking what is sent, what is stored and which error comes out. Each test first puts a response
 * body on the route, then runs the load, then asks the cached accessors, which work on the state
 * held by the fixture's app. The fixture signs the client in with the token the platform accepts,
 * since the route is a protected one. A load that fails must leave an earlier entry as it was, and
 * a read without a load gives fallback values that are not stored.
 */
#include <gtest/gtest.h>

#include "auth/launch_config.hpp"
#include "support.hpp"

namespace orvanta::auth::test {
namespace {

using testing::envelope_response;

class LaunchConfigTest : public AuthTest {
 protected:
  // The token in the client's state and the one the platform accepts must be the same text, or the
  // protected route would turn the load away before its body matters.
  void SetUp() override {
    sign_in("jwt-a", "node-a", "rt-a");
    platform.accept_access_token("jwt-a");
  }
  // Takes the body as raw text, so a test can send what a JSON builder would not produce: a
  // repeated key, or a document cut off in the middle. The HTTP status is 200 for every body, so a
  // refusal is told by the envelope's code alone.
  void serve(const std::string& body) {
    platform.protected_route("GET", "/supplier-client/model-launch-config", testing::Response::json(200, body));
  }
  Status<> ensure(std::string model) { return run(ensure_model_launch_params(app, std::move(model))); }
};

// Letters, digits and - . _ ~ go out unchanged; other bytes are percent-encoded one by one. The
// first character of the last case is three bytes in UTF-8 and so becomes %E6%A8%A1.
TEST_F(LaunchConfigTest, ModelIdIsOneQueryValue) {
  serve(testing::envelope(0, json::json{{"ctxPerRequest", 4096}, {"productCode", "chat"}, {"tIdle", 40}, {"tFull", 20}}));
  const std::pair<const char*, const char*> cases[] = {
      {"qwen2.5-7b_Q4~K", "qwen2.5-7b_Q4~K"},
      {"a&b=c", "a%26b%3Dc"},
      {"x y#z", "x%20y%23z"},
      {"dir/m+1?%", "dir%2Fm%2B1%3F%25"},
      {"模型", "%E6%A8%A1%E5%9E%8B"},
  };
  for (const auto& [model, encoded] : cases) {
    // Without this, at(0) would keep returning the request of the first case.
    platform.http().clear_requests();
    ASSERT_TRUE(ensure(model).ok()) << model;
    auto rq = platform.requests_to("GET", "/supplier-client/model-launch-config").at(0);
    // The whole query is compared, so a second parameter would show. Sent raw, a&b=c would split
    // into model=a and b=c.
    EXPECT_EQ(rq.query, std::string("model=") + encoded);
    EXPECT_EQ(rq.query_param("model"), model);
  }
}

TEST_F(LaunchConfigTest, StoredValuesAndDefaults) {
  serve(testing::envelope(0, json::json{{"ctxPerRequest", 4096}, {"productCode", "chat"}, {"tIdle", 40}, {"tFull", 20}}));
  ASSERT_TRUE(ensure("m1").ok());
  auto p = cached_model_launch_params(app, "m1");
  EXPECT_EQ(p.ctxPerRequest, 4096u);
  EXPECT_EQ(p.tIdle, 40.0);
  EXPECT_EQ(p.tFull, 20.0);
  EXPECT_EQ(p.product, inference::ProductKind::Chat);
  // Optional numbers that the response leaves out are stored as -1.
  for (int v : {p.ubatchPerRequest, p.textChunkSize, p.rapidocrWorkers, p.perceptionMediaMaxMb, p.inferenceTimeoutSec})
    EXPECT_EQ(v, -1);
  // A loaded model without engineParams has an empty map, which is not the same as the missing
  // value given for a model that was never loaded.
  EXPECT_EQ(cached_engine_params(app, "m1"), (std::map<std::string, std::string>{}));

  // A second load replaces both entries.
  serve(R"({"code":0,"data":{"ctxPerRequest":8192,"ubatchPerRequest":512,"productCode":"image","tIdle":1.5,)"
        R"("tFull":0.5,"textChunkSize":-7,"rapidocrWorkers":4,"perceptionMediaMaxMb":20,"inferenceTimeoutSec":300,)"
        R"("engineParams":{"steps":"20","cfgScale":"7","steps":"30"},"unknown":[1]}})");
  // The same model is fetched again although it is already cached. The body repeats steps inside
  // engineParams and the last one wins, giving 30 and not 20; the unknown member is ignored.
  ASSERT_TRUE(ensure("m1").ok());
  p = cached_model_launch_params(app, "m1");
  EXPECT_EQ(p.ctxPerRequest, 8192u);
  EXPECT_EQ(p.ubatchPerRequest, 512);
  // A negative value is kept as sent here, -7 and not the -1 that stands for an absent member.
  EXPECT_EQ(p.textChunkSize, -7);
  EXPECT_EQ(p.inferenceTimeoutSec, 300);
  EXPECT_EQ(p.product, inference::ProductKind::Image);
  EXPECT_EQ(cached_engine_params(app, "m1"), (std::map<std::string, std::string>{{"cfgScale", "7"}, {"steps", "30"}}));

  // The array form may end after tFull.
  serve(R"({"code":0,"data":[1024,-1,"tts",10,5]})");
  // The array gives the members by position: context, ubatch, product code, tIdle, tFull. Engine
  // parameters come later, so leaving them out gives an empty map.
  ASSERT_TRUE(ensure("m2").ok());
  EXPECT_EQ(cached_model_launch_params(app, "m2").product, inference::ProductKind::Tts);
  EXPECT_EQ(cached_engine_params(app, "m2"), (std::map<std::string, std::string>{}));
}

TEST_F(LaunchConfigTest, FailuresStoreNothing) {
  // Seeds the entry with a product and a context of 1 that none of the bodies below carry, so the
  // checks after each failure can tell a kept entry from an overwritten one.
  serve(testing::envelope(0, json::json{{"ctxPerRequest", 1}, {"productCode", "ocr"}, {"tIdle", 1}, {"tFull", 1}}));
  ASSERT_TRUE(ensure("m").ok());

  // Holds the four members in valid form and without braces, so a case can append one bad member
  // and be sure that the error comes from it.
  const std::string good = R"("ctxPerRequest":2048,"productCode":"chat","tIdle":40,"tFull":20)";
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // The value cases name the offending key, the shape cases say the record cannot be read, and the
  // last ones fail at the envelope. 4294967296 is one more than a u32 holds, and 2048.0 is refused
  // although it is a whole number, because it is written as floating point.
  const Case cases[] = {
      {"unknown product", R"({"code":0,"data":{"ctxPerRequest":2048,"productCode":"Chat","tIdle":40,"tFull":20}})",
       "模型加载参数产品未知: m (Chat)"},
      {"textChunkSize null", R"({"code":0,"data":{)" + good + R"(,"textChunkSize":null}})",
       "模型 m 加载参数 textChunkSize 非法数值: invalid type: null, expected i32"},
      {"non-string engine parameter", R"({"code":0,"data":{)" + good + R"(,"engineParams":{"steps":20}}})",
       "模型 m 加载参数 engineParams 非法数值: invalid type: integer `20`, expected a string"},
      {"ctxPerRequest -1", R"({"code":0,"data":{"ctxPerRequest":-1,"productCode":"chat","tIdle":40,"tFull":20}})",
       "模型 m 加载参数 ctxPerRequest 非法数值: invalid value: integer `-1`, expected u32"},
      {"ctxPerRequest 2^32", R"({"code":0,"data":{"ctxPerRequest":4294967296,"productCode":"chat","tIdle":40,"tFull":20}})",
       "模型 m 加载参数 ctxPerRequest 非法数值: invalid value: integer `4294967296`, expected u32"},
      {"ctxPerRequest 2048.0", R"({"code":0,"data":{"ctxPerRequest":2048.0,"productCode":"chat","tIdle":40,"tFull":20}})",
       "模型 m 加载参数 ctxPerRequest 非法数值: invalid type: floating point `2048.0`, expected u32"},
      {"tIdle as text, in the array form", R"({"code":0,"data":[2048,-1,"chat","40",20]})",
       "模型 m 加载参数 tIdle 非法数值: invalid type: string \"40\", expected f64"},
      {"array too short", R"({"code":0,"data":[2048,-1,"chat",40]})",
       "模型 m 加载参数无法读取: missing field `tFull`"},
      {"not a record", R"({"code":0,"data":"x"})",
       "模型 m 加载参数无法读取: invalid type: string \"x\", expected struct ModelLaunchConfig"},
      {"no JSON", R"({"code":0,"data":)", "响应解析失败: error decoding response body"},
      {"refused with message", R"({"code":404,"message":"模型不存在"})", "模型不存在"},
      {"refused without message", R"({"code":404})", "获取模型加载参数失败"},
      {"no data", R"({"code":0,"data":null})", "模型加载参数响应数据为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.body);
    auto r = ensure("m");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(cached_model_launch_params(app, "m").product, inference::ProductKind::Ocr);
    EXPECT_EQ(cached_model_launch_params(app, "m").ctxPerRequest, 1u);
  }
}

// A null here counts as no parameters, while a null textChunkSize makes the load fail.
TEST_F(LaunchConfigTest, EngineParamsNullMeansNone) {
  serve(R"({"code":0,"data":{"ctxPerRequest":2048,"productCode":"stt","tIdle":40,"tFull":20,"engineParams":null}})");
  ASSERT_TRUE(ensure("asr").ok());
  EXPECT_EQ(cached_engine_params(app, "asr"), (std::map<std::string, std::string>{}));
}

TEST_F(LaunchConfigTest, MissIsServedWithTheFallbackAndLogged) {
  log::Capture logs;
  // Nothing was loaded for this model, so these are the accessor's own values: 60 and 30 with
  // product Translate.
  auto p = cached_model_launch_params(app, "never-loaded");
  EXPECT_EQ(p.tIdle, 60.0);
  EXPECT_EQ(p.tFull, 30.0);
  EXPECT_EQ(p.ctxPerRequest, 2048u);
  EXPECT_EQ(p.product, inference::ProductKind::Translate);
  for (int v : {p.ubatchPerRequest, p.textChunkSize, p.rapidocrWorkers, p.perceptionMediaMaxMb, p.inferenceTimeoutSec})
    EXPECT_EQ(v, -1);
  EXPECT_TRUE(logs.contains("模型级加载参数缓存 miss（状态机破损），fallback ctx=2048 product=translate: model=never-loaded"));
  // Engine parameters have no fallback: a miss gives no value at all, so callers can tell it from
  // an empty map.
  EXPECT_FALSE(cached_engine_params(app, "never-loaded"));
  // The fallback is not stored.
  EXPECT_TRUE(fx.state.launch_params.get().empty());
}

}  // namespace
}  // namespace orvanta::auth::test
