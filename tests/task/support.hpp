#pragma once
// What the task tests share: the texts a task queued for the platform link.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace orvanta::testing {

// Installs an outgoing queue in the state, as a connected link does, and reads it back.
class LinkQueue {
 public:
  explicit LinkQueue(core::AppState& s) : q_(std::make_shared<util::UnboundedQueue<std::string>>()) {
    s.ws_sender.set(q_);
  }
  // The next queued text, waiting (bounded) for it to come.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto t = q_->try_pop()) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  json::json next_json() {
    auto t = next();
    EXPECT_TRUE(t.has_value()) << "nothing was sent";
    return t ? json::json::parse(*t) : json::json();
  }
  // Every text of one task up to and including its "task_result".
  std::vector<json::json> until_result() {
    std::vector<json::json> out;
    while (true) {
      auto t = next();
      if (!t) {
        ADD_FAILURE() << "no task_result came";
        return out;
      }
      out.push_back(json::json::parse(*t));
      if (out.back()["type"] == "task_result") return out;
    }
  }
  std::size_t pending() const { return q_->size(); }

 private:
  std::shared_ptr<util::UnboundedQueue<std::string>> q_;
};

}  // namespace orvanta::testing
