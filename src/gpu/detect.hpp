#pragma once
// GPU detection through the vendor tools (`nvidia-smi`, then `rocm-smi`, then a CPU record),
// and the detected GPU cached in AppState.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/gpu_types.hpp"
#include "core/shell.hpp"
#include "util/runtime.hpp"

namespace orvanta::gpu {

// The record used when no GPU is found.
GpuInfo cpu_only_info();

struct DetectOptions {
  // How long each tool may run before it is killed and counted as not runnable.
  std::chrono::milliseconds tool_timeout{std::chrono::seconds(10)};
};

// Blocking: asks `nvidia-smi`, then `rocm-smi`; every failure moves on to the next path and the
// CPU record is the last one. Never fails and does not touch the cache.
GpuInfo detect();
GpuInfo detect(const DetectOptions& opts);

// The value after `key` and a colon anywhere in `text`: white space skipped, then the run of
// non-white-space characters. Absent when the key is missing or nothing follows.
std::optional<std::string> parse_smi_field(std::string_view text, std::string_view key);

// The cached record of AppState; when there is none yet, a detection on the blocking pool,
// stored only when the slot is still empty. Returns the caller's own result either way.
util::Task<GpuInfo> ensure_gpu_info(core::AppHandle app);
// The same with another detection (tests).
util::Task<GpuInfo> ensure_gpu_info(core::AppHandle app, std::function<GpuInfo()> detector);

}  // namespace orvanta::gpu
