#pragma once
// Whether a llama launch fits the machine before its engine starts, counted as llama-server
// allocates: the model's weights, the KV cache of the whole context (layer by layer, each with its
// own KV heads and the header's key and value lengths), the compute buffer (the peak of one
// micro-batch's graph: the attention scores or the logits, whichever is larger), the output
// buffer and, on a GPU, the backend's own context (the profile's vramOverheadMb). It is held
// against the GPU's free memory (a GPU backend, where every layer goes to the card) or the memory
// the client may use (the CPU backend: util::machine_memory, its cgroup's limit included).
//
// On the CPU the engines already running count as taken with their mapped model files
// (running_engine_weights), which the machine's available memory would otherwise count as room. A
// q4_0 model's weights count once: the CPU backend keeps a repacked copy of them as anonymous
// memory beside the mapped file, whose pages are then only page cache the kernel gives back.
//
// Every launch takes it, through fit_launch: a load, a hard restart, a mode switch's or the
// recovery's soft restart. When the slot count the sizing chose does not fit, the launch takes the
// largest count that does; it is refused only when one slot does not fit, or when the header could
// not be read (the KV cache is then not known, and never counted as nothing).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/gpu_types.hpp"
#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/result.hpp"

namespace orvanta::model {

// What a launch asks of the memory.
struct ContextAsk {
  std::uint64_t weight_bytes = 0;      // the files that are loaded (model and projector)
  std::uint32_t ctx_per_request = 0;   // the context of one slot; 0: the model's own (context_length)
  std::uint32_t slots = 1;             // -np
  std::int32_t ubatch = -1;            // --ubatch-size when the launch sets one (> 0), else the engine's 512
  bool flash_attn = false;             // -fa, which the client's launches do not set
  // The model's architecture; none when its header could not be read (`unreadable` says why).
  std::optional<inference::ModelArch> arch;
  std::string unreadable;
};

// The engine's micro-batch when the launch sets none.
inline constexpr std::uint64_t kDefaultUbatch = 512;

// The tokens of the engine's whole context: slots × ctx_per_request, or the model's own context
// for ctx_per_request 0.
std::uint64_t context_tokens(const ContextAsk& ask);

// The KV cache of a context of `ctx_tokens` (16-bit keys and values), summed layer by layer,
// saturating at the largest u64.
std::uint64_t kv_cache_bytes(const inference::ModelArch& arch, std::uint64_t ctx_tokens);
// The compute buffer llama-server reserves for that context with micro-batches of `ubatch`
// tokens, with or without flash attention.
std::uint64_t compute_buffer_bytes(const inference::ModelArch& arch, std::uint64_t ctx_tokens, std::uint64_t ubatch,
                                   bool flash_attn = false);

// What a launch needs, part by part.
struct LaunchNeed {
  std::uint64_t weights = 0;
  std::uint64_t kv = 0;
  std::uint64_t compute = 0;
  std::uint64_t output = 0;
  std::uint64_t overhead = 0;  // a GPU backend's own context; 0 on the CPU
  std::uint64_t total() const;
};
// The need of a launch whose header was read (ask.arch set); `overhead_bytes` is added as it is.
LaunchNeed launch_need(const ContextAsk& ask, std::uint64_t overhead_bytes);

// The largest slot count from 1 to ask.slots whose need fits into `free_bytes`; 0 when one slot
// does not (or the header was not read).
std::uint32_t fitting_slots(const ContextAsk& ask, std::uint64_t overhead_bytes, std::uint64_t free_bytes);

// None when the launch fits into `free_bytes` as asked; the refusal text otherwise: "模型 {} 的上下文
// {total}（{slots} 个并发 × {ctx}）放不下：需约 {need}（权重 {w} + KV 缓存 {kv} + 计算缓冲 {c}[ + 显存预留
// {o}]），{显存剩余|本机可用内存} {free}[（已除去运行中的引擎映射的模型文件 {held}）]，未启动引擎", or for an
// unread header "模型 {} 的文件头读不出（{why}），无法估算上下文所需的内存，未启动引擎". `on_gpu` names which
// memory it was; `held_bytes` (running_engine_weights) has been taken off `free_bytes` already.
std::optional<std::string> context_fit_error(const std::string& model_id, const ContextAsk& ask, bool on_gpu,
                                             std::uint64_t overhead_bytes, std::uint64_t free_bytes,
                                             std::uint64_t held_bytes = 0);

// A size for the person at the screen: GB with one decimal from 1 GiB on, MB below; a size
// needed rounded up, a size free rounded down, so that a refusal never reads as a fit.
std::string size_text(std::uint64_t bytes, bool round_up);

// The memory a launch on `gpu` is held against: the card's free memory for a GPU backend, the
// memory the client may use for the CPU (model::Hooks::available_memory, by default
// util::machine_memory's available under model::Hooks::memory_root); none when it cannot be read.
// Blocking.
std::optional<std::uint64_t> memory_for_launch(const core::AppHandle& app, const gpu::GpuInfo& gpu);

// What the llama engines running now (other than one of `except_model`) hold as mapped model
// files: the sizes of their model and projector files. The kernel counts the pages of a mapped
// file as page cache it could give back, so the memory a CPU launch reads as available still
// holds them; the fit of a CPU launch takes them off. Blocking.
std::uint64_t running_engine_weights(const core::AppHandle& app, const std::string& except_model);

// The fit of a launch on `gpu`, read now: the slot count to launch with (ask.slots, or the largest
// that fits, both logged when fewer), or the refusal text. A memory that cannot be read refuses
// nothing (logged). Blocking.
Result<std::uint32_t> fit_launch(const core::AppHandle& app, const std::string& model_id, const ContextAsk& ask,
                                 const gpu::GpuInfo& gpu);

}  // namespace orvanta::model
