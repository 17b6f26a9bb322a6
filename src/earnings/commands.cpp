/*
 * Binds the page's command names to the functions of this subsystem. Each handler reads its
 * arguments first and then returns the function's task, so an argument error ends the command
 * before any work starts. The names and argument keys are the contract with the page: changing one
 * here breaks its callers.
 */
#include "earnings/commands.hpp"

#include "earnings/avatar.hpp"
#include "earnings/views.hpp"

namespace orvanta::earnings {

using core::AppHandle;
using core::ArgReader;
using core::CommandStart;

void register_commands(core::CommandTable& t) {
  t.add_result("get_user_info", [](AppHandle app, ArgReader) -> CommandStart<UserInfo> { return get_user_info(app); });
  t.add_result("get_avatar", [](AppHandle app, ArgReader a) -> CommandStart<std::string> {
    // CommandStart can hold either an error or a started task, which lets ORVANTA_TRY leave with
    // the reader's error and the next line return the task.
    auto url = ORVANTA_TRY(a.required<std::string>("url"));
    return get_avatar(app, std::move(url));
  });
  t.add_result("get_inference_stats",
               [](AppHandle app, ArgReader) -> CommandStart<InferenceStats> { return get_inference_stats(app); });
  t.add_result("get_node_info", [](AppHandle app, ArgReader) -> CommandStart<NodeInfo> { return get_node_info(app); });
  t.add_result("withdraw", [](AppHandle app, ArgReader a) -> CommandStart<std::int64_t> {
    // The amount is read as text and handed on unchanged, so no floating-point rounding can creep
    // in here; its format is not checked at this point.
    auto amount = ORVANTA_TRY(a.required<std::string>("amount"));
    return withdraw(app, std::move(amount));
  });
  t.add_result("get_withdrawals", [](AppHandle app, ArgReader a) -> CommandStart<WithdrawalList> {
    // A missing page is no error: the empty optional goes on to get_withdrawals, which has to deal
    // with it.
    auto page = ORVANTA_TRY(a.optional<std::uint32_t>("page"));
    return get_withdrawals(app, page);
  });
  t.add_result("get_earnings_summary",
               [](AppHandle app, ArgReader) -> CommandStart<EarningsSummary> { return get_earnings_summary(app); });
  t.add_result("get_version_policy",
               [](AppHandle app, ArgReader) -> CommandStart<core::VersionPolicyResult> { return get_version_policy(app); });
}

}  // namespace orvanta::earnings
