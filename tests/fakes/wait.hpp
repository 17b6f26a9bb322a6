#pragma once
// Waiting in a test for what another thread brings about: the test polls for the event itself,
// with a limit generous enough that a loaded machine only slows it down.
#include <chrono>
#include <functional>
#include <thread>

namespace orvanta::testing {

// Polls pred until it holds or the limit passes; its last answer.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace orvanta::testing
