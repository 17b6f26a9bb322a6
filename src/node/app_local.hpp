#pragma once
// What the node keeps for one application: the listeners inside the client of the platform's
// answers to a recovery's "register", and the registrations told apart (node/registration.hpp).
// Lives in the application's state (core::AppState).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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

// The registrations of the node (see node/registration.hpp). Every member under `mu`.
struct Registrations {
  std::mutex mu;
  std::uint64_t epoch = 0;           // moved on by every "register" sent and every withdrawal
  std::deque<std::uint64_t> unanswered;  // the epochs of this connection's registers, oldest first
  std::uint32_t withdrawals = 0;     // withdrawals under way (a stop, the offline tail)
  bool owed = false;                 // a register withheld or undone while they ran
};

struct AppLocal {
  // The machine id of this run, once looked up (node/messages.hpp).
  std::mutex machine_id_mu;
  std::optional<std::string> machine_id;  // machine_id_mu held
  std::mutex listeners_mu;
  std::vector<std::shared_ptr<util::UnboundedQueue<RegisterAck>>> ack_listeners;  // listeners_mu held
  Registrations registrations;
};

inline std::shared_ptr<AppLocal> app_local(const core::AppHandle& app) { return core::app_local(app.state->node_local); }

}  // namespace orvanta::node
