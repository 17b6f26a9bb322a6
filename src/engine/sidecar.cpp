// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/sidecar.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <utility>

#include "core/state.hpp"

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

std::string output_past_bound(std::string_view server, std::uint64_t bound) {
  return fmt::format("{} 输出过大（上限 {} 字节）", server, bound);
}

util::Task<std::optional<util::HttpResult>> unless_task_cancelled(util::Task<util::HttpResult> exchange,
                                                                  std::optional<TaskCancel> task) {
  if (!task || !task->app.state) co_return co_await std::move(exchange);
  using namespace boost::asio::experimental::awaitable_operators;
  auto cancel = core::until_cancelled(task->app, task->task_id);
  // The race ends once both ways have: the one that lost is cancelled and awaited, so no handler
  // of the exchange runs after it.
  auto first = co_await (std::move(exchange) || std::move(cancel));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  core::take_cancelled(task->app, task->task_id);
  co_return std::nullopt;
}

util::Task<EngineResult<util::HttpResponse>> post_to_server(ServerPost post) {
  util::HttpRequest rq = util::local_json_post(fmt::format("http://localhost:{}{}", post.port, post.path),
                                               std::move(post.body), post.limit);
  rq.max_body_bytes = post.output_max_bytes;
  std::string body;
  bool cancelled = false;
  rq.on_body = [&](std::string_view piece) {
    if (post.task && core::take_cancelled(post.task->app, post.task->task_id)) {
      cancelled = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  util::HttpClient& client = util::HttpClient::shared();
  // The per-piece check above reads post.task too: the race gets its own copy.
  auto op = unless_task_cancelled(client.send(std::move(rq)), post.task);
  auto answered = co_await std::move(op);
  if (cancelled || !answered) co_return err_text("task cancelled");
  util::HttpResult& r = *answered;
  if (r.ok()) r->body = std::move(body);
  if (auto bad = error_status(r)) {
    std::string text = post.error_text(*bad, r.ok() ? &r.value() : nullptr);
    if (*bad >= 500 && *bad <= 599) co_return make_err(EngineError::of_unhealthy(std::move(text)));
    co_return err_text(std::move(text));
  }
  if (r.ok()) co_return std::move(r).value();
  const util::HttpError& e = r.error();
  if (e.kind == util::HttpError::Kind::BodyTooLarge)
    co_return err_text(output_past_bound(post.server, post.output_max_bytes));
  if (!e.head_arrived() && !e.timed_out) co_return make_err(EngineError::of_unhealthy(e.message));
  co_return err_text(e.message);
}

}  // namespace orvanta::engine
