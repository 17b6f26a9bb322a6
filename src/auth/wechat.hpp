#pragma once
// WeChat QR login, and what is bound to the account: WeChat as a login, WeChat Pay as the
// payout account, a phone number.
#include <optional>
#include <string>

#include "app/error.hpp"
#include "app/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::auth {

inline constexpr std::int32_t kCodePhoneRegistered = 40904;
inline constexpr std::string_view kPhoneRegisteredText =
    "该手机号已注册，请用手机号登录该账号，并在其账户页绑定微信，即可将两个账号（含余额）合并";

// One answer of the login-status poll, handed to the page as received.
struct WechatLoginStatus {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> refreshToken;
  std::optional<std::string> errorKey;
  // The four keys in order, absent values as null.
  json::ordered_json to_json() const;
};

util::Task<app::AppResult<std::string>> wechat_authorize(app::AppHandle app, std::string role);
util::Task<app::AppResult<WechatLoginStatus>> wechat_login_status(app::AppHandle app, std::string state);
util::Task<app::AppResult<Unit>> login_with_wechat(app::AppHandle app, std::string token,
                                                   std::optional<std::string> refresh_token);
util::Task<app::AppResult<std::string>> wechat_bind_url(app::AppHandle app, std::string role);
util::Task<app::AppResult<std::string>> wechat_pay_bind_url(app::AppHandle app, std::string role);
util::Task<app::AppResult<Unit>> wechat_unbind(app::AppHandle app);
util::Task<app::AppResult<Unit>> wechat_pay_unbind(app::AppHandle app);
util::Task<app::AppResult<Unit>> bind_phone(app::AppHandle app, std::string phone, std::string code);

}  // namespace orvanta::auth

template <>
struct orvanta::json::Reader<orvanta::auth::WechatLoginStatus> {
  static Result<orvanta::auth::WechatLoginStatus> read(const Value& v);
};
