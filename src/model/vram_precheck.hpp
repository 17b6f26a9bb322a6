#pragma once
// The check of free video memory before a model is loaded: a model whose catalogue minimum does
// not fit into the free memory of an NVIDIA card is refused with a text that says who holds it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/gpu_types.hpp"
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"

namespace orvanta::model::vram_precheck {

// Every loaded model counts this much on top of its catalogue minimum.
inline constexpr std::uint32_t kPerInstanceMb = 1024;
// Used memory beyond the loaded models' share by more than this is blamed on other programs.
inline constexpr std::int64_t kExternalMarginMb = 1536;

// One loaded (non-OCR) model and its catalogue minimum, when it has one.
struct LoadedEstimate {
  std::string model_id;
  std::optional<std::uint32_t> estimate_mb;
};

enum class BlockCause { External, Self };

// Success, or the refusal text (after its warning and its client report).
Status<> precheck_vram(const core::AppHandle& app, engine::EngineType type, const std::string& model_id,
                       const gpu::GpuInfo& gpu);

// "显存不足，无法加载 …" with the second line for the cause.
std::string block_message(const std::string& head, BlockCause cause, const std::vector<LoadedEstimate>& loaded);
// Sends the "vram_precheck_blocked" client report.
void report_block(const core::AppHandle& app, const std::string& model_id, std::uint32_t required_mb,
                  const gpu::GpuInfo& gpu, BlockCause cause, const std::vector<LoadedEstimate>& loaded);

}  // namespace orvanta::model::vram_precheck
