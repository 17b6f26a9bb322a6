#include "ws/dispatch.hpp"

#include "node/register_ack.hpp"
#include "task/entry.hpp"
#include "util/log.hpp"

namespace orvanta::ws {

namespace {
constexpr std::string_view kLog = "ws";
}

const json::Value* member(const json::Value& frame, std::string_view key) {
  if (!frame.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : frame.members())
    if (k == key) found = &v;
  return found;
}

std::string string_member(const json::Value& frame, std::string_view key, std::string_view fallback) {
  const json::Value* v = member(frame, key);
  if (v && v->is_string()) return v->as_string();
  return std::string(fallback);
}

bool bool_member(const json::Value& frame, std::string_view key) {
  const json::Value* v = member(frame, key);
  return v && v->is_bool() && v->as_bool();
}

std::int64_t i64_member(const json::Value& frame, std::string_view key) {
  const json::Value* v = member(frame, key);
  if (v && v->kind() == json::Value::Kind::Int) return v->as_int();
  return 0;
}

std::string frame_type(const json::Value& frame) { return string_member(frame, "type", ""); }

std::string compact(const json::Value& frame) {
  return frame.to_ordered_json().dump(-1, ' ', false, json::ordered_json::error_handler_t::replace);
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the lead byte of the last character that would be
  // cut; drop that character when it does not fit whole.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  return text.substr(0, lead);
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
