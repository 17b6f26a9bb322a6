#pragma once
// The pieces of a task whose kind is served by a streaming capability (its row's `streams`),
// sent to the platform by the house, whatever the kind: each as one "token_stream" numbered from
// 1 in the order the engine hands them over, the closing empty piece once the answer came, and
// the link's hold on the stream handed to the engine's request. The kind's step is handed one
// (RunKind, execution.cpp) and gives the engine its piece callback and its hold-back; the
// execution sends the closing piece after a step that succeeded.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"

namespace orvanta::task {

// The link's hold on a task's pieces (ws::hold_back), as an engine's request is handed it.
struct LinkHold {
  core::AppHandle app;
  bool operator()(std::function<void()> resume) const;
};

class PieceStream {
 public:
  PieceStream(core::AppHandle app, std::string inference_id);

  // The engine's callback of each piece: sent at once, numbered.
  engine::TokenCallback on_piece() const;
  // The engine request's hold-back (a LinkHold): true while the link cannot take more of the
  // pieces, the engine's stream then waiting until `resume` is called.
  std::function<bool(std::function<void()>)> hold_back() const;
  // The closing empty piece, numbered after the last one, when any piece went.
  void close();
  // How many pieces went.
  std::uint32_t sent() const;

 private:
  struct Sent {
    core::AppHandle app;
    std::string inference_id;
    std::atomic<std::uint32_t> count{0};
  };
  std::shared_ptr<Sent> sent_;
};

}  // namespace orvanta::task
