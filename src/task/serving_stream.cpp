/*
 * Numbers a task's pieces and queues them for the platform, keeping the count in a record the
 * engine's callback co-owns.
 */
#include "task/serving_stream.hpp"

#include <utility>

#include "task/report.hpp"
#include "ws/messages.hpp"

namespace orvanta::task {

PieceStream::PieceStream(core::AppHandle app, std::string inference_id) : sent_(std::make_shared<Sent>()) {
  sent_->app = std::move(app);
  sent_->inference_id = std::move(inference_id);
}

engine::TokenCallback PieceStream::on_piece() const {
  return [sent = sent_](std::string_view piece, bool reasoning) {
    // fetch_add returns the old count, so the first piece gets 1.
    const std::uint32_t index = sent->count.fetch_add(1) + 1;
    report::send_token_stream(sent->app, sent->inference_id, piece, index, false, reasoning);
  };
}

bool LinkHold::operator()(std::function<void()> resume) const { return ws::hold_back(app, std::move(resume)); }

std::function<bool(std::function<void()>)> PieceStream::hold_back() const { return LinkHold{sent_->app}; }

void PieceStream::close() {
  // After three pieces the closing one gets 4; it leaves the count unchanged, so call this once,
  // after the last piece.
  const std::uint32_t n = sent();
  if (n > 0) report::send_token_stream(sent_->app, sent_->inference_id, "", n + 1, true, false);
}

std::uint32_t PieceStream::sent() const { return sent_->count.load(); }

}  // namespace orvanta::task
