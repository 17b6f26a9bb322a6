/*
 * Works out in bytes what a task reserves from the shared memory budget. running_bytes gives the
 * part known at admission: the record plus what BuiltBytes adds for its kind. Perception media is
 * left out of that sum and reserved through MediaRoom, whose hold and byte count change together.
 * Sums saturate, so a huge size stays huge instead of wrapping to a small reservation.
 */
#include "task/holding.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "auth/launch_config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "task/perception.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvanta::task {

namespace {

// The rest of a request body around what it carries: its keys, settings and framing.
constexpr std::uint64_t kBodyFrame = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What a task's step builds from its record, by kind. No catch-all: a kind without its case
// stops the build at the check below.
struct BuiltBytes {
  std::uint64_t record;
  std::uint64_t media_limit_bytes;
  std::uint64_t operator()(const AutoregressiveTask& t) const {
    return saturating_add(json::dumped_size(t.messages), kBodyFrame);
  }
  // Its media is reserved as it comes (MediaRoom).
  std::uint64_t operator()(const PerceptionTask&) const { return saturating_add(record, kBodyFrame); }
  std::uint64_t operator()(const SynthesisTask&) const { return saturating_add(record, kBodyFrame); }
  std::uint64_t operator()(const DecisionTask&) const { return saturating_add(record, kBodyFrame); }
};
template <class... Kind>
constexpr bool built_bytes_of_every(const std::variant<Kind...>*) {
  // Folds over the variant's alternatives; the null pointer passed below only carries the type and
  // is never read.
  return (std::is_invocable_v<BuiltBytes, const Kind&> && ...);
}
static_assert(built_bytes_of_every(static_cast<const TaskMessage::Variant*>(nullptr)),
              "every kind of task has its case in BuiltBytes");

}  // namespace

std::shared_ptr<inference::MemoryBudget> memory_budget(const core::AppHandle& app) {
  return core::app_local(app.state->memory_budget);
}

std::uint64_t budget_media_limit_mb(std::uint64_t capacity) {
  // A media of 3 MB has a base64 body of about 4 MB, so 7 MB of capacity gives 3. Dividing first
  // keeps the product from overflowing.
  return capacity / 7 * 3 / perception::kBytesPerMb;
}

std::uint64_t perception_media_limit_mb(const core::AppHandle& app, const std::string& model) {
  const std::uint64_t own = perception::media_limit_mb(auth::cached_model_launch_params(app, model).perceptionMediaMaxMb);
  return std::min(own, budget_media_limit_mb(memory_budget(app)->capacity()));
}

std::uint64_t engine_output_bytes(engine::EngineType type) {
  return engine::describe(type).run.output_max_bytes;
}

std::uint64_t media_holding_bytes(std::uint64_t media_bytes) {
  return saturating_add(media_bytes, util::base64_size(media_bytes));
}

bool MediaRoom::try_room_for(std::uint64_t media_bytes) {
  if (media_bytes <= media_) return true;
  const std::uint64_t bytes = media_holding_bytes(media_bytes);
  // The first call reserves and later ones grow the same hold; media_ moves only after success, so
  // a refusal leaves the earlier count.
  if (!hold_) {
    hold_ = inference::MemoryBudget::try_reserve(budget_, bytes);
    if (!hold_) return false;
  } else if (!hold_.try_grow_to(bytes)) {
    return false;
  }
  media_ = media_bytes;
  return true;
}

util::Task<bool> MediaRoom::room_for(std::uint64_t media_bytes) {
  // Released before waiting, so the task does not wait for bytes it holds itself; media_ is zeroed
  // to match if the wait fails.
  hold_.release();
  media_ = 0;
  auto reserve = inference::MemoryBudget::reserve(budget_, media_holding_bytes(media_bytes));
  hold_ = co_await std::move(reserve);
  if (!hold_) co_return false;
  media_ = media_bytes;
  co_return true;
}

std::uint64_t running_bytes(const TaskMessage& task, std::uint64_t media_limit_mb) {
  const std::uint64_t record = task.held_bytes();
  const std::uint64_t media = std::min(media_limit_mb, UINT64_MAX / perception::kBytesPerMb) * perception::kBytesPerMb;
  // The record counts again inside the visit: a synthesis record of 1000 bytes gives 1000 + 1000 +
  // 4096 = 6096.
  return saturating_add(record, std::visit(BuiltBytes{record, media}, task.get()));
}

}  // namespace orvanta::task
