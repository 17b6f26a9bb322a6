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
#include <memory>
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
  // Asked before each read of the body after the first piece: true when the receiver cannot
  // take more now; the socket is then not read until the function handed over is called (from
  // any thread, once). The whole exchange's time-out still counts while it waits.
  std::function<bool(std::function<void()>)> hold_back;
};

// The framing of an answer, fed its bytes in whatever pieces they come: the final head goes to
// on_head, the body's pieces (chunked, sized, or up to the close) to on_body as they are found,
// without a copy; interim (1xx) heads are passed over. The callbacks are the caller's and must
// outlive the reader.
class LoopbackAnswer {
 public:
  enum class Step {
    More,    // wants more bytes
    Done,    // the answer is complete: head()
    Failed,  // error(): nothing usable (no head), a broken body, or a receiver that stopped it
  };
  LoopbackAnswer(const std::function<void(const util::HttpHead&)>& on_head,
                 const std::function<bool(std::string_view)>& on_body);
  ~LoopbackAnswer();
  LoopbackAnswer(const LoopbackAnswer&) = delete;
  LoopbackAnswer& operator=(const LoopbackAnswer&) = delete;

  // Room for the next read (at least n bytes), then how many bytes the read put there.
  char* prepare(std::size_t n);
  Step commit(std::size_t n);
  // prepare, copy and commit.
  Step feed(std::string_view bytes);
  // The peer closed the connection.
  Step end();

  const util::HttpHead& head() const;
  const util::HttpError& error() const;
  // The error of a read that failed with `message` at this point of the answer: no response
  // before the final head, a broken body after it.
  util::HttpError broken(std::string message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the exchange on the awaiting coroutine's executor and honours its cancellation slot
// (HttpError::Kind::Cancelled; no callback is called after the cancellation has run). The
// response carries the head only: the body went to on_body.
util::Task<util::HttpResult> post_loopback(LoopbackPost post);

}  // namespace orvanta::engine
