// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/synthesis.hpp"

#include <fmt/format.h>

#include "inference/memory_budget.hpp"
#include "task/holding.hpp"
#include "task/input_fetch.hpp"
#include "task/media_transfer.hpp"
#include "task/perception.hpp"

namespace orvanta::task::synthesis {

namespace {

// Removes the reference image when the step ends, whichever way it ends.
class InitImageFile {
 public:
  InitImageFile() = default;
  InitImageFile(const InitImageFile&) = delete;
  InitImageFile& operator=(const InitImageFile&) = delete;
  ~InitImageFile() { clean_init_image(path_); }
  void set(std::filesystem::path p) { path_ = std::move(p); }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace

util::Task<TaskOutcome> run(core::AppHandle app, engine::SpeechSynthesizer& synthesizer, const SynthesisTask& t,
                            std::uint64_t timeout_secs, InputFetch& input) {
  InitImageFile init_image;
  if (t.init_media_url && !t.init_media_url->empty()) {
    // The reference image comes as every input does, held to the model's media limit.
    auto fetch_op = input.reference_image(*t.init_media_url, t.init_media_key);
    auto written = co_await std::move(fetch_op);
    if (!written.ok()) co_return std::move(written).error();
    init_image.set(std::move(written).value());
  }

  engine::SynthesisRequest rq;
  rq.model = t.model;
  rq.text = t.text;
  rq.voice = t.options ? t.options->text("voice").value_or("default") : "default";
  rq.task_id = t.inference_id;
  rq.init_image = init_image.path();
  if (t.options) t.options->hand_to(rq);
  rq.timeout_secs = timeout_secs;
  auto synth_op = synthesizer.synthesize(std::move(rq));
  auto produced = co_await std::move(synth_op);
  if (!produced.ok()) co_return TaskOutcome::engine_failed(std::move(produced).error());
  // The product is held whole until its upload: it counts in the memory budget from its arrival,
  // and its hold goes with it to the upload.
  inference::BudgetHold product_hold =
      inference::MemoryBudget::hold_now(memory_budget(app), produced->bytes.size());

  TaskOutcome out;
  out.success = true;
  out.output_media_key = t.output_media_key;
  out.duration_secs = produced->duration_secs;
  out.product = TaskOutcome::Product{t.output_media_url, std::move(produced).value(),
                                        std::make_shared<inference::BudgetHold>(std::move(product_hold))};
  co_return out;
}

}  // namespace orvanta::task::synthesis
