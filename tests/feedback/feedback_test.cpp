#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "auth/support.hpp"
#include "core/gpu_types.hpp"
#include "feedback/commands.hpp"
#include "feedback/feedback.hpp"
#include "fakes/fake_platform.hpp"
#include "util/log.hpp"

namespace orvanta::feedback::test {
namespace {

using testing::envelope_response;

constexpr const char* kFeedback = "/api/feedback";
constexpr const char* kNodeInfo = "/supplier-client/node/info";
constexpr const char* kHistory = "/api/feedback/history";

class FeedbackTest : public auth::test::AuthTest {
 protected:
  void SetUp() override {
    sign_in("jwt-f1", "node-f1", "rt-f1");
    platform.accept_access_token("jwt-f1");
    platform.protected_route("POST", kFeedback, envelope_response(0));
    fx.state.machine_id.set(std::string("m-1"));
  }
  core::IpcAnswer call(std::string_view name, const json::json& args = json::json::object()) {
    core::CommandTable table(app);
    register_commands(table);
    std::promise<core::IpcAnswer> p;
    auto f = p.get_future();
    table.dispatch(name, core::IpcPayload{args.dump()}, [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
    return f.get();
  }
  json::json sent_body() const {
    auto rs = platform.requests_to("POST", kFeedback);
    return rs.empty() ? json::json() : json::json::parse(rs.back().body);
  }
};

TEST_F(FeedbackTest, BodyIsExactWithTheSnapshotAsEscapedText) {
  fx.state.node_id.set(std::int64_t{42});
  fx.state.gpu_info.set(gpu::GpuInfo{"RTX \"4090\"", 24564, 20000, gpu::LlamaBackend::CudaV12, "NVIDIA", "12.4", "550.1"});
  fx.state.primary_model.set(std::string("qwen3-8b"));
  fx.state.config.with([](core::Config& c) {
    c.engineVersion = "b5000";
    c.engineBuildNo = 5000;
  });
  auto a = call("submit_feedback", json::json{{"content", "  卡住了\n"}});
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(platform.count("GET", kNodeInfo), 0u);  // a held node id needs no lookup
  EXPECT_EQ(platform.requests_to("POST", kFeedback).back().body,
            R"({"clientVersion":"0.4.9","content":"卡住了","context":"{\"engineBuildNo\":5000,\"engineVersion\":\"b5000\",)"
            R"(\"gpuBackend\":\"cuda\",\"gpuModel\":\"RTX \\\"4090\\\"\",\"loadedModel\":\"qwen3-8b\",\"os\":\"linux\",)"
            R"(\"vramMb\":24564}","nodeId":42,"role":"supplier"})");
}

TEST_F(FeedbackTest, SnapshotBeforeDetectionAndWithoutEngineRecord) {
  EXPECT_EQ(json::dump(build_environment_snapshot(app)),
            R"({"engineBuildNo":null,"engineVersion":null,"gpuBackend":null,"gpuModel":null,"loadedModel":null,"os":"linux","vramMb":null})");
  fx.state.gpu_info.set(gpu::GpuInfo{"", 0, 0, gpu::LlamaBackend::Cpu, "Unknown", std::nullopt, std::nullopt});
  EXPECT_EQ(json::dump(build_environment_snapshot(app)),
            R"({"engineBuildNo":null,"engineVersion":null,"gpuBackend":"cpu","gpuModel":null,"loadedModel":null,"os":"linux","vramMb":null})");
}

TEST_F(FeedbackTest, ContentIsTrimmedOfUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  hi\n", "hi"},
      {"\u3000全角空格\u3000", "全角空格"},
      {"\u00a0a b\u2029", "a b"},
      {" \t\r\n ", ""},
      {"x\u200by", "x\u200by"},  // zero-width space is no white space
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(feedback_body(in, std::nullopt, json::json::object())["content"], out) << in;
}

TEST_F(FeedbackTest, NodeIdLookupOutcomes) {
  struct Case {
    const char* name;
    testing::Response answer;
    json::json node_id;
  };
  const Case cases[] = {
      {"positive id", envelope_response(0, json::json{{"nodeId", 77}, {"status", "online"}}), 77},
      {"zero", envelope_response(0, json::json{{"nodeId", 0}}), nullptr},
      {"negative", envelope_response(0, json::json{{"nodeId", -3}}), nullptr},
      {"absent", envelope_response(0, json::json::object()), nullptr},
      {"data null", envelope_response(0, json::json(nullptr)), nullptr},
      {"no record", envelope_response(404, std::nullopt, std::string("not found")), nullptr},
      {"lookup fails", testing::Response::text(502, "bad gateway"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.protected_route("GET", kNodeInfo, c.answer);
    auto a = call("submit_feedback", json::json{{"content", "x"}});
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(sent_body()["nodeId"], c.node_id);
    EXPECT_EQ(platform.requests_to("GET", kNodeInfo).back().query, "machineId=m-1");
  }
}

TEST_F(FeedbackTest, RefusalsAndLoginFailures) {
  platform.protected_route("POST", kFeedback, envelope_response(1));
  EXPECT_EQ(auth::test::error_message(call("submit_feedback", json::json{{"content", "x"}})), "提交失败");
  platform.protected_route("POST", kFeedback, envelope_response(1, std::nullopt, std::string("")));
  EXPECT_EQ(auth::test::error_message(call("submit_feedback", json::json{{"content", "x"}})), "");
  sign_in(std::nullopt);
  EXPECT_EQ(auth::test::error_message(call("submit_feedback", json::json{{"content", "x"}})), "未登录");
}

TEST_F(FeedbackTest, History) {
  platform.protected_route("GET", kHistory,
                           envelope_response(0, json::json::parse(R"([{"content":"a","createdAt":"t1","extra":1},
                               {"content":"b","productCode":"chat","clientVersion":null,"createdAt":"t2"}])")));
  auto a = call("get_feedback_history");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json,
            R"([{"content":"a","productCode":null,"clientVersion":null,"createdAt":"t1"},)"
            R"({"content":"b","productCode":"chat","clientVersion":null,"createdAt":"t2"}])");
  platform.protected_route("GET", kHistory, envelope_response(0, json::json(nullptr)));
  EXPECT_EQ(call("get_feedback_history").json, "[]");
  platform.protected_route("GET", kHistory, envelope_response(0, json::json::parse(R"([{"content":"a"}])")));
  EXPECT_EQ(auth::test::error_message(call("get_feedback_history")), "响应解析失败: error decoding response body");
  platform.protected_route("GET", kHistory, envelope_response(3));
  EXPECT_EQ(auth::test::error_message(call("get_feedback_history")), "获取反馈记录失败");
}

TEST_F(FeedbackTest, OpenLogDir) {
  auto logs = fx.shell.data_dir() / "logs";
  for (int i = 0; i < 2; ++i) {
    auto a = call("open_log_dir");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(std::filesystem::is_directory(logs));
  }
  EXPECT_EQ(fx.shell.opened(), (std::vector<std::string>{logs.string(), logs.string()}));

  fx.shell.set_open_failure(std::string("no handler"));
  EXPECT_EQ(auth::test::error_message(call("open_log_dir")), "打开日志目录失败: no handler");
  fx.shell.set_open_failure(std::nullopt);
  // A file where the folder belongs: the system's reason is shown in Chinese.
  std::filesystem::remove_all(logs);
  { std::ofstream(logs) << "x"; }
  EXPECT_EQ(auth::test::error_message(call("open_log_dir")), "无法创建日志目录: 不是目录");
  fx.shell.set_dirs_unresolvable(true);
  EXPECT_EQ(auth::test::error_message(call("open_log_dir")).rfind("无法定位应用数据目录: ", 0), 0u);
}

}  // namespace
}  // namespace orvanta::feedback::test
