#pragma once
// What every engine reached over local HTTP shares: whether its server is up before a request,
// how an answer's failure status is read, the race of an exchange with its task's cancel, and
// the exchange itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "engine/process.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

// Whether the holder's server child is running at this moment. The process lock is held for the
// check only, never over the exchange that follows.
util::Task<bool> server_running(SharedProcess process);

// The status of an answer outside 200..299, whether its body arrived whole or not; none for an
// answer inside it and when no answer arrived at all.
std::optional<long> error_status(const util::HttpResult& r);

// The text of an answer with an error status; `answer` is none when its body broke off.
using ErrorAnswerText = std::function<std::string(long status, const util::HttpResponse* answer)>;

// The text of an error answer an engine gives no text of its own: its server, the status with its
// reason and the first 300 characters of the body, so the server's reason reaches the task's
// failure and the log ("llama-server HTTP 500 Internal Server Error: …").
std::string error_answer_text(std::string_view server, long status, std::string_view body);

// The text of an answer refused for passing the engine's output bound.
std::string output_past_bound(std::string_view server, std::uint64_t bound);

// The task a request serves, whose cancel by the platform ends the request.
struct TaskCancel {
  core::AppHandle app;
  std::string task_id;
};

// Every resident engine's exchange with its server, raced with the cancel mark of the task it
// serves: the exchange's result, or none once the task was marked cancelled first. The exchange
// is then cancelled through the awaiting coroutine's cancellation (its socket closed, no handler
// of it left to run) before this returns, and the mark is taken. Waits on the marks' wake-up
// (core::until_cancelled), never on a timer. Without a task (the self-probe) the exchange runs
// alone. A mark that lands once the exchange has ended is left for the task's own check.
util::Task<std::optional<util::HttpResult>> unless_task_cancelled(util::Task<util::HttpResult> exchange,
                                                                  std::optional<TaskCancel> task);

// One JSON POST to a server child listening on `port` (localhost).
struct ServerPost {
  std::uint16_t port = 0;
  std::string path;
  std::string body;
  // The whole exchange.
  std::chrono::milliseconds limit{0};
  // The server's name in the refusal of an answer past `output_max_bytes`, the most its body may
  // hold (the engine row's output bound).
  std::string_view server;
  std::uint64_t output_max_bytes = 0;
  // The task served: its cancel ends the exchange with "task cancelled", at once while the
  // answer is awaited, and as each piece of it arrives. None: never.
  std::optional<TaskCancel> task;
  // Empty: error_answer_text of the server.
  ErrorAnswerText error_text;
};

// The exchange, within its limit. An answer with an error status fails with `error_text`'s
// text, unhealthy for a status in 500..599; one that never came with the transport's, unhealthy
// unless the limit ran out; one past the output bound, or of a cancelled task, is refused as it
// comes. A successful answer is given whole.
util::Task<EngineResult<util::HttpResponse>> post_to_server(ServerPost post);

// One JSON POST to a server child on `port` whose answer is an event stream, read as it comes:
// the exchange every streaming resident engine has with its server.
struct ServerStream {
  std::uint16_t port = 0;
  std::string path;
  std::string body;
  // The whole exchange.
  std::chrono::milliseconds limit{0};
  // The server's name in the texts of its failures.
  std::string_view server;
  // The most the answer may give back, counted as the payloads' handler counts it (`on_event`).
  std::uint64_t output_max_bytes = 0;
  // The task served: its cancel ends the exchange with "task cancelled", at once while the answer
  // is awaited, and as each piece of it arrives. None: never.
  std::optional<TaskCancel> task;
  // Asked after each chunk's payloads were handled: true when the pieces cannot go on now; the
  // stream is then not read until the function handed over is called. Empty: read as it comes.
  std::function<bool(std::function<void()>)> hold_back;
  // The text of an answer with an error status, from the first bytes of its body (empty when
  // the body broke off); unhealthy for a status in 500..599. Empty: error_answer_text of the
  // server.
  std::function<std::string(long status, std::string_view body)> status_text;
  // The error of an exchange that got no answer; empty: the transport's text, unhealthy unless
  // the limit ran out.
  std::function<EngineError(const util::HttpError&)> unanswered;
  // The caller's token callback: every piece the payloads' handler puts in the house's
  // PieceSink, in order. Empty: the pieces are counted only.
  TokenCallback on_piece;
  // What a caller watches of the exchange (the head, each piece with the arrival of its chunk, a
  // whole body's end); none: nothing.
  const ChatWatch* watch = nullptr;
  // A body that broke off after a 2xx head fails with the transport's text, unless the caller
  // keeps what came (`StreamEnd::broke_off`).
  bool keep_broken = false;
};

// How a stream that gave its answer ended.
struct StreamEnd {
  // The transport's text when the body broke off (only with keep_broken); empty when it ended
  // whole.
  std::string broke_off;
  // The pieces handed on (PieceSink::count).
  std::uint32_t pieces = 0;
};

// Where the reader of a streamed answer puts the pieces it finds; the house hands them on. A
// piece is told to the watch (with the arrival of its chunk), then to the token callback, and
// counted: the count is the answer's streamed pieces, which the chat probe times. An empty text
// is no piece: nothing is handed on or counted. A piece of the answer itself goes through
// `answer`, never through `reasoning`, which is for the model's reasoning text alone.
class PieceSink {
 public:
  PieceSink() = default;
  PieceSink(TokenCallback on_token, const ChatWatch* watch, const util::Clock::steady_point* chunk_at)
      : on_token_(std::move(on_token)), watch_(watch), chunk_at_(chunk_at) {}
  void answer(std::string_view piece) { put(piece, false); }
  void reasoning(std::string_view piece) { put(piece, true); }
  std::uint32_t count() const { return count_; }

 private:
  void put(std::string_view piece, bool reasoning);
  TokenCallback on_token_;
  const ChatWatch* watch_ = nullptr;
  const util::Clock::steady_point* chunk_at_ = nullptr;
  std::uint32_t count_ = 0;
};

// The payloads' handler: each event's payload, in order, with the sink of the pieces it finds;
// gives how many bytes of output it took from it (counted against the output bound).
using StreamEvent = std::function<std::size_t(std::string_view payload, PieceSink& pieces)>;

// The streamed exchange, within its limit: every payload of a 2xx event stream to `on_event`,
// the pieces it puts in the sink handed on to `on_piece`.
// An answer with an error status fails with `status_text`'s text; one that never came with
// `unanswered`'s; a cancelled task with "task cancelled", at once; an answer that gave more than
// the output bound, or held a line past the reader's bound, is refused as it comes.
util::Task<EngineResult<StreamEnd>> stream_from_server(ServerStream stream, StreamEvent on_event);

}  // namespace orvanta::engine
