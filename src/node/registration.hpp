#pragma once
// The node's registrations with the platform, told apart by an epoch. Every "register" sent and
// every withdrawal moves the epoch on: going offline (node::send_deregister), a stop of sharing
// and the offline tail (node::Withdrawal). An acknowledgement answers the oldest register of the
// connection still without an answer (the platform answers in order on one connection); it
// counts only while the epoch is still the one that register was sent under. An answer to a
// registration withdrawn since (the node went offline, a stop began, a newer register went out)
// changes nothing: no node id, no heartbeat, no post-registration work, no "loaded" replay.
//
// While a withdrawal is under way no "register" goes out (a reconnection must not advertise what
// is being withdrawn); one asked for meanwhile is owed, and sent when the last withdrawal ends
// with the link still up (a stop that failed, a tail into which a model was loaded).
#include <cstdint>
#include <functional>
#include <string>

#include "core/shell.hpp"

namespace orvanta::node {

// Called by the link on each new connection, before anything else goes out on it: the registers
// of earlier connections will get no answer; then "register" (node::send_register).
void register_on_connection(const core::AppHandle& app);

// Queues the register text and records its epoch; false (nothing queued, the register owed) while
// a withdrawal is under way.
bool queue_register(const core::AppHandle& app, std::string text);

// The epoch of the register the acknowledgement now arriving answers: the oldest one unanswered
// on this connection, or the current epoch when none is recorded.
std::uint64_t take_answered(const core::AppHandle& app);
// Whether the registration of `epoch` stands: no withdrawal under way or since, no newer register.
bool registration_stands(const core::AppHandle& app, std::uint64_t epoch);
// Runs `f` under the registrations' lock when the registration of `epoch` stands (a withdrawal
// then waits for `f`); true when it ran. `f` must not wait, send a register or withdraw.
bool while_registration_stands(const core::AppHandle& app, std::uint64_t epoch, const std::function<void()>& f);

// Withdraws the registration at once: runs `f` (the deregister, the node id cleared) under the
// registrations' lock after moving the epoch on.
void withdraw_registration(const core::AppHandle& app, const std::function<void()>& f);

// A stop of sharing or the offline tail, for its length: the registration is withdrawn when it
// begins, and no register goes out until the last one ends. Then an owed register is sent
// unless the node went offline meanwhile (the link stopped) or the link is down (its
// reconnection registers).
class Withdrawal {
 public:
  explicit Withdrawal(core::AppHandle app);
  ~Withdrawal();
  Withdrawal(const Withdrawal&) = delete;
  Withdrawal& operator=(const Withdrawal&) = delete;

 private:
  core::AppHandle app_;
};

}  // namespace orvanta::node
