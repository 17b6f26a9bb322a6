#pragma once
// Inbound frames: each parsed frame is acted on by its "type", one frame at a time.
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::ws {

// The frame's "type" when it is a string member, else "" (also for non-objects).
std::string frame_type(const json::Value& frame);
// Acts on one frame; returns when its handler has finished.
util::Task<void> dispatch(core::AppHandle app, json::Value frame);
// Parses one inbound text and dispatches it; text that is not JSON is ignored.
util::Task<void> dispatch_text(core::AppHandle app, std::string text);

// Compact JSON text of a frame (for log lines).
std::string compact(const json::Value& frame);

}  // namespace orvanta::ws
