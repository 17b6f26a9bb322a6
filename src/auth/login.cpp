/*
 * Signs a user in with a phone number and a code, and renews the tokens of a running session.
 * login makes two requests in turn, the second authorised by the access token from the first, and
 * stores the tokens only when both have succeeded. send_sms touches no state. refresh_access and
 * fetch_node_token start from the session already held in the app state.
 */
#include "auth/login.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined; the
// frame's own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "core/state.hpp"
#include "auth/authed.hpp"
#include "auth/session.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::auth {

// Leaves at least four characters out of the log: 11 characters show the first 3, 6 show 2, and 4
// or fewer show none.
std::string phone_prefix_for_log(std::string_view phone) {
  std::size_t n = util::char_count(phone);
  std::size_t shown = n > 4 ? std::min<std::size_t>(n - 4, 3) : 0;
  return std::string(util::first_chars(phone, shown));
}

util::Task<core::AppResult<Unit>> send_sms(core::AppHandle, std::string phone) {
  json::json body = json::json::object();
  body["phone"] = std::move(phone);
  // AnyData accepts whatever payload comes, since the envelope's code alone decides the outcome
  // here.
  auto env_op = plain_request<AnyData>(
      PlainRequest{.method = "POST", .url = api_url("/auth/supplier/sms/send"), .json_body = json::dump(body)});
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code != 0) co_return make_err(refusal(env->message, "发送失败"));
  co_return Unit{};
}

util::Task<core::AppResult<Unit>> login(core::AppHandle app, std::string phone, std::string code) {
  json::json body = json::json::object();
  body["code"] = code;
  // phone is copied, not moved, because the log line after a successful login still needs it.
  body["phone"] = phone;
  auto env_op = plain_request<LoginData>(
      PlainRequest{.method = "POST", .url = api_url("/auth/supplier/login"), .json_body = json::dump(body)});
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code != 0) {
    log::warn("auth", "验证码登录失败: code={} msg={}", env->code, env->message.value_or(""));
    co_return make_err(refusal(env->message, "登录失败"));
  }
  if (!env->data) co_return core::app_err(std::string(kEmptyData));
  LoginData data = std::move(*env->data);

  // The new access token is passed explicitly because it is not in the app state yet; a request
  // using the stored token would act for the earlier session or for none.
  auto node_op = plain_request<NodeTokenData>(
      PlainRequest{.method = "POST", .url = api_url("/auth/supplier/node-token"), .bearer = data.accessToken});

  auto node = co_await std::move(node_op);
  if (!node.ok()) co_return make_err(std::move(node).error());
  if (node->code != 0) {
    log::warn("auth", "获取节点 Token 失败: code={} msg={}", node->code, node->message.value_or(""));
    co_return make_err(refusal(node->message, "获取节点 Token 失败"));
  }
  if (!node->data) co_return core::app_err(std::string(kEmptyData));

  // Nothing was stored before this point: a failed attempt leaves an earlier session intact.
  core::AppState& s = *app.state;
  // No co_await follows, so the coroutine does not suspend between these updates. The refresh
  // token is set even when the answer had none, so an old one does not stay beside the new access
  // token.
  s.access_token.set(data.accessToken);
  s.node_token.set(node->data->nodeToken);
  s.refresh_token.set(data.refreshToken);
  save_auth(app, AuthData{data.accessToken, node->data->nodeToken, data.refreshToken});
  log::info("auth", "验证码登录成功: phone={}****", phone_prefix_for_log(phone));
  co_return Unit{};
}

util::Task<core::AppResult<Unit>> refresh_access(core::AppHandle app) {
  // Empty when no access token is held; do_refresh_access receives it either way.
  std::optional<std::string> current = app.state->access_token.get();
  auto op = do_refresh_access(app, std::move(current));
  auto r = co_await std::move(op);
  co_return r;
}

// Goes through authed_post_json, so unlike the node token request in login it relies on the stored
// session. Failures are reduced to their text, because the result type carries no AppError.
util::Task<Result<std::string>> fetch_node_token(core::AppHandle app) {
  auto env_op = authed_post_json<NodeTokenData>(app, api_url("/auth/supplier/node-token"),
                                                      json::json::object());
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return err_text(std::move(env).error().message);
  if (env->code != 0) co_return err_text(env->message ? *env->message : std::string("获取节点 Token 失败"));
  if (!env->data) co_return err_text(std::string(kEmptyData));
  std::string token = env->data->nodeToken;
  // The state must be updated first: persist_state is given only the app handle, so the new token
  // can reach it no other way.
  app.state->node_token.set(token);
  persist_state(app);
  co_return token;
}

}  // namespace orvanta::auth

orvanta::Result<orvanta::auth::LoginData> orvanta::json::Reader<orvanta::auth::LoginData>::read(const Value& v) {
  auth::LoginData d;
  RecordSpec r("struct LoginData");
  // A missing accessToken fails the read, which plain_request reports as a decode error, so login
  // does not go on without one. A missing refreshToken is accepted.
  r.required("accessToken", d.accessToken);
  r.optional("refreshToken", d.refreshToken);
  return r.read_into(v, d);
}

orvanta::Result<orvanta::auth::NodeTokenData> orvanta::json::Reader<orvanta::auth::NodeTokenData>::read(
    const Value& v) {
  auth::NodeTokenData d;
  RecordSpec r("struct NodeTokenData");
  // Required, so an answer without the token counts as undecodable and nothing is stored from it.
  r.required("nodeToken", d.nodeToken);
  return r.read_into(v, d);
}
