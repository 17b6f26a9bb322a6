#pragma once
// A sample of GPU 0 through the NVIDIA Management Library, opened at run time (the program does
// not link against it). Every sample loads, initialises and shuts the library down afresh.
#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::gpu::nvml {

struct NvidiaSample {
  std::optional<std::uint32_t> gpu_util;     // percent, the GPU rate (not the memory rate)
  std::optional<std::uint32_t> gpu_temp_c;   // GPU sensor, degrees Celsius
  std::optional<std::uint64_t> vram_used_mb;  // used bytes >> 20
  bool operator==(const NvidiaSample&) const = default;
};

// The library's name as the dynamic loader finds it.
inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// Blocking; never fails: whatever cannot be read stays absent. Nothing is logged.
NvidiaSample nvidia_metrics();
// The same through the library at `library` (a name or a path; tests use a fake).
NvidiaSample nvidia_metrics(const std::string& library);

}  // namespace orvanta::gpu::nvml
