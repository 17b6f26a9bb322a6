/*
 * Carries out plain platform requests, words their failures, and limits the memory that answers
 * take while they are read. send_plain returns a raw body, which decode_envelope then reads under
 * an AnswerHold that grows as the JSON reader reports its use. The holds share one process-wide
 * atomic counter, while the recorded peak belongs to the reading thread.
 */
#include "auth/envelope.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined; the
// frame's own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <utility>

#include "util/log.hpp"

namespace orvanta::auth {

namespace {
std::atomic<long long> g_timeout_ms{15000};
// The sum of held_ over all living holds. It changes only in AnswerHold::to and the destructor,
// which must add and subtract equal amounts.
std::atomic<std::size_t> g_answers_held{0};
thread_local std::size_t t_hold_peak = 0;
}  // namespace

// A refused growth leaves held_ as it was, so this gives back exactly what was added.
AnswerHold::~AnswerHold() {
  if (held_) g_answers_held.fetch_sub(held_);
}

// The argument is the new total, not an increment, and a hold never shrinks: from 10 MiB, to(14
// MiB) adds 4 MiB, and a later to(12 MiB) changes nothing.
bool AnswerHold::to(std::size_t total) {
  if (total <= held_) return true;
  const std::size_t more = total - held_;
  std::size_t now = g_answers_held.load();
  // When another thread changes the counter first, compare_exchange_weak reloads now, so the limit
  // is tested again against the fresh value.
  do {
    // Compares by subtraction so that now + more cannot overflow; the first test keeps that
    // subtraction from wrapping. With 120 of 128 MiB taken, 8 more fit and 9 are refused.
    if (now > kAnswerReadBytes || more > kAnswerReadBytes - now) {
      // Stays set, so decode_envelope can tell a lack of room from malformed JSON after the parser
      // has returned.
      refused_ = true;
      return false;
    }
  } while (!g_answers_held.compare_exchange_weak(now, now + more));
  held_ = total;
  t_hold_peak = std::max(t_hold_peak, held_);
  return true;
}

std::size_t answer_bytes_held() { return g_answers_held.load(); }

std::size_t take_answer_hold_peak_of_thread() { return std::exchange(t_hold_peak, 0); }

void log_answer_without_room(std::size_t body_bytes, std::size_t held) {
  log::warn("auth", "platform answer of {} bytes not read: no room beside the {} bytes other answers hold", body_bytes,
            held);
}

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_request_timeout(std::chrono::milliseconds t) { g_timeout_ms.store(t.count()); }

core::AppError transfer_error(const util::HttpError& e, std::string_view url) {
  using K = util::HttpError::Kind;
  // An oversized body gets the same text as an undecodable one. The kinds that break out share the
  // network error below.
  switch (e.kind) {
    case K::BodyTooLarge:
      return decode_error();
    case K::BodyFailed:
    case K::Aborted:
      return core::AppError{"响应解析失败: " + e.message};
    case K::NoResponse:
    case K::Cancelled:
    case K::BadRequest:
      break;
  }
  // The page gets the fixed form; the client's own wording goes to the log only.
  log::warn("auth", "request to {} failed: {}", log::url_for_log(url), e.message);
  return core::AppError{"网络错误: error sending request for url (" + std::string(url) + ")"};
}

core::AppError decode_error() { return core::AppError{"响应解析失败: " + std::string(kDecodeError)}; }

core::AppError refusal(const std::optional<std::string>& message, std::string_view fallback) {
  return core::AppError{message ? *message : std::string(fallback)};
}

Result<json::Value> array_as_record(const json::Value& v, std::initializer_list<std::string_view> keys,
                                    std::string_view expected) {
  if (!v.is_array()) return v;
  const auto& items = v.items();
  // This check also keeps the key iterator below in range. With keys a, b, c, the array [1, 2]
  // becomes {a: 1, b: 2} and c stays absent; four items fail.
  if (items.size() > keys.size()) return err_text(json::invalid_length(items.size(), expected));
  std::vector<json::Value::Member> members;
  members.reserve(items.size());
  auto key = keys.begin();
  for (const auto& item : items) members.emplace_back(std::string(*key++), item);
  return json::Value::object(std::move(members));
}

util::Task<core::AppResult<std::string>> send_plain(PlainRequest rq) {
  util::HttpRequest req;
  req.method = std::move(rq.method);
  req.url = std::move(rq.url);
  if (rq.bearer) req.headers.emplace_back("Authorization", "Bearer " + *rq.bearer);
  if (rq.json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*rq.json_body);
  }
  req.total_timeout = request_timeout();
  // A redirect comes back as an ordinary answer, so the bearer token goes to no other URL.
  req.follow_redirects = false;
  req.max_body_bytes = kMaxBodyBytes;
  // Copied because req is moved into send, and the error text needs the URL afterwards.
  const std::string url = req.url;
  auto r_op = util::HttpClient::shared().send(std::move(req));
  auto r = co_await std::move(r_op);
  if (!r.ok()) co_return make_err(transfer_error(r.error(), url));
  co_return std::move(r.value().body);
}

}  // namespace orvanta::auth
