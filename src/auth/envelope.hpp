#pragma once
// The platform's answer envelope {"code", "data", "message"} and the plumbing every platform
// request shares: reading the envelope strictly from a whole body, and turning HTTP failures
// into the texts the page shows.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::auth {

// The HTTP client's text for a body that is not a valid envelope.
inline constexpr std::string_view kDecodeError = "error decoding response body";
inline constexpr std::string_view kEmptyData = "响应数据为空";
inline constexpr std::string_view kNotLoggedIn = "未登录";
inline constexpr std::string_view kSessionExpired = "登录已过期，请重新登录";
// A platform answer larger than this is not read (and counts as undecodable).
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;
// The tree read from one platform answer holds at most this much (twice the largest body), so
// that an answer of many tiny values cannot take a hundred times its size.
inline constexpr std::size_t kMaxTreeBytes = 2 * kMaxBodyBytes;
// What reading platform answers holds at once, all answers read at that moment together: each
// one's body and, while it is read, its tree and the JSON library's buffers. An answer that finds
// no room in it is not read and fails as one that does not decode. It is the process's, as the
// memory it bounds is: answers are read wherever a request is made, with no application at hand.
inline constexpr std::size_t kAnswerReadBytes = 128u * 1024u * 1024u;

// A share of kAnswerReadBytes, given back when it ends.
class AnswerHold {
 public:
  AnswerHold() = default;
  ~AnswerHold();
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;
  // Holds `total` bytes in all; false, holding what it held, when the other answers leave no room.
  bool to(std::size_t total);
  std::size_t bytes() const { return held_; }
  bool refused() const { return refused_; }

 private:
  std::size_t held_ = 0;
  bool refused_ = false;
};
// What every answer being read holds at this moment.
std::size_t answer_bytes_held();
// The most one answer read on this thread held at once since the last call (for the checks that
// a read takes no more than it holds).
std::size_t take_answer_hold_peak_of_thread();
// Logs an answer of `body_bytes` that found no room to be read.
void log_answer_without_room(std::size_t body_bytes, std::size_t held);

template <class T>
struct ApiResponse {
  std::int32_t code = 0;
  std::optional<T> data;
  std::optional<std::string> message;
};

// The payload of endpoints whose data nobody reads: any JSON value (null reads as none).
using AnyData = json::json;

// Reads the envelope from a complete body: exactly one JSON value (object, or an array of
// exactly three elements code, data, message). Any failure is reported as kDecodeError, a tree
// that would pass max_tree_bytes (or the JSON reader's default for the body's size, whichever is
// smaller) included, and so is an answer that finds no room in kAnswerReadBytes for its body and
// what reading it takes (held until the envelope is read, its payload converted).
template <class T>
Result<ApiResponse<T>> decode_envelope(std::string_view body, std::size_t max_tree_bytes = kMaxTreeBytes);

// "网络错误: {}" / "响应解析失败: {}" for a failed transfer of `url`: nothing of a response
// arrived ("error sending request for url (URL)"; the client's own wording is logged) versus a
// head without a complete body.
core::AppError transfer_error(const util::HttpError& e, std::string_view url);
core::AppError decode_error();

// The error for a refusal: the envelope's message when it has one (an empty one included),
// else the operation's default text.
core::AppError refusal(const std::optional<std::string>& message, std::string_view fallback);

// The payload of an accepted answer: code 0 with data; otherwise the refusal (message, else
// `fallback`) or "响应数据为空".
template <class T>
core::AppResult<T> take_data(ApiResponse<T>&& env, std::string_view fallback) {
  if (env.code != 0) return make_err(refusal(env.message, fallback));
  if (!env.data) return core::app_err(std::string(kEmptyData));
  return std::move(*env.data);
}

// The per-attempt time-out of every platform request (15 s). Tests shorten it.
std::chrono::milliseconds request_timeout();
void set_request_timeout(std::chrono::milliseconds t);

// A record that may also come as an array whose trailing members with defaults may be left
// out: such an array becomes the object of the first keys, so the record's own rules (missing
// required members, defaults) apply. Objects and other values pass unchanged; an array longer
// than the key list fails.
Result<json::Value> array_as_record(const json::Value& v, std::initializer_list<std::string_view> keys,
                                    std::string_view expected);

// An unauthenticated platform request (no stored token, no refresh): method, URL, optional
// bearer token and optional JSON body. Gives the whole body of whatever status arrived.
struct PlainRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> bearer;
  std::optional<std::string> json_body;
};
util::Task<core::AppResult<std::string>> send_plain(PlainRequest rq);

// The same, decoding the body as the envelope of T.
template <class T>
util::Task<core::AppResult<ApiResponse<T>>> plain_request(PlainRequest rq);

}  // namespace orvanta::auth

template <class T>
struct orvanta::json::Reader<orvanta::auth::ApiResponse<T>> {
  static Result<orvanta::auth::ApiResponse<T>> read(const Value& v) {
    orvanta::auth::ApiResponse<T> out;
    RecordSpec r("struct ApiResponse");
    r.required("code", out.code);
    r.optional("data", out.data);
    r.optional("message", out.message);
    return r.read_into(v, out, /*allow_array=*/true);
  }
};

namespace orvanta::auth {

template <class T>
Result<ApiResponse<T>> decode_envelope(std::string_view body, std::size_t max_tree_bytes) {
  const std::size_t budget = std::min(max_tree_bytes, json::default_tree_budget(body.size()));
  AnswerHold hold;
  json::ParseLimits limits{budget, [&hold, &body](std::size_t reading) { return hold.to(body.size() + reading); }};
  auto r = hold.to(body.size()) ? json::from_str<ApiResponse<T>>(body, std::move(limits))
                                : Result<ApiResponse<T>>(err_text(std::string(kDecodeError)));
  if (hold.refused()) log_answer_without_room(body.size(), answer_bytes_held());
  if (!r.ok()) return err_text(std::string(kDecodeError));
  return std::move(r).value();
}

template <class T>
util::Task<core::AppResult<ApiResponse<T>>> plain_request(PlainRequest rq) {
  auto body_op = send_plain(std::move(rq));
  auto body = co_await std::move(body_op);
  if (!body.ok()) co_return make_err(std::move(body).error());
  auto env = decode_envelope<T>(body.value());
  if (!env.ok()) co_return make_err(decode_error());
  co_return std::move(env).value();
}

}  // namespace orvanta::auth
