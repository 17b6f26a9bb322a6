#pragma once
// Start-up numbers of slot-sized models (slots, first gate limit, seed throughput), the launch
// specifications of the resident engines and the restart context of a concurrency mode switch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/gpu_types.hpp"
#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "engine/launch_spec.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"

namespace orvanta::model {

// Slots, first gate limit and seed throughput of a slot-sized model at load time.
struct SlotSizedStartup {
  std::uint32_t np = 1;
  std::uint32_t gate = 1;
  double seed = 0.0;
  // The concurrency mode the numbers were computed for.
  inference::ConcurrencyMode mode = inference::ConcurrencyMode::Idle;
};

// The restart context of a running slot-sized instance for one concurrency mode.
struct SwitchStartup {
  std::string model_id;
  std::string executable;
  std::string model_path;
  std::string backend;
  std::optional<std::string> projector_path;
  std::uint32_t np = 1;
  std::uint32_t gate = 1;
  std::uint32_t ctx_per_request = 0;
  std::int32_t ubatch_per_request = 0;
};

// Sizes the launch, then takes its fit (fit_launch): the slot count falls to the largest that fits
// the memory it runs in (the gate with it); refused when one slot does not fit or the header
// cannot be read.
Result<SlotSizedStartup> slot_sized_startup_params(const core::AppHandle& app, const std::string& model_id,
                                                   const std::vector<engine::ModelFileSpec>& files, const gpu::GpuInfo& gpu,
                                                   const inference::ModelLaunchParams& params);
Result<engine::LaunchSpec> build_launch_spec_for(const core::AppHandle& app, engine::EngineType type,
                                                 const std::string& model_id,
                                                 const std::vector<engine::ModelFileSpec>& files, std::uint16_t port,
                                                 std::uint32_t np);
// The start-up parameters of a slot-sized instance for a concurrency mode (the restart context of a
// mode switch); none when the model has no cached GGUF architecture.
std::optional<SwitchStartup> slot_sized_startup_for_mode(const core::AppHandle& app, inference::ConcurrencyMode mode,
                                                         const engine::InstancePtr& inst);
// The same for the primary slot-sized instance (engine::primary_slot_sized).
std::optional<SwitchStartup> primary_slot_sized_startup_for_mode(const core::AppHandle& app,
                                                                 inference::ConcurrencyMode mode);

// The fit of a restart, taken once the old engine is stopped: the GPU detected anew (and stored),
// the memory read now, `s.np` lowered to the largest slot count that fits (`s.gate` with it).
// The refusal text when one slot does not fit. Blocking.
Status<> fit_restart(const core::AppHandle& app, const std::vector<engine::ModelFileSpec>& files, SwitchStartup& s);

// Whether a model's files ask for an embedding engine (a "readout" or "head" file): its launch then
// sets the micro-batch to ubatchPerRequest.
bool wants_embedding(const std::vector<engine::ModelFileSpec>& files);

// KV-cache bytes of one request context of `ctx_per_request` tokens.
std::uint64_t kv_bytes_per_request(const inference::ModelArch& arch, std::uint32_t ctx_per_request);

// GPU detection as the lifecycle runs it (the record's detect_gpu, by default gpu::detect);
// blocking.
gpu::GpuInfo detect_gpu(const core::AppHandle& app);

}  // namespace orvanta::model
