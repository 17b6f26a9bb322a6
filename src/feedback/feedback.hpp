#pragma once
// Feedback to the platform with an environment snapshot, the feedback history and the log
// folder.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::feedback {

struct FeedbackHistoryItem {
  std::string content;
  std::optional<std::string> productCode;
  std::optional<std::string> clientVersion;
  std::string createdAt;
  json::ordered_json to_json() const;
};

// The platform's node id of this machine: the one held in the state, else the node record of
// the machine id (ids of 0 or less count as none). Never fails; failures are logged.
util::Task<std::optional<std::int64_t>> resolve_node_id(core::AppHandle app);
// {"engineBuildNo","engineVersion","gpuBackend","gpuModel","loadedModel","os","vramMb"}.
json::json build_environment_snapshot(const core::AppHandle& app);
// The body sent to the platform (keys in byte order; the snapshot as compact JSON text).
json::json feedback_body(std::string_view content, std::optional<std::int64_t> node_id, const json::json& snapshot);

util::Task<core::AppResult<Unit>> submit_feedback(core::AppHandle app, std::string content);
util::Task<core::AppResult<std::vector<FeedbackHistoryItem>>> get_feedback_history(core::AppHandle app);
core::AppResult<Unit> open_log_dir(const core::AppHandle& app);

}  // namespace orvanta::feedback

template <>
struct orvanta::json::Reader<orvanta::feedback::FeedbackHistoryItem> {
  static Result<orvanta::feedback::FeedbackHistoryItem> read(const Value& v);
};
