/*
 * Runs the account and earnings commands against a fake platform and compares what the page
 * receives, down to the exact JSON text. One table of views holds a request, a sample record and
 * the expected answer for each command, and several tests walk through it under different
 * conditions: every kind of platform answer, an expired token, no login. Further tests look at the
 * requests themselves, namely page numbers, the withdrawal amount and the encoded machine id. The
 * last test needs no platform and reads the records directly from JSON.
 */
#include <gtest/gtest.h>

#include <future>

#include "auth/support.hpp"
#include "earnings/commands.hpp"
#include "earnings/records.hpp"
#include "fakes/fake_platform.hpp"

namespace orvanta::earnings::test {
namespace {

using testing::envelope;
using testing::envelope_response;
using testing::Response;

// Starts each test signed in with a token the platform accepts. Tests about tokens or login call
// sign_in again to replace that state.
class ViewsTest : public auth::test::AuthTest {
 protected:
  void SetUp() override {
    sign_in("jwt-a1", "node-a1", "rt-a1");
    platform.accept_access_token("jwt-a1");
  }
  // Dispatches the command as the page would and turns the callback into a plain return value:
  // get() blocks until the callback has set the promise. There is no timeout, so a command that
  // never answers hangs the test.
  core::IpcAnswer call(std::string_view name, const json::json& args = json::json::object()) {
    core::CommandTable table(app);
    register_commands(table);
    std::promise<core::IpcAnswer> p;
    auto f = p.get_future();
    table.dispatch(name, core::IpcPayload{args.dump()}, [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
    return f.get();
  }
};

struct View {
  const char* command;
  const char* method;
  const char* path;
  json::json args;
  json::json data;      // a complete record as the platform sends it
  // Compared character by character, so key order, explicit nulls and number form count: earnings
  // sent as 3 must come back as 3.0.
  const char* answer;   // what the page receives
  // Empty for get_node_info, whose refusal without a message therefore shows an empty text.
  const char* fallback;  // text of a refusal without message
};

// The sample records leave out optional fields and some carry unknown ones, so the answers show
// that absent fields become null and unknown keys are dropped. For example, the user record with
// only userId and extra comes back with userId and six nulls. The withdraw answer is the bare id
// 901, not an object.
std::vector<View> views() {
  return {
      {"get_user_info", "GET", "/supplier-client/me", json::json::object(), json::json{{"userId", 7}, {"extra", {1, 2}}},
       R"({"userId":7,"nickname":null,"phone":null,"phoneBound":null,"wechatBound":null,"wechatPayStatus":null,"avatarUrl":null})",
       "获取账户信息失败"},
      {"get_inference_stats", "GET", "/supplier-client/earnings/stats", json::json::object(),
       json::json::parse(R"({"totalCount":12,"products":[{"productCode":"chat","successCount":3,"usage":900,"earnings":3}]})"),
       R"({"totalCount":12,"products":[{"productCode":"chat","billingUnit":null,"successCount":3,"usage":900,"earnings":3.0}]})",
       "获取推理统计失败"},
      {"get_node_info", "GET", "/supplier-client/node/info", json::json::object(),
       json::json{{"status", "online"}, {"nodeId", 5}}, R"({"status":"online","lastHeartbeatAt":null})", ""},
      {"withdraw", "POST", "/supplier-client/earnings/withdraw", json::json{{"amount", "10.50"}},
       json::json{{"withdrawalId", 901}}, "901", "提现失败"},
      {"get_withdrawals", "GET", "/supplier-client/earnings/withdrawals", json::json::object(),
       json::json::parse(R"({"total":1,"page":1,"pageSize":20,"items":[{"id":4,"amount":"1.00","status":"failed",
          "failReason":"余额不足","withdrawnAt":null,"createdAt":"2026-01-02"}]})"),
       R"({"total":1,"page":1,"pageSize":20,"items":[{"id":4,"amount":"1.00","status":"failed","transferNo":null,"failReason":"余额不足","snapshotBalance":null,"periodStart":null,"periodEnd":null,"withdrawnAt":null,"createdAt":"2026-01-02"}]})",
       "获取提现记录失败"},
      {"get_earnings_summary", "GET", "/supplier-client/earnings/summary", json::json::object(),
       json::json{{"currentEarnings", 1.5}, {"totalEarned", 0.1}, {"totalWithdrawn", 0}},
       R"({"currentEarnings":1.5,"totalEarned":0.1,"totalWithdrawn":0.0})", "获取收益失败"},
      {"get_version_policy", "GET", "/supplier-client/version-policy", json::json::object(),
       json::json{{"minVersion", "v0.5.0"}, {"latestVersion", "0.6"}, {"downloadUrl", ""}},
       R"({"minVersion":"v0.5.0","latestVersion":"0.6","mustUpdate":true,"downloadUrl":""})", "获取版本策略失败"},
  };
}

// Every view against every way the platform can answer.
TEST_F(ViewsTest, EachViewAgainstThePlatformsAnswers) {
  for (const auto& v : views()) {
    SCOPED_TRACE(v.command);
    struct Case {
      const char* name;
      Response response;
      bool ok;
      std::string expected;  // the answer, or the error's message
    };
    // The envelope's code decides, not the HTTP status: code 0 under HTTP 500 is still accepted.
    // The fallback text stands in only for an absent message; an empty message is passed on empty.
    // An incomplete record fails as unreadable even under the refusing code 2, and its message x
    // is not shown, so the data has to be readable before the refusal counts.
    const Case cases[] = {
        {"accepted", envelope_response(0, v.data), true, v.answer},
        {"HTTP 500 with a valid envelope", envelope_response(0, v.data, std::nullopt, 500), true, v.answer},
        {"refused with message", envelope_response(1, v.data, std::string("拒绝了")), false, "拒绝了"},
        {"refused without message", envelope_response(1), false, v.fallback},
        {"refused with empty message", envelope_response(1, std::nullopt, std::string("")), false, ""},
        {"data null", envelope_response(0, json::json(nullptr)), false, "响应数据为空"},
        {"data absent", envelope_response(0), false, "响应数据为空"},
        {"record incomplete", envelope_response(2, json::json{{"unrelated", 1}}, std::string("x")), false,
         "响应解析失败: error decoding response body"},
        {"not JSON", Response::text(500, "<html>"), false, "响应解析失败: error decoding response body"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      platform.protected_route(v.method, v.path, c.response);
      auto a = call(v.command, v.args);
      // Stops at the first mismatch, because the check below reads the answer either as a record
      // or as an error, depending on ok.
      ASSERT_EQ(a.ok, c.ok) << a.json;
      if (c.ok)
        EXPECT_EQ(a.json, c.expected);
      else
        EXPECT_EQ(auth::test::error_message(a), c.expected);
    }
  }
}

// An expired token is refreshed once and the view asked again.
TEST_F(ViewsTest, RefusedTokenIsRefreshedAndTheViewRetried) {
  for (const auto& v : views()) {
    SCOPED_TRACE(v.command);
    // Needed in every pass: the pass before left jwt-new in the state, and with it the platform
    // would accept the first request and nothing would be refreshed.
    sign_in("jwt-old", "node-a1", "rt-old");
    platform.accept_access_token("jwt-new");
    platform.refresh_route("rt-old", "jwt-new", "rt-new");
    platform.protected_route(v.method, v.path, envelope_response(0, v.data));
    auto before = platform.count(v.method, v.path);
    auto a = call(v.command, v.args);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, v.answer);
    // One request refused with the old token plus one retry with the new one. A second retry, or
    // none, would change the difference.
    EXPECT_EQ(platform.count(v.method, v.path), before + 2);
    EXPECT_EQ(fx.state.access_token.get(), std::optional<std::string>("jwt-new"));
  }
}

TEST_F(ViewsTest, WithoutLoginNothingIsAsked) {
  sign_in(std::nullopt);
  for (const auto& v : views()) {
    auto a = call(v.command, v.args);
    EXPECT_EQ(auth::test::error_message(a), "未登录") << v.command;
  }
  // Counts requests to any path, so an attempt to refresh the missing login would fail here too.
  EXPECT_EQ(platform.http().request_count(), 0u);
}

TEST_F(ViewsTest, WithdrawalPagesAndTheirRefusals) {
  const char* kPath = "/supplier-client/earnings/withdrawals";
  platform.protected_route("GET", kPath,
                           envelope_response(0, json::json{{"total", 0}, {"page", 1}, {"pageSize", 20}, {"items", json::json::array()}}));
  struct Case {
    json::json args;
    const char* page;  // nullptr: refused before any request
  };
  // An absent page and a null one both mean page 1, while 0 is sent on unchanged. Negative and
  // fractional numbers are refused when the arguments are read.
  const Case cases[] = {
      {json::json::object(), "1"}, {json::json{{"page", nullptr}}, "1"}, {json::json{{"page", 3}}, "3"},
      {json::json{{"page", 0}}, "0"}, {json::json{{"page", -1}}, nullptr}, {json::json{{"page", 1.5}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto before = platform.count("GET", kPath);
    auto a = call("get_withdrawals", c.args);
    if (!c.page) {
      EXPECT_FALSE(a.ok);
      EXPECT_NE(a.json.find("invalid args `page` for command `get_withdrawals`"), std::string::npos) << a.json;
      // The count is compared with the one taken before the call, since accepted rows have already
      // added requests to this path.
      EXPECT_EQ(platform.count("GET", kPath), before);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.json;
    auto rq = platform.requests_to("GET", kPath).back();
    EXPECT_EQ(rq.query, std::string("page=") + c.page + "&pageSize=20");
  }
}

TEST_F(ViewsTest, WithdrawSendsTheAmountAsText) {
  const char* kPath = "/supplier-client/earnings/withdraw";
  platform.protected_route("POST", kPath, envelope_response(0, json::json{{"withdrawalId", 3}}));
  // The client passes the text on as given, even when it is empty or no number, and leaves the
  // verdict to the platform.
  for (const char* amount : {"10.50", "", "abc"}) {
    auto a = call("withdraw", json::json{{"amount", amount}});
    ASSERT_TRUE(a.ok) << a.json;
    json::json expected{{"amount", amount}};
    EXPECT_EQ(platform.requests_to("POST", kPath).back().body, expected.dump());
  }
  auto a = call("withdraw", json::json{{"amount", 10}});
  EXPECT_FALSE(a.ok);
  // Three requests from the loop above; the numeric amount 10 was refused before a fourth could be
  // sent.
  EXPECT_EQ(platform.count("POST", kPath), 3u);
}

TEST_F(ViewsTest, NodeInfoAsksForTheRegisteredMachineIdEncoded) {
  const char* kPath = "/supplier-client/node/info";
  platform.protected_route("GET", kPath, envelope_response(0, json::json{{"status", "offline"}}));
  // Unencoded, the & would end the parameter and x=1 would arrive as one of its own. Encoded, the
  // space becomes %20, & becomes %26 and = becomes %3D.
  fx.state.machine_id.set(std::string("ab cd&x=1"));
  ASSERT_TRUE(call("get_node_info").ok);
  EXPECT_EQ(platform.requests_to("GET", kPath).back().query, "machineId=ab%20cd%26x%3D1");

  // Before any registration the machine-id files decide; the id is not stored back.
  fx.state.machine_id.set(std::nullopt);
  ASSERT_TRUE(call("get_node_info").ok);
  auto id = platform.requests_to("GET", kPath).back().query_param("machineId");
  ASSERT_TRUE(id.has_value());
  // The id depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(id->empty());
  EXPECT_FALSE(fx.state.machine_id.get().has_value());
}

// The records read strictly, also in their array form.
TEST(EarningsRecords, StrictReading) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // As an object, userId alone is enough, and null counts as absent. As an array, the full seven
  // values are read but two are not. The number 1.0 is no integer here, and a repeated key is an
  // error.
  const Case user[] = {
      {R"({"userId":1})", true},
      {R"({"userId":1,"phoneBound":null})", true},
      {R"({"nickname":"n"})", false},
      {R"({"userId":1,"userId":2})", false},
      {R"({"userId":1.0})", false},
      {R"({"userId":1,"phoneBound":"yes"})", false},
      {R"([1,"n","p",true,false,"active","u"])", true},
      {R"([1,"n"])", false},
  };
  for (const auto& c : user) EXPECT_EQ(json::from_str<UserInfo>(c.doc).ok(), c.ok) << c.doc;
  // The last row fails for its missing earnings: the view sample above also lacks billingUnit and
  // is read.
  const Case stats[] = {
      {R"({"totalCount":1,"products":[]})", true},
      {R"({"totalCount":12.0,"products":[]})", false},
      {R"({"totalCount":1})", false},
      {R"({"totalCount":1,"products":[{"productCode":"c","successCount":1,"usage":1}]})", false},
  };
  for (const auto& c : stats) EXPECT_EQ(json::from_str<InferenceStats>(c.doc).ok(), c.ok) << c.doc;
  // The amount must be text, so the number 10 fails its item and with it the whole list.
  const Case items[] = {
      {R"({"total":0,"page":1,"pageSize":20,"items":[]})", true},
      {R"({"total":0,"page":1,"pageSize":20})", false},
      {R"({"total":1,"page":1,"pageSize":20,"items":[{"id":1,"amount":10,"status":"s","createdAt":"t"}]})", false},
  };
  for (const auto& c : items) EXPECT_EQ(json::from_str<WithdrawalList>(c.doc).ok(), c.ok) << c.doc;
  EXPECT_FALSE(json::from_str<EarningsSummary>(R"({"currentEarnings":1,"totalEarned":2})").ok());
  auto u = json::from_str<UserInfo>(R"({"userId":1,"phoneBound":null,"wechatBound":false})");
  ASSERT_TRUE(u.ok());
  // A false stays false, while null and absent fields are both written as null.
  EXPECT_EQ(json::dump(u->to_json()),
            R"({"userId":1,"nickname":null,"phone":null,"phoneBound":null,"wechatBound":false,"wechatPayStatus":null,"avatarUrl":null})");
}

}  // namespace
}  // namespace orvanta::earnings::test
