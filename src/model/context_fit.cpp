#include "model/context_fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "gpu/metrics.hpp"
#include "model/hooks.hpp"
#include "util/log.hpp"

namespace orvanta::model {

namespace {

constexpr std::string_view kLog = "model";
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::string need_text(std::uint64_t bytes) { return size_text(bytes, true); }
std::string free_text(std::uint64_t bytes) { return size_text(bytes, false); }

// Available memory as /proc/meminfo tells it; none when it cannot be read.
std::optional<std::uint64_t> meminfo_available() {
  gpu::metrics::SystemSampler sampler;
  sampler.refresh();
  if (sampler.total_memory_bytes() == 0) return std::nullopt;
  return sampler.available_memory_bytes();
}

}  // namespace

std::string size_text(std::uint64_t bytes, bool round_up) {
  const auto div = [round_up](std::uint64_t n, std::uint64_t d) {
    return n / d + (round_up && n % d != 0 ? 1 : 0);
  };
  if (bytes >= kGiB) {
    const std::uint64_t tenths = div(bytes / kMiB * 10, 1024);
    return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
  }
  return fmt::format("{} MB", div(bytes, kMiB));
}

std::uint64_t kv_cache_bytes(const ContextAsk& ask) {
  if (!ask.arch) return 0;
  const inference::ModelArch& a = *ask.arch;
  const std::uint64_t head_dim = a.embedding_length / std::max<std::uint64_t>(a.head_count, 1);
  // Keys and values, two bytes an element, for every block and KV head of every token.
  std::uint64_t per_token = sat_mul(sat_mul(sat_mul(head_dim, a.block_count), a.head_count_kv), 4);
  return sat_mul(sat_mul(per_token, ask.ctx_per_request), std::max<std::uint32_t>(ask.slots, 1));
}

std::optional<std::string> context_fit_error(const std::string& model_id, const ContextAsk& ask, bool on_gpu,
                                             std::uint64_t free_bytes) {
  const std::uint64_t kv = kv_cache_bytes(ask);
  const std::uint64_t need = sat_add(ask.weight_bytes, kv);
  if (need <= free_bytes) return std::nullopt;
  const std::uint32_t slots = std::max<std::uint32_t>(ask.slots, 1);
  const std::uint64_t ctx_total = std::uint64_t{slots} * ask.ctx_per_request;
  return fmt::format("模型 {} 的上下文 {}（{} 个并发 × {}）放不下：需约 {}（权重 {} + KV 缓存 {}），{} {}，未启动引擎",
                     model_id, ctx_total, slots, ask.ctx_per_request, need_text(need), need_text(ask.weight_bytes),
                     need_text(kv), on_gpu ? "显存剩余" : "本机可用内存", free_text(free_bytes));
}

std::optional<std::uint64_t> memory_for_launch(const core::AppHandle& app, const gpu::GpuInfo& gpu) {
  if (gpu.backend != gpu::LlamaBackend::Cpu) return std::uint64_t{gpu.vramAvailableMb} * kMiB;
  auto h = hooks(app);
  return h->available_memory ? h->available_memory() : meminfo_available();
}

std::optional<std::string> check_context_fits(const core::AppHandle& app, const std::string& model_id,
                                              const ContextAsk& ask, const gpu::GpuInfo& gpu) {
  const bool on_gpu = gpu.backend != gpu::LlamaBackend::Cpu;
  const auto free_bytes = memory_for_launch(app, gpu);
  if (!free_bytes) {
    log::warn(kLog, "memory check skipped (available memory unknown): model={}", model_id);
    return std::nullopt;
  }
  auto refused = context_fit_error(model_id, ask, on_gpu, *free_bytes);
  if (refused)
    log::warn(kLog, "launch does not fit: model={} ctx_per_request={} slots={} weights={}B kv={}B {}={}B", model_id,
              ask.ctx_per_request, ask.slots, ask.weight_bytes, kv_cache_bytes(ask), on_gpu ? "vram_free" : "mem_available",
              *free_bytes);
  return refused;
}

}  // namespace orvanta::model
