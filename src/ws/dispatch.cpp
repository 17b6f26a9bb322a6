#include "ws/dispatch.hpp"

#include "core/state.hpp"
#include "util/log.hpp"

namespace orvanta::ws {

namespace {
constexpr std::string_view kLog = "ws";

}  // namespace

void Routes::add_sync(std::string type, SyncFn fn) { routes_[std::move(type)] = Route{std::move(fn), {}}; }
void Routes::add_async(std::string type, AsyncFn fn) { routes_[std::move(type)] = Route{{}, std::move(fn)}; }
void Routes::on_connected(ConnectedFn fn) { connected_ = std::move(fn); }

const Routes::Route* Routes::find(std::string_view type) const {
  auto it = routes_.find(type);
  return it == routes_.end() ? nullptr : &it->second;
}

void set_routes(core::AppState& state, Routes r) { state.ws_routes.set(std::make_shared<const Routes>(std::move(r))); }

std::shared_ptr<const Routes> routes(const core::AppHandle& app) {
  if (auto installed = app.state->ws_routes.get()) return installed;
  static const auto none = std::make_shared<const Routes>();
  return none;
}

std::string frame_type(const json::Value& frame) { return json::string_member(frame, "type", ""); }

std::string compact(const json::Value& frame) {
  return frame.to_ordered_json().dump(-1, ' ', false, json::ordered_json::error_handler_t::replace);
}

util::Task<void> dispatch(core::AppHandle app, json::Value frame) {
  std::string type = frame_type(frame);
  log::debug(kLog, "WS dispatch type={}", type);
  if (type == "error") {
    log::warn(kLog, "WS ERROR from server: {}", compact(frame));
    co_return;
  }
  const std::shared_ptr<const Routes> table = routes(app);
  const Routes::Route* route = table->find(type);
  if (!route) {
    log::debug(kLog, "Unknown WS message type: {}", type);
  } else if (route->sync) {
    route->sync(app, frame);
  } else if (route->async) {
    auto op = route->async(app, std::move(frame));
    co_await std::move(op);
  }
}

util::Task<void> dispatch_text(core::AppHandle app, std::string text) {
  auto v = json::parse(text);
  if (!v.ok()) co_return;
  auto op = dispatch(app, std::move(v).value());
  co_await std::move(op);
}

}  // namespace orvanta::ws
