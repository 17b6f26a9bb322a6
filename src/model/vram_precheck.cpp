#include "model/vram_precheck.hpp"

#include <fmt/format.h>

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/registry.hpp"
#include "node/messages.hpp"
#include "util/log.hpp"

namespace orvanta::model::vram_precheck {

namespace {

constexpr std::string_view kLog = "model";

// MiB as GB with one decimal.
std::string gb(std::uint64_t mib) { return fmt::format("{:.1f}", static_cast<double>(mib) / 1024.0); }

std::string_view kind_text(BlockCause c) { return c == BlockCause::External ? "external" : "self"; }

std::optional<std::uint32_t> min_vram_of(const core::AppHandle& app, const std::string& model_id) {
  return app.state->catalog_min_vram_mb.with(
      [&](const std::map<std::string, std::uint32_t>& m) -> std::optional<std::uint32_t> {
        auto it = m.find(model_id);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
}

}  // namespace

std::string block_message(const std::string& head, BlockCause cause, const std::vector<LoadedEstimate>& loaded) {
  if (cause == BlockCause::Self) {
    std::string list;
    for (const auto& e : loaded) {
      if (!list.empty()) list += "、";
      list += e.estimate_mb ? fmt::format("{}（约 {} GB）", e.model_id, gb(*e.estimate_mb))
                            : fmt::format("{}（占用未知）", e.model_id);
    }
    return fmt::format("{}\n当前已加载：{}——请先卸载其中一个再试。", head, list);
  }
  std::uint64_t sum = 0;
  for (const auto& e : loaded) sum += e.estimate_mb.value_or(0);
  return fmt::format("{}\n已加载模型合计约 {} GB，其余显存被其他程序（游戏、视频软件等）占用——请关闭后重试，或重启电脑释放显存。",
                     head, gb(sum));
}

void report_block(const core::AppHandle& app, const std::string& model_id, std::uint32_t required_mb,
                  const gpu::GpuInfo& gpu, BlockCause cause, const std::vector<LoadedEstimate>& loaded) {
  const std::string text =
      fmt::format("显存预检拦截 {}（需 {} GB / 剩 {} GB，{}）", model_id, gb(required_mb), gb(gpu.vramAvailableMb),
                  cause == BlockCause::External ? "外部程序占用" : "自家模型占用");
  std::string list;
  for (const auto& e : loaded) {
    if (!list.empty()) list += ",";
    list += fmt::format("{}:{}", e.model_id, e.estimate_mb.value_or(0));
  }
  json::json payload = {{"model", model_id},
                        {"message", text},
                        {"requiredMb", required_mb},
                        {"availableMb", gpu.vramAvailableMb},
                        {"vramTotalMb", gpu.vramMb},
                        {"kind", std::string(kind_text(cause))},
                        {"loaded", list}};
  node::send_client_report(app, "vram_precheck_blocked", std::move(payload));
}

Status<> precheck_vram(const core::AppHandle& app, engine::EngineType type, const std::string& model_id,
                       const gpu::GpuInfo& gpu) {
  if (gpu.vramAvailableMb == 0 || !engine::describe(type).run.uses_vram ||
      gpu.backend != gpu::LlamaBackend::CudaV12 || gpu.vramMb <= gpu.vramAvailableMb)
    return {};

  auto required = min_vram_of(app, model_id);
  if (!required) {
    log::info(kLog, "vram precheck skipped (no catalog min_vram_mb): model={}", model_id);
    return {};
  }
  if (*required <= gpu.vramAvailableMb) return {};

  std::vector<LoadedEstimate> loaded;
  for (const auto& inst : engine::registry_all(app)) {
    if (!engine::describe(inst->engine_type).run.uses_vram) continue;
    loaded.push_back(LoadedEstimate{inst->model_id, min_vram_of(app, inst->model_id)});
  }

  BlockCause cause = BlockCause::External;
  if (!loaded.empty()) {
    std::int64_t ours = 0;
    for (const auto& e : loaded) ours += std::int64_t{e.estimate_mb.value_or(0)} + kPerInstanceMb;
    const std::int64_t used = std::int64_t{gpu.vramMb} - std::int64_t{gpu.vramAvailableMb};
    cause = used - ours > kExternalMarginMb ? BlockCause::External : BlockCause::Self;
  }

  const std::string head = fmt::format("显存不足，无法加载 {}：剩余 {} GB，本模型约需 {} GB。", model_id,
                                       gb(gpu.vramAvailableMb), gb(*required));
  std::string text = block_message(head, cause, loaded);
  log::warn(kLog, "vram precheck blocked: model={} required={}MB available={}MB kind={}", model_id, *required,
            gpu.vramAvailableMb, kind_text(cause));
  report_block(app, model_id, *required, gpu, cause, loaded);
  return err_text(std::move(text));
}

}  // namespace orvanta::model::vram_precheck
