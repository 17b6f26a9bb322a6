#pragma once
// What the node keeps for one application: the listeners inside the client of the platform's
// answers to a recovery's "register". Lives in the application's state (core::AppState).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "util/async.hpp"

namespace orvanta::node {

// One answer to "register": its success and, on a refusal, its code.
struct RegisterAck {
  bool success = false;
  std::string code;
};

struct AppLocal {
  std::mutex listeners_mu;
  std::vector<std::shared_ptr<util::UnboundedQueue<RegisterAck>>> ack_listeners;  // listeners_mu held
};

inline std::shared_ptr<AppLocal> app_local(const core::AppHandle& app) { return core::app_local(app.state->node_local); }

}  // namespace orvanta::node
