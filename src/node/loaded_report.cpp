#include "node/loaded_report.hpp"

#include "core/state.hpp"
#include "engine/registry.hpp"
#include "node/messages.hpp"
#include "util/log.hpp"

namespace orvanta::node {

namespace {
constexpr std::string_view kLog = "node";
}  // namespace

util::Task<void> report_loaded_when_connected(core::AppHandle app, std::string model_id) {
  core::AppState& s = *app.state;
  const auto deadline = util::clock().now() + kLoadedReportWait;
  for (;;) {
    const auto status = s.ws_status.get();
    if (s.link_stop_requested.get()) co_return;
    if (status == core::WsStatus::Connected) {
      auto inst = engine::registry_get(app, model_id);
      if (!inst) {
        // Unloaded or taken down meanwhile: the platform must not route tasks to it.
        log::info(kLog, "模型已不在注册表，放弃自报 loaded: model={}", model_id);
        co_return;
      }
      if (inst->probe_failed.load()) {
        log::warn(kLog, "自检失败，放弃并行首载自报 loaded: model={}", model_id);
        send_heartbeat(app);
        co_return;
      }
      log::info(kLog, "并行首载自报 loaded: model={}", model_id);
      send_model_status(app, model_id, "loaded");
      send_heartbeat(app);
      co_return;
    }
    if (util::clock().now() >= deadline) {
      log::warn(kLog, "等待 WS 就绪超时，放弃自报 loaded（等重连 ACK 重放）: model={}", model_id);
      co_return;
    }
    auto sl = util::sleep_for(kLoadedReportPoll);
    co_await std::move(sl);
  }
}

}  // namespace orvanta::node
