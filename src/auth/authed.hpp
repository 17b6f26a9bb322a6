#pragma once
// Authenticated platform requests: the stored access token as Bearer credential, a 15 s limit
// per attempt, at most one token refresh per call (on HTTP 401 or code 40101) and one retry,
// and the end of the session when the renewed token is refused too.
//
//   auto op = auth::authed_get<UserInfo>(app, auth::api_url("/supplier-client/me"));
//   auto r = co_await std::move(op);
//
// (The call is made in a statement of its own: GCC 12 mishandles temporaries with destructors
// inside a co_await expression.)
//   if (!r.ok()) co_return make_err(r.error());       // AppError with the page's text
//   if (r->code != 0) ...                             // the caller judges code, data, message
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "auth/api_base.hpp"
#include "auth/envelope.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::auth {

inline constexpr std::int32_t kCodeTokenExpired = 40101;

// The refresh answer's data.
struct RefreshData {
  std::string accessToken;
  std::string refreshToken;
};

// Exchanges the refresh token for new tokens, one refresh at a time in the process. `stale` is
// the access token the caller saw refused: when the held token differs from it by now (another
// refresh, a login or the end of the session came first), nothing is sent.
util::Task<core::AppResult<Unit>> do_refresh_access(core::AppHandle app, std::optional<std::string> stale);

namespace detail {
// Decodes a whole body into the caller's envelope; gives its code, or nullopt when the body is
// no valid envelope of the caller's payload.
using DecodeFn = std::function<std::optional<std::int32_t>(std::string_view body)>;
util::Task<core::AppResult<Unit>> authed_send(core::AppHandle app, std::string method, std::string url,
                                             std::optional<std::string> json_body, DecodeFn decode);

template <class T>
util::Task<core::AppResult<ApiResponse<T>>> authed(core::AppHandle app, std::string method, std::string url,
                                                  std::optional<std::string> json_body) {
  std::optional<ApiResponse<T>> out;
  DecodeFn decode = [&out](std::string_view body) -> std::optional<std::int32_t> {
    auto r = decode_envelope<T>(body);
    if (!r.ok()) return std::nullopt;
    out = std::move(r).value();
    return out->code;
  };
  auto st_op = authed_send(std::move(app), std::move(method), std::move(url), std::move(json_body),
                                 std::move(decode));
  auto st = co_await std::move(st_op);
  if (!st.ok()) co_return make_err(std::move(st).error());
  co_return std::move(*out);
}
}  // namespace detail

template <class T>
util::Task<core::AppResult<ApiResponse<T>>> authed_get(core::AppHandle app, std::string url) {
  return detail::authed<T>(std::move(app), "GET", std::move(url), std::nullopt);
}

template <class T>
util::Task<core::AppResult<ApiResponse<T>>> authed_delete(core::AppHandle app, std::string url) {
  return detail::authed<T>(std::move(app), "DELETE", std::move(url), std::nullopt);
}

// The body is sent compactly with the JSON content type, unchanged on the second attempt.
template <class T>
util::Task<core::AppResult<ApiResponse<T>>> authed_post_json(core::AppHandle app, std::string url,
                                                            const json::json& body) {
  return detail::authed<T>(std::move(app), "POST", std::move(url), json::dump(body));
}
template <class T>
util::Task<core::AppResult<ApiResponse<T>>> authed_post_json(core::AppHandle app, std::string url,
                                                            const json::ordered_json& body) {
  return detail::authed<T>(std::move(app), "POST", std::move(url), json::dump(body));
}

}  // namespace orvanta::auth

template <>
struct orvanta::json::Reader<orvanta::auth::RefreshData> {
  static Result<orvanta::auth::RefreshData> read(const Value& v);
};
