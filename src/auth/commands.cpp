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

IpcAnswer unit_answer(const core::AppResult<Unit>& r) { return IpcAnswer::from(r); }

IpcAnswer text_answer(const core::AppResult<std::string>& r) {
  if (!r.ok()) return IpcAnswer::error(r.error());
  return IpcAnswer::value(json::json(r.value()));
}

// The page arguments a command reads, in table order; the first that cannot be read answers
// the call with its bare error text.
#define ORVANTA_ARG(var, expr)                                          \
  auto var##_r = (expr);                                                \
  if (!var##_r.ok()) co_return IpcAnswer::error_text(var##_r.error()); \
  auto var = std::move(var##_r).value()

}  // namespace

void register_commands(core::CommandTable& t) {
  t.add_async("is_feedback_log_enabled", [](AppHandle app, ArgReader) -> util::Task<IpcAnswer> {
    auto op = is_feedback_log_enabled(app);
    bool enabled = co_await std::move(op);
    co_return IpcAnswer::value(json::json(enabled));
  });
  t.add_async("get_remote_config", [](AppHandle app, ArgReader) -> util::Task<IpcAnswer> {
    auto r_op = get_remote_config(app);
    auto r = co_await std::move(r_op);
    if (!r.ok()) co_return IpcAnswer::error(r.error());
    co_return IpcAnswer::value(r.value().to_json());
  });
  t.add_async("login_with_wechat", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(token, args.required<std::string>("token"));
    ORVANTA_ARG(refresh, args.optional<std::string>("refreshToken"));
    auto r_op = login_with_wechat(app, std::move(token), std::move(refresh));
    auto r = co_await std::move(r_op);
    co_return unit_answer(r);
  });
  t.add_async("wechat_pay_unbind", [](AppHandle app, ArgReader) -> util::Task<IpcAnswer> {
    auto r_op = wechat_pay_unbind(app);
    auto r = co_await std::move(r_op);
    co_return unit_answer(r);
  });
  t.add_async("wechat_unbind", [](AppHandle app, ArgReader) -> util::Task<IpcAnswer> {
    auto r_op = wechat_unbind(app);
    auto r = co_await std::move(r_op);
    co_return unit_answer(r);
  });
  t.add_async("wechat_pay_bind_url", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(role, args.required<std::string>("role"));
    auto r_op = wechat_pay_bind_url(app, std::move(role));
    auto r = co_await std::move(r_op);
    co_return text_answer(r);
  });
  t.add_async("wechat_bind_url", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(role, args.required<std::string>("role"));
    auto r_op = wechat_bind_url(app, std::move(role));
    auto r = co_await std::move(r_op);
    co_return text_answer(r);
  });
  t.add_async("wechat_login_status", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(state, args.required<std::string>("state"));
    auto r_op = wechat_login_status(app, std::move(state));
    auto r = co_await std::move(r_op);
    if (!r.ok()) co_return IpcAnswer::error(r.error());
    co_return IpcAnswer::value(r.value().to_json());
  });
  t.add_async("wechat_authorize", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(role, args.required<std::string>("role"));
    auto r_op = wechat_authorize(app, std::move(role));
    auto r = co_await std::move(r_op);
    co_return text_answer(r);
  });
  t.add_async("bind_phone", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(phone, args.required<std::string>("phone"));
    ORVANTA_ARG(code, args.required<std::string>("code"));
    auto r_op = bind_phone(app, std::move(phone), std::move(code));
    auto r = co_await std::move(r_op);
    co_return unit_answer(r);
  });
  t.add_async("refresh_access", [](AppHandle app, ArgReader) -> util::Task<IpcAnswer> {
    auto r_op = refresh_access(app);
    auto r = co_await std::move(r_op);
    co_return unit_answer(r);
  });
  t.add_sync("is_logged_in", [](const AppHandle& app, const ArgReader&) {
    return IpcAnswer::value(json::json(is_logged_in(*app.state)));
  });
  t.add_sync("logout", [](const AppHandle& app, const ArgReader&) {
    logout(app);
    return IpcAnswer::null();
  });
  t.add_async("login", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(phone, args.required<std::string>("phone"));
    ORVANTA_ARG(code, args.required<std::string>("code"));
    auto r_op = login(app, std::move(phone), std::move(code));
    auto r = co_await std::move(r_op);
    co_return unit_answer(r);
  });
  t.add_async("send_sms", [](AppHandle app, ArgReader args) -> util::Task<IpcAnswer> {
    ORVANTA_ARG(phone, args.required<std::string>("phone"));
    auto r_op = send_sms(app, std::move(phone));
    auto r = co_await std::move(r_op);
    co_return unit_answer(r);
  });
}

#undef ORVANTA_ARG

}  // namespace orvanta::auth
