#pragma once
// Inbound frames: each parsed frame is acted on by its "type", one frame at a time. The link
// knows no handler: the wiring above it fills a table of routes (type -> handler) and installs it
// with set_routes for its application, as the command table is filled.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "util/json.hpp"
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

  struct Route {
    SyncFn sync;    // set for a sync handler
    AsyncFn async;  // set for an async one
  };

  void add_sync(std::string type, SyncFn fn);
  void add_async(std::string type, AsyncFn fn);
  // Called on every new connection before any queued text goes out (the node queues its
  // "register" here). Unset: nothing is queued.
  void on_connected(ConnectedFn fn);

  // The route of a frame type, or nullptr.
  const Route* find(std::string_view type) const;
  const ConnectedFn& connected() const { return connected_; }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  ConnectedFn connected_;
};

// Installs the application's routes, replacing earlier ones. Until the first call every frame but
// "error" is an unknown type and a new connection queues nothing.
void set_routes(core::AppState& state, Routes routes);
// The application's installed routes (never nullptr).
std::shared_ptr<const Routes> routes(const core::AppHandle& app);

// The frame's "type" when it is a string member, else "" (also for non-objects).
std::string frame_type(const json::Value& frame);
// Acts on one frame; returns when its handler has finished.
util::Task<void> dispatch(core::AppHandle app, json::Value frame);
// Parses one inbound text and dispatches it; text that is not JSON is ignored.
util::Task<void> dispatch_text(core::AppHandle app, std::string text);

// Compact JSON text of a frame (for log lines).
std::string compact(const json::Value& frame);

}  // namespace orvanta::ws
