#pragma once
// The detected GPU.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvanta::gpu {

enum class LlamaBackend { Metal, CudaV12, Vulkan, Cpu };

// JSON form: "Metal", "CudaV12", "Vulkan", "Cpu".
inline std::string_view json_name(LlamaBackend b) {
  switch (b) {
    case LlamaBackend::Metal: return "Metal";
    case LlamaBackend::CudaV12: return "CudaV12";
    case LlamaBackend::Vulkan: return "Vulkan";
    case LlamaBackend::Cpu: return "Cpu";
  }
  return "Cpu";
}
// Log lines: "metal", "cuda12", "vulkan", "cpu".
inline std::string_view label(LlamaBackend b) {
  switch (b) {
    case LlamaBackend::Metal: return "metal";
    case LlamaBackend::CudaV12: return "cuda12";
    case LlamaBackend::Vulkan: return "vulkan";
    case LlamaBackend::Cpu: return "cpu";
  }
  return "cpu";
}
// Platform requests: "metal", "cuda", "vulkan", "cpu".
inline std::string_view platform_name(LlamaBackend b) {
  switch (b) {
    case LlamaBackend::Metal: return "metal";
    case LlamaBackend::CudaV12: return "cuda";
    case LlamaBackend::Vulkan: return "vulkan";
    case LlamaBackend::Cpu: return "cpu";
  }
  return "cpu";
}

struct GpuInfo {
  std::string model;
  std::uint32_t vramMb = 0;
  std::uint32_t vramAvailableMb = 0;
  LlamaBackend backend = LlamaBackend::Cpu;
  std::string vendor;
  std::optional<std::string> cudaVersion;
  std::optional<std::string> driverVersion;

  // The page's form: every key in field order, the two optional ones written as null when
  // absent.
  json::ordered_json to_json() const {
    json::ordered_json j;
    j["model"] = model;
    j["vramMb"] = vramMb;
    j["vramAvailableMb"] = vramAvailableMb;
    j["backend"] = std::string(json_name(backend));
    j["vendor"] = vendor;
    j["cudaVersion"] = cudaVersion ? json::ordered_json(*cudaVersion) : json::ordered_json(nullptr);
    j["driverVersion"] = driverVersion ? json::ordered_json(*driverVersion) : json::ordered_json(nullptr);
    return j;
  }
  bool operator==(const GpuInfo&) const = default;
};

}  // namespace orvanta::gpu
