/*
 * Sends a request with the stored access token and recovers once when the platform refuses that
 * token. Each pass of the send loop reads the token from the shared state; a refusal leads to the
 * refresh, which swaps both tokens under a lock and lets the loop send again. A second refusal, a
 * missing refresh token or a nonzero code in the refresh answer ends the session.
 */
#include "auth/authed.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined; the
// frame's own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "core/state.hpp"
#include "auth/session.hpp"
#include "util/http.hpp"

namespace orvanta::auth {

namespace detail {

util::Task<core::AppResult<Unit>> authed_send(core::AppHandle app, std::string method, std::string url,
                                             std::optional<std::string> json_body, DecodeFn decode) {
  bool refreshed = false;
  for (;;) {
    std::optional<std::string> token = app.state->access_token.get();
    if (!token) co_return core::app_err(std::string(kNotLoggedIn));

    // The body is collected here rather than by the client so that a 401 is dropped at its
    // head, without waiting for whatever body follows it.
    struct Attempt {
      bool unauthorized = false;
      bool too_large = false;
      std::string body;
    };
    // Both callbacks hold a reference, so the record stays valid for as long as the client keeps
    // them.
    auto at = std::make_shared<Attempt>();
    util::HttpRequest rq;
    rq.method = method;
    rq.url = url;
    rq.headers.emplace_back("Authorization", "Bearer " + *token);
    if (json_body) {
      rq.headers.emplace_back("Content-Type", "application/json");
      rq.body = *json_body;
    }
    rq.total_timeout = request_timeout();
    rq.follow_redirects = false;
    rq.max_body_bytes = kMaxBodyBytes;
    rq.on_head = [at](const util::HttpHead& h) { at->unauthorized = h.status == 401; };
    rq.on_body = [at](std::string_view piece) {
      if (at->unauthorized) return false;
      // Checked before appending, so the kept body never exceeds the limit; one of exactly
      // kMaxBodyBytes still passes.
      if (at->body.size() + piece.size() > kMaxBodyBytes) {
        at->too_large = true;
        return false;
      }
      at->body.append(piece);
      return true;
    };
    auto r_op = util::HttpClient::shared().send(std::move(rq));
    auto r = co_await std::move(r_op);
    if (r.ok() && r.value().status() == 401) at->unauthorized = true;
    // Stopping the body in on_body can turn a 401 into a failed transfer, so the head kept in the
    // error is examined too.
    if (!r.ok() && r.error().head && r.error().head->status == 401) at->unauthorized = true;

    if (!at->unauthorized) {
      if (!r.ok()) {
        if (at->too_large) co_return make_err(decode_error());
        co_return make_err(transfer_error(r.error(), url));
      }
      auto code = decode(at->body);
      if (!code) co_return make_err(decode_error());
      // Other nonzero codes also count as success here, since the caller judges them from its
      // decoded envelope.
      if (*code != kCodeTokenExpired) co_return Unit{};
    }

    // The platform refused the token (401 or 40101).
    if (refreshed) {
      clear_auth_and_emit_expired(app);
      co_return core::app_err(std::string(kSessionExpired));
    }
    refreshed = true;
    // Passes the token this attempt used, not the one held now, so that a renewal made meanwhile
    // is noticed.
    auto rr_op = do_refresh_access(app, token);
    auto rr = co_await std::move(rr_op);
    if (!rr.ok()) co_return make_err(std::move(rr).error());
  }
}

}  // namespace detail

util::Task<core::AppResult<Unit>> do_refresh_access(core::AppHandle app, std::optional<std::string> stale) {
  core::AppState& s = *app.state;
  // Held until the function returns, across the refresh request.
  auto permit = co_await s.refresh_lock.acquire();

  // Compared only once the lock is held: if two calls were refused with token A and the first
  // stored B, the second sees B here and returns without a request of its own.
  if (s.access_token.get() != stale) co_return Unit{};

  std::optional<std::string> refresh = s.refresh_token.get();
  if (!refresh) {
    clear_auth_and_emit_expired(app);
    co_return core::app_err(std::string(kSessionExpired));
  }

  json::json body = json::json::object();
  body["refreshToken"] = *refresh;
  auto env_op = plain_request<RefreshData>(
      PlainRequest{.method = "POST", .url = api_url("/auth/refresh"), .bearer = std::nullopt, .json_body = json::dump(body)});
  auto env = co_await std::move(env_op);
  // A failed transfer ends only this call; both tokens stay held for a later try.
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code != 0) {
    clear_auth_and_emit_expired(app);
    co_return make_err(refusal(env->message, kSessionExpired));
  }
  if (!env->data) co_return core::app_err(std::string(kEmptyData));

  s.access_token.set(std::move(env->data->accessToken));
  s.refresh_token.set(std::move(env->data->refreshToken));
  persist_state(app);
  co_return Unit{};
}

}  // namespace orvanta::auth

orvanta::Result<orvanta::auth::RefreshData> orvanta::json::Reader<orvanta::auth::RefreshData>::read(const Value& v) {
  auth::RefreshData d;
  RecordSpec r("struct RefreshData");
  r.required("accessToken", d.accessToken);
  r.required("refreshToken", d.refreshToken);
  return r.read_into(v, d);
}
