#pragma once
// A media limit of the test's own, for the transfers on their own (a task's steps get theirs
// from the model, through InputFetch).
#include <cstdint>

#include "task/media_transfer.hpp"

namespace orvanta::task {

struct MediaLimitForTests {
  static MediaLimit bytes(std::uint64_t n) { return MediaLimit(n); }
};

}  // namespace orvanta::task
