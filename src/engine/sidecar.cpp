// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/sidecar.hpp"

#include <fmt/format.h>

#include <utility>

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

util::Task<EngineResult<util::HttpResponse>> post_to_server(std::uint16_t port, std::string path, std::string body,
                                                            std::chrono::milliseconds limit,
                                                            ErrorAnswerText error_text) {
  util::HttpRequest rq = util::local_json_post(fmt::format("http://localhost:{}{}", port, path), std::move(body), limit);
  util::HttpClient& client = util::HttpClient::shared();
  auto op = client.send(std::move(rq));
  auto r = co_await std::move(op);
  if (auto bad = error_status(r)) co_return err_text(error_text(*bad, r.ok() ? &r.value() : nullptr));
  if (!r.ok()) co_return err_text(r.error().message);
  co_return std::move(r).value();
}

}  // namespace orvanta::engine
