/*
 * Sends a user's feedback to the platform, reads back earlier entries and opens the log folder. A
 * submission first resolves the node id, then takes an environment snapshot from the app state,
 * folds both into one body and posts it. The id is optional, so a failed lookup is logged and the
 * feedback still goes out without it. Each platform answer is checked in two steps: first whether
 * the call itself worked, then whether the code inside the answer is 0.
 */
#include "feedback/feedback.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "auth/authed.hpp"
#include "core/folder_check.hpp"
#include "core/gpu_types.hpp"
#include "core/state.hpp"
#include "core/version.hpp"
#include "earnings/views.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::feedback {

namespace {

// The node record's one key that feedback reads.
struct NodeBriefInfo {
  std::optional<std::int64_t> nodeId;
};

}  // namespace

}  // namespace orvanta::feedback

// A specialization has to stand in a namespace that encloses the template, so the feedback
// namespace is closed around it. It must also come before the code below that reads a
// NodeBriefInfo.
template <>
struct orvanta::json::Reader<orvanta::feedback::NodeBriefInfo> {
  static Result<orvanta::feedback::NodeBriefInfo> read(const Value& v) {
    orvanta::feedback::NodeBriefInfo d;
    RecordSpec r("struct NodeBriefInfo");
    r.optional("nodeId", d.nodeId);
    return r.read_into(v, d, /*allow_array=*/true);
  }
};

namespace orvanta::feedback {

// Absent optional values are written as null, so all four keys are present; ordered_json keeps
// them in the order of insertion.
json::ordered_json FeedbackHistoryItem::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["content"] = content;
  j["productCode"] = productCode ? json::ordered_json(*productCode) : json::ordered_json(nullptr);
  j["clientVersion"] = clientVersion ? json::ordered_json(*clientVersion) : json::ordered_json(nullptr);
  j["createdAt"] = createdAt;
  return j;
}

// An id held in the state is returned as it is, without the request and without the check for
// positive values. A looked-up id is not stored here, so the next call asks the platform again
// while the state holds none.
util::Task<std::optional<std::int64_t>> resolve_node_id(core::AppHandle app) {
  if (auto held = app.state->node_id.get()) co_return *held;
  auto url = earnings::node_info_url(earnings::current_machine_id(app));
  auto env_op = auth::authed_get<NodeBriefInfo>(app, std::move(url));
  auto env = co_await std::move(env_op);
  if (!env.ok()) {
    log::warn("feedback", "node/info 查询失败，反馈不带 nodeId: {}", env.error().message);
    co_return std::nullopt;
  }
  if (env->code != 0) {
    log::info("feedback", "本机无节点记录，反馈不带 nodeId");
    co_return std::nullopt;
  }
  // The checks run from the outside in, since a successful answer may carry no data and the data
  // may carry no id. An id of 0 falls through to the empty result.
  if (env->data && env->data->nodeId && *env->data->nodeId > 0) co_return *env->data->nodeId;
  co_return std::nullopt;
}

json::json build_environment_snapshot(const core::AppHandle& app) {
  auto gpu = app.state->gpu_info.get();
  auto loaded = app.state->primary_model.get();
  // Version and build number are copied out in one access to the config, so they belong together.
  auto [engine_version, engine_build] = app.state->config.with(
      [](const core::Config& c) { return std::make_pair(c.engineVersion, c.engineBuildNo); });

  json::json j = json::json::object();
  j["engineBuildNo"] = engine_build ? json::json(*engine_build) : json::json(nullptr);
  j["engineVersion"] = engine_version ? json::json(*engine_version) : json::json(nullptr);
  j["gpuBackend"] = gpu ? json::json(std::string(gpu::platform_name(gpu->backend))) : json::json(nullptr);
  // An empty model name counts as unknown and becomes null.
  j["gpuModel"] = gpu && !gpu->model.empty() ? json::json(gpu->model) : json::json(nullptr);
  j["loadedModel"] = loaded ? json::json(*loaded) : json::json(nullptr);
  j["os"] = "linux";
  // A size of 0, as in the CPU-only record, is sent as null and not as a measured zero.
  j["vramMb"] = gpu && gpu->vramMb != 0 ? json::json(gpu->vramMb) : json::json(nullptr);
  return j;
}

json::json feedback_body(std::string_view content, std::optional<std::int64_t> node_id, const json::json& snapshot) {
  json::json body = json::json::object();
  body["clientVersion"] = std::string(core::CLIENT_VERSION);
  body["content"] = std::string(util::trim(content));
  // The snapshot goes in as a string holding JSON text, not as a nested object, so a reader of the
  // body has to parse it a second time.
  body["context"] = json::dump(snapshot);
  body["nodeId"] = node_id ? json::json(*node_id) : json::json(nullptr);
  body["role"] = "supplier";
  return body;
}

util::Task<core::AppResult<Unit>> submit_feedback(core::AppHandle app, std::string content) {
  auto node_op = resolve_node_id(app);
  auto node_id = co_await std::move(node_op);
  auto body = feedback_body(content, node_id, build_environment_snapshot(app));
  auto env_op = auth::authed_post_json<auth::AnyData>(app, auth::api_url("/api/feedback"), body);
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  // The call worked but the platform declined; its message is passed on together with a fallback
  // text.
  if (env->code != 0) co_return make_err(auth::refusal(env->message, "提交失败"));
  log::info("feedback", "反馈已提交, nodeId={}", node_id ? fmt::format("Some({})", *node_id) : std::string("None"));
  co_return Unit{};
}

util::Task<core::AppResult<std::vector<FeedbackHistoryItem>>> get_feedback_history(core::AppHandle app) {
  auto env_op = auth::authed_get<std::vector<FeedbackHistoryItem>>(app, auth::api_url("/api/feedback/history"));
  auto env = co_await std::move(env_op);
  if (!env.ok()) co_return make_err(std::move(env).error());
  if (env->code != 0) co_return make_err(auth::refusal(env->message, "获取反馈记录失败"));
  // A successful answer without data means no entries, so the caller gets an empty list and no
  // error.
  if (!env->data) co_return std::vector<FeedbackHistoryItem>{};
  co_return std::move(*env->data);
}

core::AppResult<Unit> open_log_dir(const core::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data.ok()) return core::app_err(fmt::format("无法定位应用数据目录: {}", data.error()));
  // No log file is written into a refused data folder, and no folder is made there.
  if (core::data_folder_refusal(app)) return core::app_err("本次启动没有写入日志文件：数据目录不能使用，请按页面顶部的提示改好后重启客户端");
  auto dir = data.value() / "logs";
  std::error_code ec;
  // The error_code form reports a failure through ec instead of throwing, and a folder that
  // already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::app_err(fmt::format("无法创建日志目录: {}", util::os_error_zh(ec)));
  auto opened = app.shell->open_path(dir);
  if (!opened.ok()) return core::app_err(fmt::format("打开日志目录失败: {}", opened.error()));
  return Unit{};
}

}  // namespace orvanta::feedback

// An entry without content or createdAt is an error for the reader; the other two keys may be
// missing and then stay empty, which to_json shows as null.
orvanta::Result<orvanta::feedback::FeedbackHistoryItem> orvanta::json::Reader<orvanta::feedback::FeedbackHistoryItem>::read(
    const Value& v) {
  feedback::FeedbackHistoryItem d;
  RecordSpec r("struct FeedbackHistoryItem");
  r.required("content", d.content);
  r.optional("productCode", d.productCode);
  r.optional("clientVersion", d.clientVersion);
  r.required("createdAt", d.createdAt);
  return r.read_into(v, d, /*allow_array=*/true);
}
