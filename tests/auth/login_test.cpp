/*
 * Runs the login, WeChat, binding and node token commands against a fake platform and checks the
 * requests sent, the tokens kept in memory and on disk, the messages returned and the lines
 * logged. A login takes two requests: the first gives the access token, the second uses it to
 * obtain the node token, and only when both succeed are the tokens stored. A failure at either
 * step must leave the earlier session untouched in the state and in the saved file. Some tests go
 * through the command interface and see JSON text, others call the functions directly. The last
 * test repeats one request over TLS with and without the certificate authority.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/api_base.hpp"
#include "auth/login.hpp"
#include "auth/session.hpp"
#include "auth/wechat.hpp"
#include "support.hpp"

namespace orvanta::auth::test {
namespace {

using testing::envelope_response;
using testing::Response;

// The prefix is as long as the number minus four characters, held between zero and three: 123456
// has six, so two are shown. Characters are counted and not bytes, so five Chinese characters show
// exactly one whole character.
TEST(PhoneMask, ShowsAtMostThreeCharactersAndNeverTheLastFour) {
  const std::pair<const char*, const char*> cases[] = {
      {"13800138000", "138"}, {"12345", "1"},   {"1234", ""},          {"", ""},
      {"123456", "12"},       {"+8613800138000", "+86"}, {"一二三四五六七", "一二三"}, {"一二三四五", "一"},
  };
  for (const auto& [phone, shown] : cases) EXPECT_EQ(phone_prefix_for_log(phone), shown) << phone;
}

class LoginTest : public AuthTest {
 protected:
  // Sets up both steps of a login, since the second request follows as soon as the first succeeds.
  // Tests that do not care about the node token take the default.
  void platform_accepts_login(json::json login_data, json::json node_data = json::json{{"nodeToken", "node-new"}}) {
    platform.reply("POST", "/auth/supplier/login", 0, std::move(login_data));
    platform.reply("POST", "/auth/supplier/node-token", 0, std::move(node_data));
  }
};

TEST_F(LoginTest, SuccessfulLoginStoresTheThreeTokensAfterBothRequests) {
  log::Capture logs;
  platform_accepts_login({{"accessToken", "jwt-new"}, {"refreshToken", "rt-new"}});
  auto a = call("login", {{"phone", "13800138000"}, {"code", "1234"}});
  ASSERT_TRUE(a.ok) << a.json;
  // A command that succeeds without a result answers with the JSON text null.
  EXPECT_EQ(a.json, "null");

  auto login = platform.requests_to("POST", "/auth/supplier/login");
  ASSERT_EQ(login.size(), 1u);
  // The body is compared as text, so the keys must come in this order, code before phone, whatever
  // the order of the arguments.
  EXPECT_EQ(login[0].body, R"({"code":"1234","phone":"13800138000"})");
  EXPECT_EQ(login[0].header("Content-Type"), "application/json");
  // No token exists yet at this step, so the header must be absent.
  EXPECT_FALSE(login[0].header("Authorization"));
  auto node = platform.requests_to("POST", "/auth/supplier/node-token");
  ASSERT_EQ(node.size(), 1u);
  // The second request carries the token just received. It cannot come from an earlier session, as
  // this test never signed in.
  EXPECT_EQ(node[0].header("Authorization"), "Bearer jwt-new");
  // This request has an empty body, unlike the later renewal through fetch_node_token, which sends
  // an empty object.
  EXPECT_EQ(node[0].body, "");

  EXPECT_EQ(fx.state.access_token.get(), "jwt-new");
  EXPECT_EQ(fx.state.node_token.get(), "node-new");
  EXPECT_EQ(fx.state.refresh_token.get(), "rt-new");
  // The file is compared with the text that the same three tokens serialize to, so memory and disk
  // must agree.
  EXPECT_EQ(saved_text(), auth_file_text(AuthData{"jwt-new", "node-new", "rt-new"}));
  EXPECT_TRUE(logs.contains("验证码登录成功: phone=138****"));
  // The log may show the masked prefix, but neither the full number nor the access token.
  EXPECT_FALSE(logs.contains("13800138000"));
  EXPECT_FALSE(logs.contains("jwt-new"));
}

// The old refresh token belongs to the earlier session. Keeping it beside the new access token
// would mix two logins, so a null in the response clears it in memory and in the file.
TEST_F(LoginTest, LoginWithoutRefreshTokenDropsTheOldOne) {
  sign_in("jwt-old", "node-old", "rt-old");
  platform_accepts_login({{"accessToken", "jwt-new"}, {"refreshToken", nullptr}});
  ASSERT_TRUE(run(login(app, "12345", "0000")).ok());
  EXPECT_FALSE(fx.state.refresh_token.get());
  EXPECT_EQ(saved_text(), auth_file_text(AuthData{"jwt-new", "node-new", std::nullopt}));
}

TEST_F(LoginTest, FailedAttemptsLeaveAnEarlierSessionIntact) {
  struct Case {
    const char* name;
    Response login;
    Response node;
    const char* error;
    // Null where no log line is expected by the case; the check below is then skipped.
    const char* log_line;
  };
  // The rows fail at successive points: the login's code, its data, the access token inside it,
  // then the node token's code and data. In the rows where the login itself fails, the node reply
  // is there only to fill the field. A message from the platform is passed on, otherwise a default
  // for that step is used.
  const Case cases[] = {
      {"login refused", envelope_response(1001, std::nullopt, std::string("验证码错误")), envelope_response(0),
       "验证码错误", "验证码登录失败: code=1001 msg=验证码错误"},
      {"login refused without message", envelope_response(1001), envelope_response(0), "登录失败",
       "验证码登录失败: code=1001 msg="},
      {"login without data", envelope_response(0, nullptr), envelope_response(0), "响应数据为空", nullptr},
      {"login data without accessToken", envelope_response(0, json::json{{"refreshToken", "x"}}),
       envelope_response(0), "响应解析失败: error decoding response body", nullptr},
      {"node token refused without message",
       envelope_response(0, json::json{{"accessToken", "jwt-new"}, {"refreshToken", "rt-new"}}),
       envelope_response(40101), "获取节点 Token 失败", "获取节点 Token 失败: code=40101 msg="},
      {"node token without data",
       envelope_response(0, json::json{{"accessToken", "jwt-new"}}), envelope_response(0, nullptr),
       "响应数据为空", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State and file are both put back for each case, and the file's text is taken before the
    // attempt, so a case cannot lean on what the previous one left.
    sign_in("jwt-old", "node-old", "rt-old");
    save_auth(app, AuthData{"jwt-old", "node-old", "rt-old"});
    const std::string before = saved_text();
    platform.route("POST", "/auth/supplier/login", c.login);
    platform.route("POST", "/auth/supplier/node-token", c.node);
    log::Capture logs;
    auto r = run(login(app, "13800138000", "1234"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    if (c.log_line) {
      EXPECT_TRUE(logs.contains(c.log_line));
    }
    EXPECT_EQ(fx.state.access_token.get(), "jwt-old");
    EXPECT_EQ(fx.state.node_token.get(), "node-old");
    EXPECT_EQ(fx.state.refresh_token.get(), "rt-old");
    // An identical file shows that the access token received in the node token cases was not
    // written early.
    EXPECT_EQ(saved_text(), before);
    EXPECT_TRUE(is_logged_in(fx.state));
  }
}

TEST_F(LoginTest, SmsRequestAndItsRefusals) {
  platform.reply("POST", "/auth/supplier/sms/send", 0, json::json{{"ignored", true}});
  // The phone number goes out exactly as typed, with its space, and the data in the reply is
  // ignored.
  auto ok = call("send_sms", {{"phone", "138 0013"}});
  EXPECT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(platform.requests_to("POST", "/auth/supplier/sms/send").at(0).body, R"({"phone":"138 0013"})");

  platform.reply("POST", "/auth/supplier/sms/send", 429, std::nullopt, std::string(""));
  // An empty message counts as a message and is returned empty. Only a reply without one, as in
  // the next request, gets the default text.
  auto empty = call("send_sms", {{"phone", "1"}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.json, R"({"message":""})");
  platform.reply("POST", "/auth/supplier/sms/send", 429);
  EXPECT_EQ(error_message(call("send_sms", {{"phone", "1"}})), "发送失败");
  EXPECT_FALSE(is_logged_in(fx.state));
}

TEST_F(LoginTest, NodeTokenForTheLink) {
  // Without an access token the call fails before anything is sent, which the request count of
  // zero confirms.
  EXPECT_EQ(run(fetch_node_token(app)).error(), "未登录");
  EXPECT_EQ(platform.http().request_count(), 0u);

  sign_in("jwt-a", "node-old", "rt-a");
  platform.accept_access_token("jwt-a");
  platform.protected_route("POST", "/auth/supplier/node-token", envelope_response(0, json::json{{"nodeToken", "node-b"}}));
  auto r = run(fetch_node_token(app));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "node-b");
  EXPECT_EQ(platform.requests_to("POST", "/auth/supplier/node-token").at(0).body, "{}");
  EXPECT_EQ(fx.state.node_token.get(), "node-b");
  // Only the node token changes; the access and refresh tokens are written back beside it as they
  // were.
  EXPECT_EQ(saved_text(), auth_file_text(AuthData{"jwt-a", "node-b", "rt-a"}));

  platform.protected_route("POST", "/auth/supplier/node-token", envelope_response(5000));
  EXPECT_EQ(run(fetch_node_token(app)).error(), "获取节点 Token 失败");
  // A refused renewal keeps the node token obtained by the previous one.
  EXPECT_EQ(fx.state.node_token.get(), "node-b");
}

TEST_F(LoginTest, WechatLoginStatusIsPassedOnWithEveryKey) {
  platform.reply("GET", "/auth/wechat/login-status", 0, json::json{{"status", "pending"}});
  auto a = call("wechat_login_status", {{"state", "a b&c=d#e/中"}});
  ASSERT_TRUE(a.ok) << a.json;
  // All four keys are present in a fixed order, with null for those the platform left out, and the
  // caller need not test for missing keys. The next reply shows that order holding when the
  // platform sends another, and that its extra member is dropped.
  EXPECT_EQ(a.json, R"({"status":"pending","token":null,"refreshToken":null,"errorKey":null})");
  auto rq = platform.requests_to("GET", "/auth/wechat/login-status").at(0);
  // The state is encoded byte by byte, so its &, = and # cannot end the parameter or the query.
  EXPECT_EQ(rq.query, "state=a%20b%26c%3Dd%23e%2F%E4%B8%AD");
  EXPECT_FALSE(rq.header("Authorization"));

  platform.reply("GET", "/auth/wechat/login-status", 0,
                 json::json{{"errorKey", "not_bound"}, {"status", "failed"}, {"extra", 1}});
  EXPECT_EQ(call("wechat_login_status", {{"state", "s"}}).json,
            R"({"status":"failed","token":null,"refreshToken":null,"errorKey":"not_bound"})");

  platform.reply("GET", "/auth/wechat/login-status", 0, json::json{{"token", "t"}});
  // Of the four members status is required: a reply with only a token fails to decode.
  EXPECT_EQ(error_message(call("wechat_login_status", {{"state", "s"}})), "响应解析失败: error decoding response body");
  platform.reply("GET", "/auth/wechat/login-status", 1);
  EXPECT_EQ(error_message(call("wechat_login_status", {{"state", "s"}})), "查询登录状态失败");

  // A missing argument gives a bare JSON string, whereas a failed command gives an object with a
  // message member.
  auto missing = call("wechat_login_status");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            "\"invalid args `state` for command `wechat_login_status`: command wechat_login_status missing "
            "required key state\"");
}

TEST_F(LoginTest, WechatAuthorizeGivesTheUrl) {
  platform.reply("GET", "/auth/wechat/authorize", 0, "https://open.example/qr?state=xyz");
  auto a = call("wechat_authorize", {{"role", "supplier"}});
  ASSERT_TRUE(a.ok) << a.json;
  // The result is the URL as a JSON string, hence the quotes inside the expected text.
  EXPECT_EQ(a.json, R"("https://open.example/qr?state=xyz")");
  EXPECT_EQ(platform.requests_to("GET", "/auth/wechat/authorize").at(0).query, "role=supplier");

  platform.reply("GET", "/auth/wechat/authorize", 0, 42);
  // A number in place of the URL is a decoding error, absent data has a message of its own, and a
  // refusal without a message gets the command's default.
  EXPECT_EQ(error_message(call("wechat_authorize", {{"role", "supplier"}})), "响应解析失败: error decoding response body");
  platform.reply("GET", "/auth/wechat/authorize", 0);
  EXPECT_EQ(error_message(call("wechat_authorize", {{"role", "supplier"}})), "响应数据为空");
  platform.reply("GET", "/auth/wechat/authorize", 7);
  EXPECT_EQ(error_message(call("wechat_authorize", {{"role", "supplier"}})), "获取微信授权URL失败");
}

TEST_F(LoginTest, LoginWithWechatTakesTheGivenTokens) {
  sign_in("jwt-old", "node-old", "rt-old");
  platform.reply("POST", "/auth/supplier/node-token", 0, json::json{{"nodeToken", "node-w"}});
  // The access token comes from the caller, so only the node token is requested. The null refresh
  // token removes rt-old, just as in a login by code.
  auto a = call("login_with_wechat", {{"token", "jwt-w"}, {"refreshToken", nullptr}});
  ASSERT_TRUE(a.ok) << a.json;
  auto rq = platform.requests_to("POST", "/auth/supplier/node-token").at(0);
  EXPECT_EQ(rq.header("Authorization"), "Bearer jwt-w");
  EXPECT_EQ(rq.body, "");
  EXPECT_EQ(fx.state.access_token.get(), "jwt-w");
  EXPECT_EQ(fx.state.node_token.get(), "node-w");
  EXPECT_FALSE(fx.state.refresh_token.get());
  EXPECT_EQ(saved_text(), auth_file_text(AuthData{"jwt-w", "node-w", std::nullopt}));

  ASSERT_TRUE(call("login_with_wechat", {{"token", "jwt-x"}, {"refreshToken", "rt-x"}}).ok);
  EXPECT_EQ(fx.state.refresh_token.get(), "rt-x");

  // A refusal is neither refreshed nor retried, and stores nothing.
  platform.http().clear_requests();
  // Clearing the requests first makes the count below cover this attempt alone. One request means
  // that the refusal led to no token refresh and no second try, although rt-x was there to use.
  platform.reply("POST", "/auth/supplier/node-token", 40101);
  log::Capture logs;
  EXPECT_EQ(error_message(call("login_with_wechat", {{"token", "jwt-y"}})), "获取节点Token失败");
  EXPECT_TRUE(logs.contains("微信登录获取节点 Token 失败: code=40101 msg="));
  EXPECT_EQ(platform.http().request_count(), 1u);
  EXPECT_EQ(fx.state.access_token.get(), "jwt-x");
  // Success without data is a failure too, and jwt-x stays in place.
  platform.reply("POST", "/auth/supplier/node-token", 0);
  EXPECT_EQ(error_message(call("login_with_wechat", {{"token", "jwt-y"}})), "响应数据为空");
  EXPECT_EQ(fx.state.access_token.get(), "jwt-x");
}

class BindingTest : public AuthTest {
 protected:
  void SetUp() override {
    sign_in("jwt-a", "node-a", "rt-a");
    platform.accept_access_token("jwt-a");
  }
};

// The unbinding succeeds on null data, while the URL commands need a string. The role is encoded
// as one value, so supplier&x becomes supplier%26x.
TEST_F(BindingTest, BindUrlsAndUnbinding) {
  platform.protected_route("GET", "/user/wechat/bind-url", envelope_response(0, "https://bind"));
  platform.protected_route("GET", "/user/wechat/pay-bind-url", envelope_response(3));
  platform.protected_route("DELETE", "/user/wechat", envelope_response(0, nullptr));
  platform.protected_route("DELETE", "/user/wechat/pay", envelope_response(9));

  EXPECT_EQ(call("wechat_bind_url", {{"role", "supplier&x"}}).json, R"("https://bind")");
  EXPECT_EQ(platform.requests_to("GET", "/user/wechat/bind-url").at(0).query, "role=supplier%26x");
  EXPECT_EQ(error_message(call("wechat_pay_bind_url", {{"role", "supplier"}})), "获取提现绑定URL失败");
  EXPECT_EQ(call("wechat_unbind").json, "null");
  EXPECT_EQ(error_message(call("wechat_pay_unbind")), "解绑失败");
}

TEST_F(BindingTest, BindPhone) {
  // For this code the platform's own message is replaced: the client explains how to merge the two
  // accounts and does not show dup.
  platform.protected_route("POST", "/user/phone/bind", envelope_response(40904, std::nullopt, std::string("dup")));
  EXPECT_EQ(error_message(call("bind_phone", {{"phone", "13800138000"}, {"code", "1234"}})),
            "该手机号已注册，请用手机号登录该账号，并在其账户页绑定微信，即可将两个账号（含余额）合并");
  EXPECT_EQ(platform.requests_to("POST", "/user/phone/bind").at(0).body, R"({"code":"1234","phone":"13800138000"})");
  platform.protected_route("POST", "/user/phone/bind", envelope_response(500));
  EXPECT_EQ(error_message(call("bind_phone", {{"phone", "1"}, {"code", "2"}})), "绑定失败");
  platform.protected_route("POST", "/user/phone/bind", envelope_response(0, json::json{{"x", 1}}));
  EXPECT_EQ(call("bind_phone", {{"phone", "1"}, {"code", "2"}}).json, "null");

  // Signing out in the client alone is enough for the refusal, as the platform still has a route
  // that would answer.
  sign_in(std::nullopt);
  EXPECT_EQ(error_message(call("bind_phone", {{"phone", "1"}, {"code", "2"}})), "未登录");
}

// Over TLS the platform's certificate is verified: trusted with its authority, refused without.
class EnvVar {
 public:
  // Copies the old value into a string, because the pointer from getenv may stop being valid once
  // the variable is changed.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Restores what was found, and removes the variable if there was none, since an empty value is
  // not the same as an unset one.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TlsPlatform, CertificateIsVerified) {
  testing::FakePlatform platform({.tls = true});
  platform.reply("POST", "/auth/supplier/sms/send", 0);
  {
    // Each block builds its own fixture, so the second client starts after the variable has been
    // removed and cannot reuse what the first one set up.
    testing::AppFixture fx;
    auto r = fx.runtime.block_on(send_sms(fx.handle(), "1"));
    EXPECT_TRUE(r.ok()) << r.error().message;
  }
  {
    // Declared before the fixture, so it is destroyed after it and the variable stays unset for
    // the fixture's whole life.
    EnvVar no_ca("ORVANTA_CA_FILE", std::nullopt);
    testing::AppFixture fx;
    auto r = fx.runtime.block_on(send_sms(fx.handle(), "1"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("网络错误: ")) << r.error().message;
  }
  // Only the first block's request arrived: the refused connection ended before the platform saw a
  // request.
  EXPECT_EQ(platform.count("POST", "/auth/supplier/sms/send"), 1u);
}

}  // namespace
}  // namespace orvanta::auth::test
