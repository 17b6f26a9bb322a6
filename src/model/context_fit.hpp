#pragma once
// Whether a llama launch fits the machine before its engine starts: the model's weights and the
// KV cache of the context asked for every slot, against the GPU's free memory (a GPU backend,
// where every layer goes to the card) or the machine's available memory (the CPU backend). The
// sizing never goes below one slot, so a context too large even for one slot reaches this check
// whole and is refused here, not by an engine that dies (or swaps) while it loads.
#include <cstdint>
#include <optional>
#include <string>

#include "core/gpu_types.hpp"
#include "core/shell.hpp"
#include "core/sizing_types.hpp"

namespace orvanta::model {

// What a launch asks of the memory.
struct ContextAsk {
  std::uint64_t weight_bytes = 0;      // the files that are loaded (model and projector)
  std::uint32_t ctx_per_request = 0;   // the context of one slot
  std::uint32_t slots = 1;             // -np
  // The model's architecture; none when its header could not be read (the KV cache then counts 0).
  std::optional<inference::ModelArch> arch;
};

// The KV cache of every slot (16-bit keys and values), saturating at the largest u64.
std::uint64_t kv_cache_bytes(const ContextAsk& ask);

// None when the launch fits into `free_bytes`; the refusal text otherwise: "模型 {} 的上下文
// {total}（{slots} 个并发 × {ctx}）放不下：需约 {need}（权重 {w} + KV 缓存 {kv}），{显存剩余|本机可用内存}
// {free}". `on_gpu` names which memory it was.
std::optional<std::string> context_fit_error(const std::string& model_id, const ContextAsk& ask, bool on_gpu,
                                             std::uint64_t free_bytes);

// A size for the person at the screen: GB with one decimal from 1 GiB on, MB below; a size
// needed rounded up, a size free rounded down, so that a refusal never reads as a fit.
std::string size_text(std::uint64_t bytes, bool round_up);

// The memory a launch on `gpu` is held against: the card's free memory for a GPU backend, the
// machine's available memory (model::Hooks::available_memory, by default /proc/meminfo's
// MemAvailable) for the CPU; none when it cannot be read. Blocking.
std::optional<std::uint64_t> memory_for_launch(const core::AppHandle& app, const gpu::GpuInfo& gpu);

// The check of a launch against memory_for_launch: none when it fits or the memory cannot be read.
std::optional<std::string> check_context_fits(const core::AppHandle& app, const std::string& model_id,
                                              const ContextAsk& ask, const gpu::GpuInfo& gpu);

}  // namespace orvanta::model
