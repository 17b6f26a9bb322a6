#pragma once
// A chat engine for the tests of tasks on an instance that leaves service: its calls stay open
// until the test lets them go, then each answers "ok", or fails with the error it was made with
// (an engine that died, noticed only when the test says so).
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "engine/capabilities.hpp"
#include "util/async.hpp"

namespace orvanta::model::test {

class HeldChat final : public engine::ChatExecutor {
 public:
  HeldChat() = default;
  explicit HeldChat(engine::EngineError failure) : failure_(std::move(failure)) {}

  std::atomic<int> entered{0};

  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest, engine::TokenCallback) override {
    entered.fetch_add(1);
    while (!released_.load()) {
      auto t = wake_.ticket();
      if (released_.load()) break;
      auto w = wake_.notified(t);
      co_await std::move(w);
    }
    if (failure_) co_return make_err(*failure_);
    engine::ChatOutcome c;
    c.content = "ok";
    co_return c;
  }
  void release() {
    released_ = true;
    wake_.notify_waiters();
  }

 private:
  std::optional<engine::EngineError> failure_;
  std::atomic<bool> released_{false};
  util::Notify wake_;
};

// The platform's frame of a chat task with this inference id on model "m".
inline std::string chat_task_frame(const std::string& id) {
  return R"({"type":"task","inferenceMode":"autoregressive","inferenceId":")" + id +
         R"(","model":"m","messages":[{"role":"user","content":"hi"}],"maxTokens":8,)"
         R"("temperature":0,"cachePrompt":false,"nKeep":0})";
}

}  // namespace orvanta::model::test
