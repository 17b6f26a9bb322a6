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

// The first `max_bytes` bytes of text, shortened further so that it ends on a whole UTF-8
// character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Reading members of an inbound frame: a missing member or one of another JSON type gives the
// default. When a key repeats, its last value counts.
const json::Value* member(const json::Value& frame, std::string_view key);
std::string string_member(const json::Value& frame, std::string_view key, std::string_view fallback = "");
bool bool_member(const json::Value& frame, std::string_view key);
// A signed 64-bit integer member; 0 for a fraction, a number out of range or anything else.
std::int64_t i64_member(const json::Value& frame, std::string_view key);

// Compact JSON text of a frame (for log lines).
std::string compact(const json::Value& frame);

}  // namespace orvanta::ws
