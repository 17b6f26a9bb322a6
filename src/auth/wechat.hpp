#pragma once
// WeChat QR login, and what is bound to the account: WeChat as a login, WeChat Pay as the
// payout account, a phone number.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/shell.hpp"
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

util::Task<core::AppResult<std::string>> wechat_authorize(core::AppHandle app, std::string role);
util::Task<core::AppResult<WechatLoginStatus>> wechat_login_status(core::AppHandle app, std::string state);
util::Task<core::AppResult<Unit>> login_with_wechat(core::AppHandle app, std::string token,
                                                   std::optional<std::string> refresh_token);
util::Task<core::AppResult<std::string>> wechat_bind_url(core::AppHandle app, std::string role);
util::Task<core::AppResult<std::string>> wechat_pay_bind_url(core::AppHandle app, std::string role);
util::Task<core::AppResult<Unit>> wechat_unbind(core::AppHandle app);
util::Task<core::AppResult<Unit>> wechat_pay_unbind(core::AppHandle app);
util::Task<core::AppResult<Unit>> bind_phone(core::AppHandle app, std::string phone, std::string code);

}  // namespace orvanta::auth

template <>
struct orvanta::json::Reader<orvanta::auth::WechatLoginStatus> {
  static Result<orvanta::auth::WechatLoginStatus> read(const Value& v);
};
