// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/synthesis.hpp"

#include <fmt/format.h>

#include "inference/memory_budget.hpp"
#include "task/holding.hpp"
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
                            std::uint64_t timeout_secs, std::optional<std::uint64_t> admitted_limit_mb) {
  std::string voice = "default";
  if (t.options) {
    if (auto it = t.options->find(std::string(option_key<SynthesisTask>("voice"))); it != t.options->end())
      voice = it->second;
  }
  if (take_cancelled(app, t.inference_id)) co_return TaskOutcome::failed(kTaskCancelled);

  InitImageFile init_image;
  if (t.init_media_url && !t.init_media_url->empty()) {
    // The reference image is held to the same size limit as a perception input.
    const std::uint64_t limit_mb = admitted_limit_mb ? *admitted_limit_mb : perception_media_limit_mb(app, t.model);
    auto download_op = download_init_image(app, *t.init_media_url, t.inference_id, t.init_media_key, limit_mb);
    auto written = co_await std::move(download_op);
    if (!written.ok()) co_return TaskOutcome::failed(fmt::format("拉取参考图失败: {}", written.error()));
    init_image.set(std::move(written).value());
  }

  engine::SynthesisRequest rq;
  rq.model = t.model;
  rq.text = t.text;
  rq.voice = std::move(voice);
  rq.task_id = t.inference_id;
  rq.init_image = init_image.path();
  if (t.options) rq.options = *t.options;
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
