#pragma once
// What every engine reached over local HTTP shares: whether its server is up before a request,
// and how an answer's failure status is read.
#include <optional>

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

}  // namespace orvanta::engine
