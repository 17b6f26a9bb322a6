#pragma once
// What every engine reached over local HTTP shares: whether its server is up before a request,
// how an answer's failure status is read, and the exchange itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// One JSON POST of `body` to `path` on the server listening on `port` (localhost), within
// `limit`. An answer with an error status fails with `error_text`'s text, one that never came
// with the transport's; a successful answer is given whole.
util::Task<EngineResult<util::HttpResponse>> post_to_server(std::uint16_t port, std::string path, std::string body,
                                                            std::chrono::milliseconds limit,
                                                            ErrorAnswerText error_text);

}  // namespace orvanta::engine
