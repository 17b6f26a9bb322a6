#pragma once
// The wait behind curl's timer callback, as decisions on a given time, apart from the Asio
// timer that carries them out (util/http.cpp).
//
// curl moves its deadline on almost every call; re-arming the wait each time would cancel and
// re-queue it once per received piece. A wait armed for an earlier time stays: when it fires
// before curl's deadline it waits on for the rest. A deadline earlier than the armed wait
// re-arms it.
#include <chrono>
#include <optional>

namespace orvanta::util {

class CurlTimerWait {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    enum class Kind {
      Nothing,  // the timer stays as it is
      Arm,      // (re-)arm the timer for `at`; a wait armed before ends as aborted
      Cancel,   // cancel the timer
      Timeout,  // tell curl its timeout has come
    };
    Kind kind = Kind::Nothing;
    Clock::time_point at{};
  };

  // curl asks, at `now`, for its timeout in timeout_ms (-1: no timeout).
  Step requested(Clock::time_point now, long timeout_ms);
  // The armed wait ended, not aborted, at `now`.
  Step fired(Clock::time_point now);

 private:
  std::optional<Clock::time_point> due_;    // curl's deadline
  std::optional<Clock::time_point> armed_;  // the expiry of the wait in flight
};

}  // namespace orvanta::util
