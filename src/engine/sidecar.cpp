// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/sidecar.hpp"

namespace orvanta::engine {

util::Task<bool> server_running(SharedProcess process) {
  auto lk = process->lock();
  auto guard = co_await std::move(lk);
  const auto status = guard->child_status();
  guard.unlock();
  co_return status == ChildStatus::Running;
}

std::optional<long> error_status(const util::HttpResult& r) {
  long status = 0;
  if (r.ok()) {
    status = r->status();
  } else if (r.error().head_arrived()) {
    status = r.error().head->status;
  } else {
    return std::nullopt;
  }
  if (util::is_success(status)) return std::nullopt;
  return status;
}

}  // namespace orvanta::engine
