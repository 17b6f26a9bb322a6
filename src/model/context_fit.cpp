#include "model/context_fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/llama.hpp"
#include "engine/registry.hpp"
#include "model/hooks.hpp"
#include "util/log.hpp"
#include "util/machine_memory.hpp"

namespace orvanta::model {

namespace {

constexpr std::string_view kLog = "model";
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The engine pads its context to this many tokens, and the rows of an attention mask to 64.
constexpr std::uint64_t kContextPad = 256;
constexpr std::uint64_t kMaskRowPad = 64;
// 32-bit floats of the engine's graph; 16-bit keys and values of its cache.
constexpr std::uint64_t kF32 = 4;
constexpr std::uint64_t kF16 = 2;
// Tensors of one micro-batch's width a layer holds at once beside its attention (its input, the
// queries, the attention's output and the next projection).
constexpr std::uint64_t kLayerActivations = 4;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::uint64_t pad_up(std::uint64_t n, std::uint64_t to) { return n > kMax - to ? kMax : (n + to - 1) / to * to; }

std::string need_text(std::uint64_t bytes) { return size_text(bytes, true); }
std::string free_text(std::uint64_t bytes) { return size_text(bytes, false); }

// Key and value widths of one head: the header's lengths, else embedding ÷ heads of the first layer.
std::uint64_t head_width(const inference::ModelArch& a, std::uint64_t given) {
  return given != 0 ? given : a.embedding_length / std::max<std::uint64_t>(a.head_count, 1);
}

std::uint64_t most_heads(const inference::ModelArch& a) {
  if (a.layer_head_count.empty()) return a.head_count;
  return *std::max_element(a.layer_head_count.begin(), a.layer_head_count.end());
}

std::uint64_t ubatch_of(const ContextAsk& ask) {
  return ask.ubatch > 0 ? static_cast<std::uint64_t>(ask.ubatch) : kDefaultUbatch;
}

// Why the need of `ask` cannot be counted; empty when it can.
std::string unknown_need(const ContextAsk& ask) {
  if (!ask.arch) return ask.unreadable.empty() ? std::string("GGUF header not read") : ask.unreadable;
  if (ask.ctx_per_request == 0 && ask.arch->context_length == 0) return "context_length not found";
  return {};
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

std::uint64_t context_tokens(const ContextAsk& ask) {
  if (ask.ctx_per_request == 0) return ask.arch ? ask.arch->context_length : 0;
  return std::uint64_t{std::max<std::uint32_t>(ask.slots, 1)} * ask.ctx_per_request;
}

std::uint64_t kv_cache_bytes(const inference::ModelArch& a, std::uint64_t ctx_tokens) {
  const std::uint64_t kv_width = sat_add(head_width(a, a.key_length), head_width(a, a.value_length));
  std::uint64_t per_token = 0;  // elements of every layer's keys and values for one token
  if (a.layer_head_count_kv.empty()) {
    per_token = sat_mul(sat_mul(a.head_count_kv, kv_width), a.block_count);
  } else {
    for (std::uint64_t kv_heads : a.layer_head_count_kv) per_token = sat_add(per_token, sat_mul(kv_heads, kv_width));
  }
  return sat_mul(sat_mul(per_token, kF16), pad_up(ctx_tokens, kContextPad));
}

std::uint64_t compute_buffer_bytes(const inference::ModelArch& a, std::uint64_t ctx_tokens, std::uint64_t ubatch,
                                   bool flash_attn) {
  const std::uint64_t n_kv = pad_up(ctx_tokens, kContextPad);
  const std::uint64_t tokens = std::max<std::uint64_t>(std::min(n_kv, ubatch), 1);
  const std::uint64_t heads = most_heads(a);
  // The attention mask of one micro-batch (f32); a model with sliding-window layers builds two.
  const std::uint64_t mask = sat_mul(sat_mul(n_kv, pad_up(tokens, kMaskRowPad)), kF32);
  const std::uint64_t masks = a.sliding_window ? 2 : 1;
  // What a layer holds beside its attention: a few tensors as wide as the embedding or the heads.
  const std::uint64_t width = std::max({a.embedding_length, sat_mul(heads, head_width(a, a.key_length)),
                                        sat_mul(heads, head_width(a, a.value_length))});
  const std::uint64_t layer = sat_mul(sat_mul(sat_mul(width, tokens), kF32), kLayerActivations);
  std::uint64_t attention = 0;
  if (flash_attn) {
    // Each mask beside its 16-bit copy; no scores are kept.
    const std::uint64_t mask_pair = sat_add(mask, mask / 2);
    attention = std::max(sat_mul(mask_pair, masks), sat_add(mask_pair, layer));
  } else {
    // The scores of every head for the whole context (f32), beside the masks and the layer.
    const std::uint64_t scores = sat_mul(sat_mul(sat_mul(n_kv, heads), tokens), kF32);
    attention = sat_add(sat_add(scores, sat_mul(mask, masks)), layer);
  }
  // The logits of one micro-batch, beside the last layer's output they come from.
  const std::uint64_t logits = sat_mul(sat_mul(sat_add(a.vocab_size, a.embedding_length), tokens), kF32);
  return std::max(attention, logits);
}

std::uint64_t LaunchNeed::total() const {
  return sat_add(sat_add(sat_add(weights, kv), sat_add(compute, output)), overhead);
}

LaunchNeed launch_need(const ContextAsk& ask, std::uint64_t overhead_bytes) {
  LaunchNeed n;
  n.weights = ask.weight_bytes;
  n.overhead = overhead_bytes;
  if (!ask.arch) return n;
  const std::uint64_t ctx = context_tokens(ask);
  n.kv = kv_cache_bytes(*ask.arch, ctx);
  n.compute = compute_buffer_bytes(*ask.arch, ctx, ubatch_of(ask), ask.flash_attn);
  // The logits (and an embedding) of one output per slot.
  n.output = sat_mul(sat_mul(sat_add(ask.arch->vocab_size, ask.arch->embedding_length), kF32),
                     std::max<std::uint32_t>(ask.slots, 1));
  return n;
}

std::uint32_t fitting_slots(const ContextAsk& ask, std::uint64_t overhead_bytes, std::uint64_t free_bytes) {
  if (!unknown_need(ask).empty()) return 0;
  // The need grows with the slots: the largest count that fits, by halving.
  auto fits = [&](std::uint32_t slots) {
    ContextAsk at = ask;
    at.slots = slots;
    return launch_need(at, overhead_bytes).total() <= free_bytes;
  };
  std::uint32_t lo = 0, hi = std::max<std::uint32_t>(ask.slots, 1);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

std::optional<std::string> context_fit_error(const std::string& model_id, const ContextAsk& ask, bool on_gpu,
                                             std::uint64_t overhead_bytes, std::uint64_t free_bytes,
                                             std::uint64_t held_bytes) {
  if (auto why = unknown_need(ask); !why.empty())
    return fmt::format("模型 {} 的文件头读不出（{}），无法估算上下文所需的内存，未启动引擎", model_id, why);
  const LaunchNeed need = launch_need(ask, overhead_bytes);
  if (need.total() <= free_bytes) return std::nullopt;
  const std::uint32_t slots = std::max<std::uint32_t>(ask.slots, 1);
  const std::uint64_t ctx_total = context_tokens(ask);
  const std::string overhead = on_gpu ? fmt::format(" + 显存预留 {}", need_text(need.overhead)) : std::string();
  return fmt::format(
      "模型 {} 的上下文 {}（{} 个并发 × {}）放不下：需约 {}（权重 {} + KV 缓存 {} + 计算缓冲 {}{}），{} {}{}，未启动引擎", model_id,
      ctx_total, slots, ctx_total / slots, need_text(need.total()), need_text(need.weights), need_text(need.kv),
      need_text(sat_add(need.compute, need.output)), overhead, on_gpu ? "显存剩余" : "本机可用内存", free_text(free_bytes),
      held_bytes == 0 ? std::string() : fmt::format("（已除去运行中的引擎映射的模型文件 {}）", need_text(held_bytes)));
}

std::optional<std::uint64_t> memory_for_launch(const core::AppHandle& app, const gpu::GpuInfo& gpu) {
  if (gpu.backend != gpu::LlamaBackend::Cpu) return std::uint64_t{gpu.vramAvailableMb} * kMiB;
  auto h = hooks(app);
  if (h->available_memory) return h->available_memory();
  auto m = util::machine_memory(h->memory_root.empty() ? std::filesystem::path("/") : h->memory_root);
  if (!m) return std::nullopt;
  return m->available;
}

std::uint64_t running_engine_weights(const core::AppHandle& app, const std::string& except_model) {
  const std::filesystem::path models_dir = app.state->config.with([](const core::Config& c) { return c.modelsDir; });
  auto size_of = [](const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
  };
  std::uint64_t held = 0;
  for (const engine::InstancePtr& inst : engine::registry_all(app)) {
    if (!inst || inst->model_id == except_model || !engine::describe(inst->engine_type).slot_sized) continue;
    if (!inst->process || !inst->generation) continue;
    const auto child = inst->process->child_of(inst->generation->load());
    if (!child || child->try_status() != engine::ChildStatus::Running) continue;
    auto paths = engine::resolve_model_paths(models_dir, inst->files, inst->model_id);
    if (!paths.ok()) continue;
    held = sat_add(held, size_of(paths->model));
    if (paths->projector) held = sat_add(held, size_of(*paths->projector));
  }
  return held;
}

Result<std::uint32_t> fit_launch(const core::AppHandle& app, const std::string& model_id, const ContextAsk& ask,
                                 const gpu::GpuInfo& gpu) {
  const bool on_gpu = gpu.backend != gpu::LlamaBackend::Cpu;
  const std::uint64_t overhead = on_gpu ? sat_mul(app.state->concurrency_limits.get().vramOverheadMb, kMiB) : 0;
  const std::uint32_t asked = std::max<std::uint32_t>(ask.slots, 1);
  if (auto why = unknown_need(ask); !why.empty()) {
    log::warn(kLog, "launch refused, its need cannot be counted: model={} {}", model_id, why);
    return err_text(*context_fit_error(model_id, ask, on_gpu, overhead, 0));
  }
  auto free_bytes = memory_for_launch(app, gpu);
  if (!free_bytes) {
    log::warn(kLog, "memory check skipped (available memory unknown): model={}", model_id);
    return asked;
  }
  // On the CPU, what the running engines map is taken, though the kernel counts it as room.
  const std::uint64_t held = on_gpu ? 0 : running_engine_weights(app, model_id);
  if (held != 0) {
    log::info(kLog, "running engines hold {}B of mapped model files, taken off mem_available={}B: model={}", held,
              *free_bytes, model_id);
    *free_bytes -= std::min(*free_bytes, held);
  }
  const std::uint32_t slots = fitting_slots(ask, overhead, *free_bytes);
  ContextAsk one = ask;
  one.slots = 1;
  if (slots == 0) {
    const LaunchNeed need = launch_need(one, overhead);
    log::warn(kLog, "launch does not fit: model={} ctx_per_request={} slots=1 weights={}B kv={}B compute={}B {}={}B",
              model_id, ask.ctx_per_request, need.weights, need.kv, need.compute, on_gpu ? "vram_free" : "mem_available",
              *free_bytes);
    return err_text(*context_fit_error(model_id, one, on_gpu, overhead, *free_bytes, held));
  }
  if (slots < asked) {
    ContextAsk at = ask;
    at.slots = asked;
    log::warn(kLog, "launch fits fewer slots than sized: model={} sized_np={} np={} need_at_sized={}B {}={}B", model_id,
              asked, slots, launch_need(at, overhead).total(), on_gpu ? "vram_free" : "mem_available", *free_bytes);
  }
  return slots;
}

}  // namespace orvanta::model
