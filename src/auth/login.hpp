#pragma once
// Phone login with an SMS code, the on-demand token refresh and the node token.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::auth {

struct LoginData {
  std::string accessToken;
  std::optional<std::string> refreshToken;
};

struct NodeTokenData {
  std::string nodeToken;
};

// Asks the platform to send a verification code to the phone.
util::Task<core::AppResult<Unit>> send_sms(core::AppHandle app, std::string phone);
// Logs in with phone and code, fetches the node token with the new access token, and only then
// stores all three tokens and writes "auth.json".
util::Task<core::AppResult<Unit>> login(core::AppHandle app, std::string phone, std::string code);
// Renews the access token now (single-flight with every other refresh).
util::Task<core::AppResult<Unit>> refresh_access(core::AppHandle app);
// A fresh node token with the current access token; stored and saved before it is returned.
util::Task<Result<std::string>> fetch_node_token(core::AppHandle app);

// The visible part of a phone number in the login log line: at most its first three
// characters, and never more than its length minus four.
std::string phone_prefix_for_log(std::string_view phone);

}  // namespace orvanta::auth

template <>
struct orvanta::json::Reader<orvanta::auth::LoginData> {
  static Result<orvanta::auth::LoginData> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::auth::NodeTokenData> {
  static Result<orvanta::auth::NodeTokenData> read(const Value& v);
};
