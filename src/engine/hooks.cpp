// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/hooks.hpp"

#include "engine/llama.hpp"

#include <mutex>

#include "engine/types.hpp"

namespace orvanta::engine {

void LinkHooks::send_model_status(const core::AppHandle&, const std::string&, const std::string&) {}
void LinkHooks::send_error_report(const core::AppHandle&, const std::string&, const std::string&) {}

util::Task<Status<>> LifecycleHooks::restart_llama_instance_hard(core::AppHandle, std::shared_ptr<EngineInstance>) {
  co_return err_text("引擎重启不可用");
}
void LifecycleHooks::try_node_offline_if_empty(const core::AppHandle&) {}

namespace {
std::string unavailable(EngineType t) { return fmt::format("引擎 {} 不可用", t.display_name()); }
}  // namespace

Result<std::shared_ptr<SpeechSynthesizer>> EngineFactory::audiocpp(const core::AppHandle&, std::uint16_t,
                                                                        SharedProcess,
                                                                        const std::vector<ModelFileSpec>&) {
  return err_text(unavailable(EngineType::AudioCpp));
}
Result<std::shared_ptr<MediaPerceiver>> EngineFactory::rapidocr(const core::AppHandle&, std::uint16_t,
                                                                     SharedProcess) {
  return err_text(unavailable(EngineType::RapidocrOnnx));
}
Result<std::shared_ptr<MediaPerceiver>> EngineFactory::crispasr(const core::AppHandle&,
                                                                     const std::vector<ModelFileSpec>&) {
  return err_text(unavailable(EngineType::CrispasrCpp));
}
Result<std::shared_ptr<SpeechSynthesizer>> EngineFactory::sd(const core::AppHandle&,
                                                                  const std::vector<ModelFileSpec>&) {
  return err_text(unavailable(EngineType::SdCpp));
}

Result<std::shared_ptr<DecisionExecutor>> EngineFactory::llama_surt(const core::AppHandle& app, std::uint16_t port,
                                                                   SharedProcess process, const std::string& head,
                                                                   const std::string& tokenizer) {
  auto e = LlamaEngine::new_with_decision(app, port, std::move(process), head, tokenizer);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<DecisionExecutor>(std::move(e).value());
}
Result<std::shared_ptr<DecisionExecutor>> EngineFactory::llama_pellan(const core::AppHandle& app, std::uint16_t port,
                                                                     SharedProcess process, const std::string& readout,
                                                                     const std::string& manifest,
                                                                     const std::string& calibration,
                                                                     const std::string& tokenizer) {
  auto e = LlamaEngine::new_with_pellan(app, port, std::move(process), readout, manifest, calibration, tokenizer);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<DecisionExecutor>(std::move(e).value());
}

namespace {
std::mutex g_mu;
std::shared_ptr<LinkHooks> g_link;
std::shared_ptr<LifecycleHooks> g_lifecycle;
std::shared_ptr<EngineFactory> g_factory;

template <class T>
std::shared_ptr<T> get_or_default(std::shared_ptr<T>& slot) {
  std::lock_guard g(g_mu);
  if (!slot) slot = std::make_shared<T>();
  return slot;
}
}  // namespace

void set_link_hooks(std::shared_ptr<LinkHooks> h) {
  std::lock_guard g(g_mu);
  g_link = std::move(h);
}
void set_lifecycle_hooks(std::shared_ptr<LifecycleHooks> h) {
  std::lock_guard g(g_mu);
  g_lifecycle = std::move(h);
}
void set_engine_factory(std::shared_ptr<EngineFactory> f) {
  std::lock_guard g(g_mu);
  g_factory = std::move(f);
}
std::shared_ptr<LinkHooks> link_hooks() { return get_or_default(g_link); }
std::shared_ptr<LifecycleHooks> lifecycle_hooks() { return get_or_default(g_lifecycle); }
std::shared_ptr<EngineFactory> engine_factory() { return get_or_default(g_factory); }

}  // namespace orvanta::engine
