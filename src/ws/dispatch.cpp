#include "ws/dispatch.hpp"

#include "node/register_ack.hpp"
#include "task/entry.hpp"
#include "util/log.hpp"

namespace orvanta::ws {

namespace {
constexpr std::string_view kLog = "ws";
}

std::string frame_type(const json::Value& frame) { return json::string_member(frame, "type", ""); }

std::string compact(const json::Value& frame) {
  return frame.to_ordered_json().dump(-1, ' ', false, json::ordered_json::error_handler_t::replace);
}

util::Task<void> dispatch(core::AppHandle app, json::Value frame) {
  std::string type = frame_type(frame);
  log::debug(kLog, "WS dispatch type={}", type);
  if (type == "task") {
    task::handle_task(app, frame);
  } else if (type == "task_cancel") {
    task::handle_cancel(app, frame);
  } else if (type == "error") {
    log::warn(kLog, "WS ERROR from server: {}", compact(frame));
  } else if (type == "register_ack") {
    auto op = node::handle_register_ack(app, std::move(frame));
    co_await std::move(op);
  } else if (type == "node_evicted") {
    node::handle_node_evicted(app, frame);
  } else if (type == "model_probe_ack") {
    node::handle_model_probe_ack(app, frame);
  } else {
    log::debug(kLog, "Unknown WS message type: {}", type);
  }
}

util::Task<void> dispatch_text(core::AppHandle app, std::string text) {
  auto v = json::parse(text);
  if (!v.ok()) co_return;
  auto op = dispatch(app, std::move(v).value());
  co_await std::move(op);
}

}  // namespace orvanta::ws
