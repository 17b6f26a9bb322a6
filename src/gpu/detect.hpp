#pragma once
// GPU detection: the detected GPU, cached in AppState for the life of the process.
#include "core/shell.hpp"
#include "core/gpu_types.hpp"
#include "util/runtime.hpp"

namespace orvanta::gpu {

// The record used when no GPU is found.
GpuInfo cpu_only_info();

// The cached `gpu_info` of AppState; when the cache is still empty, the CPU record is stored
// and returned. (Real probing with the system tools replaces the CPU fallback once it lands.)
util::Task<GpuInfo> ensure_gpu_info(core::AppHandle app);

}  // namespace orvanta::gpu
