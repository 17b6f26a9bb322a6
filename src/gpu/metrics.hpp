#pragma once
// Machine metrics: the page's figures (`MachineMetrics`), the heartbeat's metrics block
// (`MetricSample`) and the whole-machine CPU and memory sampler they are read from.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/gpu_types.hpp"
#include "gpu/nvml.hpp"
#include "util/json.hpp"

namespace orvanta::gpu::metrics {

// Whole-machine CPU usage and memory from /proc/stat and /proc/meminfo. The CPU usage of a
// refresh covers the time since the previous refresh of the same sampler (since boot for the
// first one), so each reader keeps a sampler of its own: the page uses display_system(), the
// heartbeat loop creates one for the life of its task. Not thread-safe by itself.
class SystemSampler {
 public:
  // `proc_root` holds "stat" and "meminfo" (tests point it at fixtures).
  explicit SystemSampler(std::filesystem::path proc_root = "/proc");

  // Reads CPU times and memory figures again; files that cannot be read leave the last values.
  void refresh();
  // Percent over all cores since the refresh before the last one.
  float cpu_usage() const { return cpu_usage_; }
  std::uint64_t total_memory_bytes() const { return total_bytes_; }
  std::uint64_t available_memory_bytes() const { return available_bytes_; }

 private:
  std::filesystem::path root_;
  std::uint64_t last_busy_ = 0;
  std::uint64_t last_total_ = 0;
  float cpu_usage_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t available_bytes_ = 0;
};

// The process-wide sampler of the page's figures, created on first use (no refresh) and kept
// for the life of the process. Lock `mutex` around its use.
struct DisplaySystem {
  std::mutex mutex;
  SystemSampler sampler;
};
DisplaySystem& display_system();

// CPU usage as a whole percent: rounded half away from zero; negative or NaN gives 0, past the
// 32-bit range gives 4294967295.
std::uint32_t round_cpu_util(float usage);

// The page's machine figures.
struct MachineMetrics {
  GpuInfo gpuInfo;
  std::optional<std::uint64_t> vramUsedMb;
  std::optional<std::uint32_t> gpuUtil;
  std::optional<std::uint32_t> gpuTempC;
  std::uint32_t cpuUtil = 0;
  std::uint64_t memUsedMb = 0;
  std::uint64_t memTotalMb = 0;

  // Keys in field order; absent GPU figures are left out.
  json::ordered_json to_json() const;
};

// The heartbeat's metrics block; only the fields that have a value are written.
struct MetricSample {
  std::optional<std::uint32_t> gpuUtil;
  std::optional<std::uint32_t> gpuTempC;
  std::optional<std::uint64_t> vramUsedMb;
  std::optional<std::uint32_t> cpuUtil;
  std::optional<double> memUsedGb;
  std::optional<std::uint32_t> inflight;
  std::optional<std::uint32_t> nComputeDyn;
  std::optional<std::uint32_t> launchConcurrency;
  std::optional<std::uint32_t> modeCap;
  std::optional<double> vramRatio;
  std::optional<double> targetTokS;
  std::optional<double> bandwidthGain;
  std::optional<double> emaTotalTokS;
  std::optional<std::uint32_t> calibratorSamples;
  std::optional<std::string> loadedModel;

  // A JSON object value (keys in byte order, as inside every node message).
  json::json to_json() const;
};

// The figures from one GPU sample and one refresh of `sys`.
MachineMetrics compose_metrics(GpuInfo gpu, const nvml::NvidiaSample& nv, const SystemSampler& sys);

// Blocking: one NVIDIA sample and one refresh of the process-wide sampler.
MachineMetrics sample_display(GpuInfo gpu);

}  // namespace orvanta::gpu::metrics
