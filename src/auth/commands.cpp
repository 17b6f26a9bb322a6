/*
 * Fills the command table that maps names sent by the page to the functions that do the work. A
 * handler reads its string arguments by key from ArgReader, then passes them on with the app
 * handle. add_result takes operations that can fail, add_async a coroutine that builds its own
 * IpcAnswer, and add_sync calls that are answered in place.
 */
#include "core/ipc.hpp"
#include "auth/commands.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined; the
// frame's own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "core/state.hpp"
#include "auth/login.hpp"
#include "auth/remote_config.hpp"
#include "auth/session.hpp"
#include "auth/wechat.hpp"

namespace orvanta::auth {

namespace {

using core::AppHandle;
using core::ArgReader;
using core::IpcAnswer;
// The return type is spelled out on the lambdas because a handler can end with an argument error
// or with the started operation, and one deduced type would not cover both.
template <class T>
using Start = core::CommandStart<T>;

}  // namespace

void register_commands(core::CommandTable& t) {
  // The handle is taken by value so that the coroutine frame owns its copy; a reference could
  // dangle once the coroutine suspends.
  t.add_async("is_feedback_log_enabled", [](AppHandle app, ArgReader) -> util::Task<IpcAnswer> {
    auto op = is_feedback_log_enabled(app);
    bool enabled = co_await std::move(op);
    co_return IpcAnswer::value(json::json(enabled));
  });
  t.add_result("get_remote_config", [](AppHandle app, ArgReader) -> Start<RemoteConfig> { return get_remote_config(app); });
  // Only token must be present. Without refreshToken the login still starts, with an empty
  // optional in its place.
  t.add_result("login_with_wechat", [](AppHandle app, ArgReader a) -> Start<Unit> {
    auto token = ORVANTA_TRY(a.required<std::string>("token"));
    auto refresh = ORVANTA_TRY(a.optional<std::string>("refreshToken"));
    return login_with_wechat(app, std::move(token), std::move(refresh));
  });
  t.add_result("wechat_pay_unbind", [](AppHandle app, ArgReader) -> Start<Unit> { return wechat_pay_unbind(app); });
  t.add_result("wechat_unbind", [](AppHandle app, ArgReader) -> Start<Unit> { return wechat_unbind(app); });
  t.add_result("wechat_pay_bind_url", [](AppHandle app, ArgReader a) -> Start<std::string> {
    auto role = ORVANTA_TRY(a.required<std::string>("role"));
    return wechat_pay_bind_url(app, std::move(role));
  });
  t.add_result("wechat_bind_url", [](AppHandle app, ArgReader a) -> Start<std::string> {
    auto role = ORVANTA_TRY(a.required<std::string>("role"));
    return wechat_bind_url(app, std::move(role));
  });
  t.add_result("wechat_login_status", [](AppHandle app, ArgReader a) -> Start<WechatLoginStatus> {
    auto state = ORVANTA_TRY(a.required<std::string>("state"));
    return wechat_login_status(app, std::move(state));
  });
  t.add_result("wechat_authorize", [](AppHandle app, ArgReader a) -> Start<std::string> {
    auto role = ORVANTA_TRY(a.required<std::string>("role"));
    return wechat_authorize(app, std::move(role));
  });
  t.add_result("bind_phone", [](AppHandle app, ArgReader a) -> Start<Unit> {
    auto phone = ORVANTA_TRY(a.required<std::string>("phone"));
    auto code = ORVANTA_TRY(a.required<std::string>("code"));
    return bind_phone(app, std::move(phone), std::move(code));
  });
  t.add_result("refresh_access", [](AppHandle app, ArgReader) -> Start<Unit> { return refresh_access(app); });
  // Handled synchronously, so references to the handle and arguments are enough: nothing outlives
  // the call.
  t.add_sync("is_logged_in", [](const AppHandle& app, const ArgReader&) {
    return IpcAnswer::value(json::json(is_logged_in(*app.state)));
  });
  t.add_sync("logout", [](const AppHandle& app, const ArgReader&) {
    logout(app);
    return IpcAnswer::null();
  });
  // Both arguments are strings, so swapping phone and code would still compile; their order here
  // must follow the parameters of login.
  t.add_result("login", [](AppHandle app, ArgReader a) -> Start<Unit> {
    auto phone = ORVANTA_TRY(a.required<std::string>("phone"));
    auto code = ORVANTA_TRY(a.required<std::string>("code"));
    return login(app, std::move(phone), std::move(code));
  });
  t.add_result("send_sms", [](AppHandle app, ArgReader a) -> Start<Unit> {
    auto phone = ORVANTA_TRY(a.required<std::string>("phone"));
    return send_sms(app, std::move(phone));
  });
}


}  // namespace orvanta::auth
