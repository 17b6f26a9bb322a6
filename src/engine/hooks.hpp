#pragma once
// What the engine runtime asks of the subsystems built on it: the platform link (model status
// and client error reports), the model lifecycle (hard restart, going offline when nothing is
// loaded) and the media engines' constructors. Each subsystem installs its implementation at
// start-up; until then the defaults below apply.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "engine/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

struct EngineInstance;
struct ModelFileSpec;
class ChatExecutor;
class MediaPerceiver;
class SpeechSynthesizer;
class DecisionExecutor;

// The platform link. Both are fire-and-forget and drop the message while the node is not
// registered. Defaults send nothing.
class LinkHooks {
 public:
  virtual ~LinkHooks() = default;
  virtual void send_model_status(const core::AppHandle& app, const std::string& model, const std::string& status);
  virtual void send_error_report(const core::AppHandle& app, const std::string& kind, const std::string& message);
};

// The model lifecycle.
class LifecycleHooks {
 public:
  virtual ~LifecycleHooks() = default;
  // Drains, stops and starts the instance again. Default: fails with "引擎重启不可用".
  virtual util::Task<Status<>> restart_llama_instance_hard(core::AppHandle app, std::shared_ptr<EngineInstance> inst);
  // Takes the node offline when the registry has become empty. Default: nothing.
  virtual void try_node_offline_if_empty(const core::AppHandle& app);
};

// Constructors of the media engines and of the llama decision engines. Defaults fail with
// "引擎 {} 不可用" (the display name).
class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  virtual Result<std::shared_ptr<SpeechSynthesizer>> audiocpp(const core::AppHandle& app, std::uint16_t port,
                                                              SharedProcess process,
                                                              const std::vector<ModelFileSpec>& files);
  virtual Result<std::shared_ptr<MediaPerceiver>> rapidocr(const core::AppHandle& app, std::uint16_t port,
                                                           SharedProcess process);
  virtual Result<std::shared_ptr<MediaPerceiver>> crispasr(const core::AppHandle& app,
                                                           const std::vector<ModelFileSpec>& files);
  virtual Result<std::shared_ptr<SpeechSynthesizer>> sd(const core::AppHandle& app,
                                                        const std::vector<ModelFileSpec>& files);
  // A llama engine with the surt head (head and tokenizer paths).
  virtual Result<std::shared_ptr<DecisionExecutor>> llama_surt(const core::AppHandle& app, std::uint16_t port,
                                                               SharedProcess process, const std::string& head,
                                                               const std::string& tokenizer);
  // A llama engine with the pellan readout (readout, manifest, calibration, tokenizer paths).
  virtual Result<std::shared_ptr<DecisionExecutor>> llama_pellan(const core::AppHandle& app, std::uint16_t port,
                                                                 SharedProcess process, const std::string& readout,
                                                                 const std::string& manifest,
                                                                 const std::string& calibration,
                                                                 const std::string& tokenizer);
};

// Installed implementations (nullptr restores the default). The getters never give nullptr.
void set_link_hooks(std::shared_ptr<LinkHooks> h);
void set_lifecycle_hooks(std::shared_ptr<LifecycleHooks> h);
void set_engine_factory(std::shared_ptr<EngineFactory> f);
std::shared_ptr<LinkHooks> link_hooks();
std::shared_ptr<LifecycleHooks> lifecycle_hooks();
std::shared_ptr<EngineFactory> engine_factory();

}  // namespace orvanta::engine
