#include "earnings/views.hpp"

#include <fmt/format.h>

#include "auth/authed.hpp"
#include "core/state.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "node/messages.hpp"

namespace orvanta::earnings {

namespace {

template <class T>
util::Task<core::AppResult<T>> fetch(core::AppHandle app, std::string url, std::string_view fallback) {
  auto env_op = auth::authed_get<T>(std::move(app), std::move(url));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  co_return auth::take_data(std::move(env).value(), fallback);
}

}  // namespace

util::Task<core::AppResult<UserInfo>> get_user_info(core::AppHandle app) {
  return fetch<UserInfo>(std::move(app), auth::api_url("/supplier-client/me"), "获取账户信息失败");
}

util::Task<core::AppResult<InferenceStats>> get_inference_stats(core::AppHandle app) {
  return fetch<InferenceStats>(std::move(app), auth::api_url("/supplier-client/earnings/stats"), "获取推理统计失败");
}

std::string current_machine_id(const core::AppHandle& app) {
  if (auto held = app.state->machine_id.get()) return *held;
  return node::get_machine_id(app);
}

std::string node_info_url(std::string_view machine_id) {
  return auth::api_url("/supplier-client/node/info?machineId=" + util::percent_encode(machine_id));
}

util::Task<core::AppResult<NodeInfo>> get_node_info(core::AppHandle app) {
  auto url = node_info_url(current_machine_id(app));
  return fetch<NodeInfo>(std::move(app), std::move(url), "");
}

util::Task<core::AppResult<std::int64_t>> withdraw(core::AppHandle app, std::string amount) {
  json::json body = json::json::object();
  body["amount"] = std::move(amount);
  auto env_op = auth::authed_post_json<WithdrawalIdData>(std::move(app), auth::api_url("/supplier-client/earnings/withdraw"), body);
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  auto data = auth::take_data(std::move(env).value(), "提现失败");
  if (!data.ok()) co_return make_err(std::move(data).error());
  co_return data->withdrawalId;
}

util::Task<core::AppResult<WithdrawalList>> get_withdrawals(core::AppHandle app, std::optional<std::uint32_t> page) {
  auto url = auth::api_url(fmt::format("/supplier-client/earnings/withdrawals?page={}&pageSize=20", page.value_or(1)));
  return fetch<WithdrawalList>(std::move(app), std::move(url), "获取提现记录失败");
}

util::Task<core::AppResult<EarningsSummary>> get_earnings_summary(core::AppHandle app) {
  return fetch<EarningsSummary>(std::move(app), auth::api_url("/supplier-client/earnings/summary"), "获取收益失败");
}

util::Task<core::AppResult<core::VersionPolicyResult>> get_version_policy(core::AppHandle app) {
  static constexpr std::string_view kTarget = "linux";
  static constexpr std::string_view kArch = "x86_64";
  auto url = fmt::format("{}/supplier-client/version-policy?target={}&arch={}", auth::api_base(), kTarget, kArch);
  auto policy_op = fetch<core::VersionPolicy>(std::move(app), std::move(url), "获取版本策略失败");
  auto policy = co_await std::move(policy_op);
  if (!policy.ok()) co_return make_err(std::move(policy).error());
  auto result = core::make_policy_result(policy.value());
  log::info("version", "版本策略: current={} target={}/{} minVersion={} latest={} mustUpdate={}", core::CLIENT_VERSION,
            kTarget, kArch, result.minVersion, result.latestVersion, result.mustUpdate ? "true" : "false");
  co_return result;
}

}  // namespace orvanta::earnings
