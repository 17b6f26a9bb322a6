#pragma once
// Inbound frames: each parsed frame is acted on by its "type", one frame at a time. The link
// knows no handler: the wiring above it fills a table of routes (type -> handler) and installs it
// with set_routes for its application, as the command table is filled.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "util/json.hpp"
#include "util/json_skim.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"
#include "util/runtime.hpp"

namespace orvanta::ws {

// Where the link hands what it receives, and what it queues first on every new connection.
class Routes {
 public:
  // A handler that has acted on the frame when it returns.
  using SyncFn = std::function<void(const core::AppHandle&, const json::Value&)>;
  // A handler whose operation the dispatch awaits before the next frame is read.
  using AsyncFn = std::function<util::Task<void>(core::AppHandle, json::Value)>;
  using ConnectedFn = std::function<void(const core::AppHandle&)>;
  // A frame of the type whose tree was refused (for its size, for room in the memory budget, or
  // for a limit of the reader): gets the frame's top-level members of the route's keys
  // (json::skim_members, each string's head at most kUnreadMemberBytes) and the reader's failure.
  using UnreadFn = std::function<void(const core::AppHandle&, const json::Skimmed&, const json::ParseFailure&)>;

  struct Route {
    SyncFn sync;    // set for a sync handler
    AsyncFn async;  // set for an async one
  };

  void add_sync(std::string type, SyncFn fn);
  void add_async(std::string type, AsyncFn fn);
  // Called on every new connection before any queued text goes out (the node queues its
  // "register" here). Unset: nothing is queued.
  void on_connected(ConnectedFn fn);
  // Where a frame of `type` goes when its tree is refused (past frame_tree_bound, no room in the
  // memory budget while it is read, nesting or a number the reader does not take) but the frame
  // is JSON, with its members of `keys`. A type without it: such a frame is only logged.
  void on_unread(std::string type, std::vector<std::string> keys, UnreadFn fn);

  // The route of a frame type, or nullptr.
  const Route* find(std::string_view type) const;
  const ConnectedFn& connected() const { return connected_; }
  struct UnreadRoute {
    std::vector<std::string> keys;
    UnreadFn fn;
  };
  // The route of a refused frame of this type, or nullptr.
  const UnreadRoute* find_unread(std::string_view type) const;
  // "type" and every key a route of refused frames asks for.
  std::vector<std::string_view> unread_keys() const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
  std::map<std::string, UnreadRoute, std::less<>> unread_;
  ConnectedFn connected_;
};

// The most the tree of one inbound frame may take: twice the largest frame, as a platform
// answer's tree is held to twice the largest answer, and never more than the JSON reader's
// default for the frame's size.
inline constexpr std::size_t kMaxFrameTreeBytes = 2 * kMaxInboundMessage;
std::size_t frame_tree_bound(std::size_t frame_bytes);
// While a frame is read, the memory budget holds what the reader counts it takes (its tree and
// the JSON library's buffers, json::ParseLimits::hold); up to this much
// is held room or not, so that a small frame (a cancel) is always read, beyond it only what
// fits beside what is held. A frame whose tree is refused is read once more without a tree for
// the members its route asks for, which takes nothing from the budget: one pass over the text,
// each member's string cut to kUnreadMemberBytes, a bit per level of nesting.
inline constexpr std::size_t kFrameParseHeldAlways = std::size_t(1) << 20;
inline constexpr std::size_t kUnreadMemberBytes = 256;

// Installs the application's routes, replacing earlier ones. Until the first call every frame but
// "error" is an unknown type and a new connection queues nothing.
void set_routes(core::AppState& state, Routes routes);
// The application's installed routes (never nullptr).
std::shared_ptr<const Routes> routes(const core::AppHandle& app);

// The frame's "type" when it is a string member, else "" (also for non-objects).
std::string frame_type(const json::Value& frame);
// Acts on one frame; returns when its handler has finished.
util::Task<void> dispatch(core::AppHandle app, json::Value frame);
// Parses one inbound text within the frame's bounds and dispatches it; text that is not JSON is
// ignored, a frame refused for its size goes to the route of refused frames of its type.
util::Task<void> dispatch_text(core::AppHandle app, std::string text);

// Compact JSON text of a frame, for log lines: written no further than `max_bytes`
// (json::compact_text), by default the most a log line keeps of one text.
std::string compact(const json::Value& frame, std::size_t max_bytes = log::kMaxFieldBytes);

}  // namespace orvanta::ws
