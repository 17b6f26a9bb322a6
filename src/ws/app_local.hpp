#pragma once
// What the link keeps for one application: the count of the messages dropped while no connection
// took them. Lives in the application's state (core::AppState).
#include <cstdint>
#include <mutex>
#include <optional>

#include "util/runtime.hpp"

namespace orvanta::ws {

struct AppLocal {
  std::mutex mu;
  // Dropped since the last line that told of drops.
  std::uint64_t dropped_untold = 0;
  // When that line was written (util::clock()); none before the first.
  std::optional<util::Clock::steady_point> dropped_told_at;
};

}  // namespace orvanta::ws
