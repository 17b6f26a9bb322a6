/*
 * Signs a user in through WeChat and manages what is bound to the account, as coroutines over the
 * server's API. Signing in runs in order: wechat_authorize yields a URL, wechat_login_status asks
 * how the attempt named by state stands, and login_with_wechat trades a token for a node token and
 * stores the session. These use plain_request, while the binding calls go through the authed_
 * helpers. A request that fails ends its coroutine with that error before any reply is read.
 */
#include "auth/wechat.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined; the
// frame's own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/state.hpp"
#include "auth/authed.hpp"
#include "auth/login.hpp"
#include "auth/session.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::auth {

namespace {

json::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? json::ordered_json(*v) : json::ordered_json(nullptr);
}

// Only value is percent-encoded, so path and key must already be fit for a URL and path must hold
// no query. Value a&b under key role ends in ?role=a%26b, not in a second parameter.
std::string with_query(std::string_view path, std::string_view key, std::string_view value) {
  std::string url = api_url(path);
  url += '?';
  url += key;
  url += '=';
  url += util::percent_encode(value);
  return url;
}

// The frame keeps path and fallback as views, and fallback is read after the await: callers must
// pass text that outlives the task, as the literals below do.
util::Task<core::AppResult<std::string>> bind_url(core::AppHandle app, std::string_view path, std::string role,
                                                 std::string_view fallback) {
  auto env_op = authed_get<std::string>(app, with_query(path, "role", role));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  co_return take_data(std::move(env).value(), fallback);
}

util::Task<core::AppResult<Unit>> unbind(core::AppHandle app, std::string_view path) {
  auto env_op = authed_delete<AnyData>(app, api_url(path));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  // env.ok() covers the request alone; a reply that arrived can still refuse through its code.
  if (env->code != 0) co_return make_err(refusal(env->message, "解绑失败"));
  co_return Unit{};
}

}  // namespace

json::ordered_json WechatLoginStatus::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["status"] = status;
  j["token"] = opt_text(token);
  j["refreshToken"] = opt_text(refreshToken);
  j["errorKey"] = opt_text(errorKey);
  return j;
}

util::Task<core::AppResult<std::string>> wechat_authorize(core::AppHandle, std::string role) {
  auto env_op = plain_request<std::string>(
      PlainRequest{.method = "GET", .url = with_query("/auth/wechat/authorize", "role", role)});
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  co_return take_data(std::move(env).value(), "获取微信授权URL失败");
}

// Asks once; repeating is up to the caller. A token in the answer is not stored here.
util::Task<core::AppResult<WechatLoginStatus>> wechat_login_status(core::AppHandle, std::string state) {
  auto env_op = plain_request<WechatLoginStatus>(
      PlainRequest{.method = "GET", .url = with_query("/auth/wechat/login-status", "state", state)});
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  co_return take_data(std::move(env).value(), "查询登录状态失败");
}

util::Task<core::AppResult<Unit>> login_with_wechat(core::AppHandle app, std::string token,
                                                   std::optional<std::string> refresh_token) {
  // The token is sent as an explicit bearer because the live state takes it only after this
  // exchange succeeds.
  auto env_op = plain_request<NodeTokenData>(
      PlainRequest{.method = "POST", .url = api_url("/auth/supplier/node-token"), .bearer = token});
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code != 0) {
    log::warn("auth", "微信登录获取节点 Token 失败: code={} msg={}", env->code, env->message.value_or(""));
    co_return make_err(refusal(env->message, "获取节点Token失败"));
  }
  if (!env->data) co_return core::app_err(std::string(kEmptyData));

  // Reached only past every check, so a failed exchange leaves the live and saved tokens alone. An
  // absent refresh token is set too, replacing an earlier one.
  core::AppState& s = *app.state;
  s.access_token.set(token);
  s.node_token.set(env->data->nodeToken);
  s.refresh_token.set(refresh_token);
  save_auth(app, AuthData{token, env->data->nodeToken, refresh_token});
  log::info("auth", "微信扫码登录成功");
  co_return Unit{};
}

util::Task<core::AppResult<std::string>> wechat_bind_url(core::AppHandle app, std::string role) {
  return bind_url(std::move(app), "/user/wechat/bind-url", std::move(role), "获取绑定URL失败");
}

util::Task<core::AppResult<std::string>> wechat_pay_bind_url(core::AppHandle app, std::string role) {
  return bind_url(std::move(app), "/user/wechat/pay-bind-url", std::move(role), "获取提现绑定URL失败");
}

util::Task<core::AppResult<Unit>> wechat_unbind(core::AppHandle app) { return unbind(std::move(app), "/user/wechat"); }

util::Task<core::AppResult<Unit>> wechat_pay_unbind(core::AppHandle app) {
  return unbind(std::move(app), "/user/wechat/pay");
}

util::Task<core::AppResult<Unit>> bind_phone(core::AppHandle app, std::string phone, std::string code) {
  json::json body = json::json::object();
  body["code"] = std::move(code);
  body["phone"] = std::move(phone);
  auto env_op = authed_post_json<AnyData>(app, api_url("/user/phone/bind"), body);
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code == 0) co_return Unit{};
  // 40904 gets the fixed advice on merging accounts instead of the server's message; other nonzero
  // codes go on to refusal.
  if (env->code == kCodePhoneRegistered) co_return core::app_err(std::string(kPhoneRegisteredText));
  co_return make_err(refusal(env->message, "绑定失败"));
}

}  // namespace orvanta::auth

// Only status is required. The keys match those to_json writes, so a rename must be made in both.
orvanta::Result<orvanta::auth::WechatLoginStatus> orvanta::json::Reader<orvanta::auth::WechatLoginStatus>::read(
    const Value& v) {
  auth::WechatLoginStatus d;
  RecordSpec r("struct WechatLoginStatus");
  r.required("status", d.status);
  r.optional("token", d.token);
  r.optional("refreshToken", d.refreshToken);
  r.optional("errorKey", d.errorKey);
  return r.read_into(v, d);
}
