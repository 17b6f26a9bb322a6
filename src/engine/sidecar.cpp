// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/sidecar.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/loopback_stream.hpp"
#include "engine/sse.hpp"
#include "util/text.hpp"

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

std::string error_answer_text(std::string_view server, long status, std::string_view body) {
  return fmt::format("{} HTTP {}: {}", server, status_with_reason(status),
                     util::first_chars(util::utf8_lossy(body), 300));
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
    std::string text = post.error_text ? post.error_text(*bad, r.ok() ? &r.value() : nullptr)
                                       : error_answer_text(post.server, *bad, r.ok() ? r->body : std::string_view());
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

void PieceSink::put(std::string_view piece, bool reasoning) {
  if (piece.empty()) return;
  ++count_;
  if (watch_ && watch_->on_piece) watch_->on_piece(chunk_at_ ? *chunk_at_ : util::clock().now());
  if (on_token_) on_token_(piece, reasoning);
}

namespace {

// An error answer is cut to this many bytes: 300 characters of at most four bytes each.
constexpr std::size_t kErrorBodyBytes = 300 * 4;

// What the reading of one streamed answer saw, besides the transport's result.
struct StreamState {
  SseReader reader;
  std::string error_body;
  std::uint64_t given = 0;
  long status = 0;
  bool head_ok = false;
  bool cancelled = false;
  bool overflow = false;
  bool too_large = false;
};

// The failure of an error answer: its text, unhealthy for a status in 500..599.
EngineError error_answer(const ServerStream& s, long status, std::string_view body) {
  std::string text = s.status_text ? s.status_text(status, body) : error_answer_text(s.server, status, body);
  if (status >= 500 && status <= 599) return EngineError::of_unhealthy(std::move(text));
  return text;
}

// The failure of a streamed exchange that did not end whole, from what it saw.
EngineError stream_failure(const ServerStream& s, StreamState& st, const util::HttpError& e) {
  using Kind = util::HttpError::Kind;
  if (e.kind == Kind::BadRequest) return e.message;
  if (!e.head_arrived()) {
    if (e.kind == Kind::Cancelled) return e.message;
    if (s.unanswered) return s.unanswered(e);
    return e.timed_out ? EngineError(e.message) : EngineError::of_unhealthy(e.message);
  }
  // Stopped on purpose once enough was read; a body that broke off counts as empty.
  if (e.kind != Kind::Aborted) st.error_body.clear();
  return error_answer(s, e.head->status, st.error_body);
}

}  // namespace

util::Task<EngineResult<StreamEnd>> stream_from_server(ServerStream s, StreamEvent on_event) {
  StreamState st;
  util::Clock::steady_point chunk_at{};
  PieceSink pieces(std::move(s.on_piece), s.watch, &chunk_at);
  LoopbackPost rq;
  rq.port = s.port;
  rq.target = s.path;
  rq.body = std::move(s.body);
  rq.total_timeout = s.limit;
  rq.hold_back = std::move(s.hold_back);
  rq.on_head = [&](const util::HttpHead& h) {
    st.status = h.status;
    st.head_ok = util::is_success(h.status);
    if (s.watch && s.watch->on_head) s.watch->on_head(h.status, util::clock().now());
  };
  const auto handle = [&](std::string_view payload) { st.given += on_event(payload, pieces); };
  rq.on_body = [&](std::string_view chunk) -> bool {
    if (!st.head_ok) {
      // An error answer: keep what its text needs.
      const std::size_t room = kErrorBodyBytes - std::min(kErrorBodyBytes, st.error_body.size());
      st.error_body.append(chunk.substr(0, room));
      return st.error_body.size() < kErrorBodyBytes;
    }
    if (s.task && core::take_cancelled(s.task->app, s.task->task_id)) {
      st.cancelled = true;
      return false;
    }
    if (s.watch && s.watch->on_piece) chunk_at = util::clock().now();
    if (!st.reader.feed(chunk, handle)) {
      st.overflow = true;
      return false;
    }
    if (st.given > s.output_max_bytes) {
      st.too_large = true;
      return false;
    }
    return true;
  };

  // Each stream is read where the caller runs: a task on the network loop reads its engine's
  // socket, parses the events and hands the pieces to the link on that one thread; a caller on
  // the runtime's threads reads on its own strand there, so its stream never holds up another's.
  std::optional<TaskCancel> task = s.task && !s.task->task_id.empty() ? s.task : std::nullopt;
  auto op = unless_task_cancelled(post_loopback(std::move(rq)), std::move(task));
  auto answered = co_await std::move(op);
  if (!answered || st.cancelled) co_return err_text("task cancelled");
  util::HttpResult& r = *answered;
  if (r.ok()) {
    const long status = r->status();
    if (util::is_success(status)) {
      if (s.watch && s.watch->on_end) s.watch->on_end(util::clock().now());
      co_return StreamEnd{.pieces = pieces.count()};
    }
    co_return make_err(error_answer(s, status, st.error_body));
  }
  const util::HttpError& e = r.error();
  if (st.too_large) co_return err_text(output_past_bound(s.server, s.output_max_bytes));
  if (!e.head_arrived() || !util::is_success(e.head->status) || e.kind == util::HttpError::Kind::BadRequest)
    co_return make_err(stream_failure(s, st, e));
  // The read error is a received item too.
  if (s.task && core::take_cancelled(s.task->app, s.task->task_id)) co_return err_text("task cancelled");
  std::string broken = st.overflow
                           ? fmt::format("{} 事件流单行超过 {} 字节", s.server, st.reader.max_line_bytes())
                           : e.message;
  if (!s.keep_broken) co_return err_text(std::move(broken));
  co_return StreamEnd{.broke_off = std::move(broken), .pieces = pieces.count()};
}

}  // namespace orvanta::engine
