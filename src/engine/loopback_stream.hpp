#pragma once
// A POST to a local engine on loopback (plain HTTP/1.1 to 127.0.0.1), its answer read as it
// arrives: the head, then every piece of the body as the socket gives it (chunked or not).
//
// The engines' event streams are the one place where the client reads thousands of small
// pieces, each its own wake-up, so this reader does nothing per piece beyond the socket read,
// the framing and the callback: one read per wake-up, no timer per read, and the callbacks run
// in the read's own handler. Everything else (TLS, proxies, redirects, downloads) goes through
// util::HttpClient. The result and its errors are the HTTP client's, classified the same way:
// no response (connect, a head cut short, the time-out before the head), a body that broke off,
// a receiver that stopped it, a cancelled wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/http.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

struct LoopbackPost {
  std::uint16_t port = 0;
  std::string target;  // "/v1/chat/completions"
  std::string body;    // sent as application/json
  // The whole exchange; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // Called once the final head has arrived (before any body byte).
  std::function<void(const util::HttpHead&)> on_head;
  // Called for every piece of the body; false stops the exchange (HttpError::Kind::Aborted).
  std::function<bool(std::string_view)> on_body;
};

// Runs the exchange on the awaiting coroutine's executor and honours its cancellation slot
// (HttpError::Kind::Cancelled; no callback is called after the cancellation has run). The
// response carries the head only: the body went to on_body.
util::Task<util::HttpResult> post_loopback(LoopbackPost post);

}  // namespace orvanta::engine
