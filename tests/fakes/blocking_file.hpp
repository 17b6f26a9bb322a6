#pragma once
// Something in a stored file's place that an unguarded reader blocks on (a FIFO without a writer),
// and a bounded wait for a reader that might: a test of such a reader fails instead of hanging.
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace orvanta::testing {

// Makes a FIFO at p, its folder created when missing.
void make_fifo(const std::filesystem::path& p);

// Runs f on a thread of its own and waits up to `limit` for it to return. When it has not, a
// writer opens and closes each of `fifos` (a reader blocked on one reads its end) until f
// returns; the answer is then false. True when f returned within the limit.
bool returns_without_blocking(const std::function<void()>& f, const std::vector<std::filesystem::path>& fifos,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace orvanta::testing
