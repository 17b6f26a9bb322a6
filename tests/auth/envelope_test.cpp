/*
 * Pins down which answer bodies count as an envelope and what is read from them, first by passing
 * text straight to decode_envelope and then through an unauthenticated request to the fake
 * platform. It also checks how the API base address yields request URLs and the WebSocket address.
 * The reading rules matter to callers because a body that breaks them gives one uniform decode
 * error, whatever the HTTP status was.
 */
#include <gtest/gtest.h>

#include "auth/api_base.hpp"
#include "auth/envelope.hpp"
#include "auth/login.hpp"
#include "support.hpp"

namespace orvanta::auth::test {
namespace {

// The fields after ok are compared only when the body is expected to decode.
struct EnvelopeCase {
  const char* body;
  bool ok;
  std::int32_t code = 0;
  bool has_data = false;
  std::optional<std::string> message = std::nullopt;
};

TEST(Envelope, ReadingRulesWithAnyPayload) {
  const EnvelopeCase cases[] = {
      {R"({"code":0})", true, 0, false},
      {R"({"code":0,"data":null,"message":null})", true, 0, false},
      {R"( {"message":"m","data":1,"code":3} )", true, 3, true, "m"},
      {R"({"data":1,"message":"m"})", false},
      {R"({"code":"0"})", false},
      {R"({"code":0.0})", false},
      {R"({"code":1e0})", false},
      {R"({"code":2147483648})", false},
      {R"({"code":null})", false},
      {R"({"code":-2147483648})", true, INT32_MIN, false},
      {R"({"code":0,"code":0})", false},
      {R"({"code":0,"message":"a","message":"a"})", false},
      {R"({"x":1,"x":[true,{"y":null}],"code":0})", true, 0, false},
      {R"({"Code":5,"code":7})", true, 7, false},
      {R"({"c\u006fde":4})", true, 4, false},
      {R"([0,null,null])", true, 0, false},
      {R"([9,false,"m"])", true, 9, true, "m"},
      {R"([0])", false},
      {R"([0,null])", false},
      {R"([0,null,null,null])", false},
      {R"({"code":0}x)", false},
      {R"({"code":0} {})", false},
      {R"({"code":0,"message":5})", false},
      {"", false},
      {"   ", false},
      {"0", false},
      {"null", false},
      {R"("code")", false},
      {"<html><body>502 Bad Gateway</body></html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode_envelope<AnyData>(c.body);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), kDecodeError);
      continue;
    }
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->data.has_value(), c.has_data);
    EXPECT_EQ(r->message, c.message);
  }
}

// An answer of many tiny values is refused before its tree grows far past its own size.
TEST(Envelope, TreeOfAnAnswerIsBounded) {
  // Each further element adds two bytes of text but a whole json::Value to the tree. The body is
  // only about 2 MB, below the body size cap, so the refusal has to come from the bound on the
  // tree.
  std::string data = "[0";
  for (int i = 1; i < 1'000'000; ++i) data += ",0";
  data += "]";
  const std::string body = R"({"code":0,"data":)" + data + "}";
  auto r = decode_envelope<AnyData>(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kDecodeError);
  // An endpoint's own budget applies when it is smaller; an ordinary answer fits in it.
  EXPECT_FALSE(decode_envelope<AnyData>(R"({"code":0,"data":[1,2,3,4,5,6,7,8]})", 8 * sizeof(json::Value)).ok());
  EXPECT_TRUE(decode_envelope<AnyData>(R"({"code":0,"data":{"modelId":"q","ctx":4096}})").ok());
}

TEST(Envelope, PayloadRulesApplyEvenWhenCodeTellsFailure) {
  // A text payload: a number in data fails the whole read, also with a failing code.
  EXPECT_FALSE(decode_envelope<std::string>(R"({"code":0,"data":5})").ok());
  EXPECT_FALSE(decode_envelope<std::string>(R"({"code":500,"data":5,"message":"boom"})").ok());
  auto s = decode_envelope<std::string>(R"({"code":0,"data":"https://x"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->data, "https://x");
  // Any value: false is a payload, null is none.
  auto f = decode_envelope<AnyData>(R"({"code":0,"data":false})");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->data.has_value());
  EXPECT_EQ(*f->data, json::json(false));
  // An empty message is a message.
  auto m = decode_envelope<AnyData>(R"({"code":1,"message":""})");
  // Present but empty must stay distinct from absent: a refused refresh passes an empty message on
  // and replaces only a missing one with its default text.
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->message, std::string());
}

TEST(ApiBase, WebSocketAddressFollowsTheApiHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/orv", "wss://api.example.com/ws/node"},
      {"http://127.0.0.1:8123/orv", "ws://127.0.0.1:8123/ws/node"},
      {"https://h:9443", "wss://h:9443/ws/node"},
      {"https://h/orv?x=1", "wss://h/ws/node"},
  };
  for (const auto& [base, ws] : cases) EXPECT_EQ(ws_url_for(base), ws) << base;
}

// Request paths are appended to the whole base, while the WebSocket address takes only its host
// and port.
TEST_F(AuthTest, ApiBaseComesFromTheEnvironment) {
  EXPECT_EQ(api_base(), platform.api_base());
  EXPECT_EQ(api_url("/auth/refresh"), platform.api_base() + "/auth/refresh");
  EXPECT_EQ(ws_url(), "ws://127.0.0.1:" + std::to_string(platform.http().port()) + "/ws/node");
}

// Unauthenticated requests judge the body whatever the status.
TEST_F(AuthTest, HtmlErrorPageIsADecodeFailureAndA500EnvelopeIsRead) {
  platform.route("POST", "/auth/supplier/sms/send",
                 testing::Response::text(502, "<html>bad gateway</html>", "text/html"));
  auto bad = run(send_sms(app, "13800138000"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "响应解析失败: error decoding response body");

  // A 500 whose envelope has code 0 is a success here, and null data is no obstacle, unlike in a
  // token refresh, which needs data.
  platform.route("POST", "/auth/supplier/sms/send", testing::envelope_response(0, nullptr, std::nullopt, 500));
  EXPECT_TRUE(run(send_sms(app, "13800138000")).ok());
}

}  // namespace
}  // namespace orvanta::auth::test
