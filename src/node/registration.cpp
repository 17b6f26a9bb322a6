#include "node/registration.hpp"

#include <mutex>

#include "core/state.hpp"
#include "node/app_local.hpp"
#include "node/messages.hpp"
#include "util/log.hpp"
#include "ws/messages.hpp"

namespace orvanta::node {

namespace {

constexpr std::string_view kLog = "node";

}  // namespace

void register_on_connection(const core::AppHandle& app) {
  {
    auto local = app_local(app);
    std::lock_guard g(local->registrations.mu);
    local->registrations.unanswered.clear();
  }
  send_register(app);
}

bool queue_register(const core::AppHandle& app, std::string text) {
  auto local = app_local(app);
  Registrations& r = local->registrations;
  std::lock_guard g(r.mu);
  if (r.withdrawals > 0) {
    r.owed = true;
    return false;
  }
  ++r.epoch;
  r.unanswered.push_back(r.epoch);
  // Queued under the lock: the order of the records is the order on the wire.
  ws::send(app, std::move(text));
  return true;
}

std::uint64_t take_answered(const core::AppHandle& app) {
  auto local = app_local(app);
  Registrations& r = local->registrations;
  std::lock_guard g(r.mu);
  if (r.unanswered.empty()) return r.epoch;
  const std::uint64_t answered = r.unanswered.front();
  r.unanswered.pop_front();
  return answered;
}

bool registration_stands(const core::AppHandle& app, std::uint64_t epoch) {
  auto local = app_local(app);
  Registrations& r = local->registrations;
  std::lock_guard g(r.mu);
  return r.withdrawals == 0 && r.epoch == epoch;
}

bool while_registration_stands(const core::AppHandle& app, std::uint64_t epoch, const std::function<void()>& f) {
  auto local = app_local(app);
  Registrations& r = local->registrations;
  std::lock_guard g(r.mu);
  if (r.withdrawals > 0 || r.epoch != epoch) return false;
  f();
  return true;
}

void withdraw_registration(const core::AppHandle& app, const std::function<void()>& f) {
  auto local = app_local(app);
  Registrations& r = local->registrations;
  std::lock_guard g(r.mu);
  ++r.epoch;
  f();
}

Withdrawal::Withdrawal(core::AppHandle app) : app_(std::move(app)) {
  auto local = app_local(app_);
  Registrations& r = local->registrations;
  std::lock_guard g(r.mu);
  ++r.withdrawals;
  ++r.epoch;
  // A register still without its answer is undone: the node registers again if it stays online.
  if (!r.unanswered.empty()) r.owed = true;
  log::info(kLog, "registration withdrawn while the node stops sharing or goes offline (withdrawals={})",
            r.withdrawals);
}

Withdrawal::~Withdrawal() {
  bool send = false;
  {
    auto local = app_local(app_);
    Registrations& r = local->registrations;
    std::lock_guard g(r.mu);
    if (--r.withdrawals == 0 && r.owed) {
      r.owed = false;
      send = !app_.state->link_stop_requested.get() && app_.state->ws_status.get() == core::WsStatus::Connected;
    }
  }
  if (!send) return;
  log::info(kLog, "the node stays online: sending the register withheld while it withdrew");
  send_register(app_);
}

}  // namespace orvanta::node
