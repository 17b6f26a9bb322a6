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
  ErrorAnswerText error_text;
};

// The exchange, within its limit. An answer with an error status fails with `error_text`'s
// text, unhealthy for a status in 500..599; one that never came with the transport's, unhealthy
// unless the limit ran out; one past the output bound, or of a cancelled task, is refused as it
// comes. A successful answer is given whole.
util::Task<EngineResult<util::HttpResponse>> post_to_server(ServerPost post);

}  // namespace orvanta::engine
