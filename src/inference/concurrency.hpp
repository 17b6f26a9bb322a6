#pragma once
// Concurrency sizing of a llama instance: its slot count from the video memory left for request
// contexts, and the initial limit of its admission gate from that, the throughput it can give
// each task at the mode's required speed, and the mode's cap.
#include <cstdint>

#include "core/gpu_types.hpp"
#include "core/sizing_types.hpp"

namespace orvanta::inference::concurrency {

// Pure computation with saturating arithmetic; never fails. `model_bytes` is the size of the
// files that go into video memory, `seed_tok_s` the single-task throughput.
StartupConcurrency calc_startup(const ModelLaunchParams& params, const ModelArch& arch, const gpu::GpuInfo& gpu,
                                std::uint64_t model_bytes, std::uint64_t vram_overhead_mb, double seed_tok_s,
                                ConcurrencyMode mode, const ProfileConfig& profile);

}  // namespace orvanta::inference::concurrency
