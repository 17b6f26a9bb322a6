#pragma once
// The account, earnings and version-policy views: one authenticated platform request each,
// the answer's record handed to the page unchanged. Nothing is cached.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "core/version.hpp"
#include "earnings/records.hpp"
#include "util/runtime.hpp"

namespace orvanta::earnings {

util::Task<core::AppResult<UserInfo>> get_user_info(core::AppHandle app);
util::Task<core::AppResult<InferenceStats>> get_inference_stats(core::AppHandle app);
util::Task<core::AppResult<NodeInfo>> get_node_info(core::AppHandle app);
// Gives the new request's withdrawalId.
util::Task<core::AppResult<std::int64_t>> withdraw(core::AppHandle app, std::string amount);
// Page 1 when absent.
util::Task<core::AppResult<WithdrawalList>> get_withdrawals(core::AppHandle app, std::optional<std::uint32_t> page);
util::Task<core::AppResult<EarningsSummary>> get_earnings_summary(core::AppHandle app);
util::Task<core::AppResult<core::VersionPolicyResult>> get_version_policy(core::AppHandle app);

// The machine id the platform knows this node by: the one the link stored, else the one the
// machine-id files give (not stored back).
std::string current_machine_id(const core::AppHandle& app);
// "/supplier-client/node/info?machineId={}" under the API base, the id percent-encoded.
std::string node_info_url(std::string_view machine_id);

}  // namespace orvanta::earnings
