#include "model/startup.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "auth/launch_config.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/llama.hpp"
#include "engine/registry.hpp"
#include "gpu/detect.hpp"
#include "model/context_fit.hpp"
#include "model/hooks.hpp"
#include "inference/concurrency.hpp"
#include "inference/gguf.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"

namespace orvanta::model {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "model";
constexpr std::uint64_t kMiB = 1'048'576;

// Size of a file; 0 when it cannot be read.
std::uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t model_bytes_of(const engine::ModelPaths& paths) {
  std::uint64_t n = file_bytes(paths.model);
  if (paths.projector) n += file_bytes(*paths.projector);
  return n;
}

// The llama-server executable under the engine root.
std::string llama_server_path(const core::AppHandle& app) {
  return util::path_text(engine::executable_path(core::configured_engine_dir(app), engine::EngineType::LlamaCpp));
}

fs::path models_dir_of(const core::AppHandle& app) {
  return fs::path(app.state->config.with([](const core::Config& c) { return c.modelsDir; }));
}

const inference::ProfileConfig& profile_for(const inference::ConcurrencyLimits& l, inference::ConcurrencyMode m) {
  return m == inference::ConcurrencyMode::Full ? l.full : l.idle;
}

}  // namespace

gpu::GpuInfo detect_gpu(const core::AppHandle& app) {
  auto h = hooks(app);
  return h->detect_gpu ? h->detect_gpu() : gpu::detect();
}

std::uint64_t kv_bytes_per_request(const inference::ModelArch& arch, std::uint32_t ctx_per_request) {
  const std::uint64_t head_dim = arch.embedding_length / std::max<std::uint64_t>(arch.head_count, 1);
  return head_dim * arch.block_count * arch.head_count_kv * 4 * static_cast<std::uint64_t>(ctx_per_request);
}

Result<SlotSizedStartup> slot_sized_startup_params(const core::AppHandle& app, const std::string& model_id,
                                                   const std::vector<engine::ModelFileSpec>& files, const gpu::GpuInfo& gpu,
                                                   const inference::ModelLaunchParams& params) {
  core::AppState& s = *app.state;
  const fs::path models_dir = models_dir_of(app);
  const std::string exe = llama_server_path(app);
  if (!util::is_regular(exe)) return err_text("llama.cpp 引擎运行时未安装，请先在设置页安装");

  auto seed = s.catalog_seed_tok_s.with([&](const std::map<std::string, double>& m) -> std::optional<double> {
    auto it = m.find(model_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!seed) return err_text("该模型已不在平台目录中（可能已下架），请刷新模型列表");

  auto paths = engine::resolve_model_paths(models_dir, files, model_id);
  if (!paths.ok()) return err_text(paths.error());
  // Nothing another user put in the models folder is read, not even its header.
  if (auto refused = util::untrusted_file_error(paths->model)) return err_text(std::move(*refused));
  if (paths->projector)
    if (auto refused = util::untrusted_file_error(*paths->projector)) return err_text(std::move(*refused));
  const std::uint64_t model_bytes = model_bytes_of(paths.value());

  const inference::ConcurrencyLimits limits = s.concurrency_limits.get();
  const inference::ConcurrencyMode mode = s.concurrency_mode.get();
  const inference::ProfileConfig& profile = profile_for(limits, mode);

  ContextAsk ask{.weight_bytes = model_bytes, .ctx_per_request = params.ctxPerRequest};
  ask.ubatch = wants_embedding(files) ? params.ubatchPerRequest : -1;
  // The cache stays locked through the header read and the sizing, so two loads of one model
  // read its header once.
  std::lock_guard cache_lock(s.arch_cache.mutex());
  auto& cache = s.arch_cache.unsafe_ref();
  inference::ModelArch arch;
  if (auto it = cache.find(model_id); it != cache.end()) {
    arch = it->second;
  } else {
    auto read = inference::gguf::parse_arch(paths->model);
    if (!read.ok()) {
      log::warn(kLog, "GGUF parse 失败，降级 -np=1: {}", read.error());
      // Without the header the KV cache is not known: the fit refuses rather than count it as nothing.
      ask.unreadable = read.error();
      auto fit = fit_launch(app, model_id, ask, gpu);
      if (!fit.ok()) return err_text(std::move(fit).error());
      return SlotSizedStartup{1, 1, *seed, mode};
    }
    arch = read.value();
    cache[model_id] = arch;
  }

  auto sc = inference::concurrency::calc_startup(params, arch, gpu, model_bytes, limits.vramOverheadMb, *seed, mode,
                                                 profile);
  log::info(kLog,
            "llama 并发参数: -np {} gate={} (n_memory={} n_compute_static={} mode_cap={} slo={} ctx_per_request={} "
            "overhead={}MB t={})",
            sc.np, sc.gate, sc.n_memory, sc.n_compute_static, profile.modeCap, limits.minTokensPerSecond,
            params.ctxPerRequest, limits.vramOverheadMb,
            mode == inference::ConcurrencyMode::Full ? params.tFull : params.tIdle);
  ask.slots = sc.np;
  ask.arch = arch;
  auto fit = fit_launch(app, model_id, ask, gpu);
  if (!fit.ok()) return err_text(std::move(fit).error());
  if (fit.value() < sc.np) return SlotSizedStartup{fit.value(), std::min(sc.gate, fit.value()), *seed, mode};
  return SlotSizedStartup{sc.np, sc.gate, *seed, mode};
}

Status<> fit_restart(const core::AppHandle& app, const std::vector<engine::ModelFileSpec>& files, SwitchStartup& s) {
  auto arch = app.state->arch_cache.with(
      [&](const std::map<std::string, inference::ModelArch>& m) -> std::optional<inference::ModelArch> {
        auto it = m.find(s.model_id);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
  ContextAsk ask{.weight_bytes = file_bytes(s.model_path), .ctx_per_request = s.ctx_per_request, .slots = s.np};
  if (s.projector_path) ask.weight_bytes += file_bytes(*s.projector_path);
  ask.ubatch = wants_embedding(files) ? s.ubatch_per_request : -1;
  ask.arch = arch;
  if (!arch) ask.unreadable = "GGUF header not cached";
  const gpu::GpuInfo gpu = detect_gpu(app);
  app.state->gpu_info.set(gpu);
  auto fit = fit_launch(app, s.model_id, ask, gpu);
  if (!fit.ok()) return err_text(std::move(fit).error());
  if (fit.value() < s.np) {
    log::info(kLog, "重启按可容纳的并发数启动: model={} -np {} -> {}", s.model_id, s.np, fit.value());
    s.np = fit.value();
    s.gate = std::min(s.gate, s.np);
  }
  return {};
}

bool wants_embedding(const std::vector<engine::ModelFileSpec>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const engine::ModelFileSpec& f) { return f.role == "readout" || f.role == "head"; });
}

Result<engine::LaunchSpec> build_launch_spec_for(const core::AppHandle& app, engine::EngineType type,
                                                 const std::string& model_id,
                                                 const std::vector<engine::ModelFileSpec>& files, std::uint16_t port,
                                                 std::uint32_t np) {
  const engine::EngineDescription& d = engine::describe(type);
  if (!d.run.launch_spec) return err_text(fmt::format("{} 任务态子进程无常驻 launch spec", type.as_str()));
  const auto gpu = app.state->gpu_info.get();
  engine::LaunchInputs in{.app = app, .model_id = model_id, .files = files};
  in.models_dir = models_dir_of(app);
  in.engine_root = core::configured_engine_dir(app);
  in.port = port;
  in.np = np;
  if (gpu) in.platform = std::string(gpu::platform_name(gpu->backend));
  auto launch = d.run.launch_spec(in);
  if (launch.ok()) launch.value().memory_root = hooks(app)->memory_root;
  return launch;
}

namespace {

// True when the instance's engine child is running at this moment. A holder that is locked
// (a start or stop in progress) counts as not running.
bool engine_running(const engine::InstancePtr& inst) {
  if (!inst->process) return false;
  auto g = inst->process->try_lock();
  if (!g) return false;
  auto st = g->child_status();
  return st && *st == engine::ChildStatus::Running;
}

std::optional<SwitchStartup> switch_startup_from(const core::AppHandle& app, inference::ConcurrencyMode mode,
                                                 const engine::InstancePtr& inst, const inference::ModelArch& arch) {
  core::AppState& s = *app.state;
  gpu::GpuInfo gpu = detect_gpu(app);
  s.gpu_info.set(gpu);

  const auto params = auth::cached_model_launch_params(app, inst->model_id);
  const fs::path models_dir = models_dir_of(app);
  auto paths = engine::resolve_model_paths(models_dir, inst->files, inst->model_id);
  if (!paths.ok()) return std::nullopt;
  const std::string exe = llama_server_path(app);
  const std::uint64_t model_bytes = model_bytes_of(paths.value());

  const inference::ConcurrencyLimits limits = s.concurrency_limits.get();
  const inference::ProfileConfig& profile = profile_for(limits, mode);

  auto seed = s.catalog_seed_tok_s.with([&](const std::map<std::string, double>& m) -> std::optional<double> {
    auto it = m.find(inst->model_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  double t = 0.0;
  if (seed) t = *seed;
  else if (inst->calibrator) t = inst->calibrator->exclusive_base_tok_s(profile.bandwidthGain);

  // The detection counts the running engine's own weights and slot contexts as used; the
  // instance is sized as if they were free, since its restart gives them back first.
  gpu::GpuInfo sizing_gpu = gpu;
  if (engine_running(inst)) {
    const std::uint64_t own_mb =
        model_bytes / kMiB +
        (kv_bytes_per_request(arch, params.ctxPerRequest) * inst->launch_concurrency.load()) / kMiB;
    const std::uint64_t freed = std::min<std::uint64_t>(std::uint64_t{gpu.vramAvailableMb} + own_mb, gpu.vramMb);
    sizing_gpu.vramAvailableMb = static_cast<std::uint32_t>(std::max<std::uint64_t>(freed, gpu.vramAvailableMb));
  }

  auto sc = inference::concurrency::calc_startup(params, arch, sizing_gpu, model_bytes, limits.vramOverheadMb, t,
                                                 mode, profile);
  SwitchStartup out;
  out.model_id = inst->model_id;
  out.executable = exe;
  out.model_path = paths->model;
  out.backend = std::string(gpu::platform_name(gpu.backend));
  out.projector_path = paths->projector;
  out.np = sc.np;
  out.gate = sc.gate;
  out.ctx_per_request = params.ctxPerRequest;
  out.ubatch_per_request = params.ubatchPerRequest;
  return out;
}

std::optional<inference::ModelArch> cached_arch_of(const core::AppHandle& app, const std::string& model_id) {
  return app.state->arch_cache.with(
      [&](const std::map<std::string, inference::ModelArch>& m) -> std::optional<inference::ModelArch> {
        auto it = m.find(model_id);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
}

}  // namespace

std::optional<SwitchStartup> slot_sized_startup_for_mode(const core::AppHandle& app, inference::ConcurrencyMode mode,
                                                         const engine::InstancePtr& inst) {
  if (!inst) return std::nullopt;
  auto arch = cached_arch_of(app, inst->model_id);
  if (!arch) return std::nullopt;
  return switch_startup_from(app, mode, inst, *arch);
}

std::optional<SwitchStartup> primary_slot_sized_startup_for_mode(const core::AppHandle& app,
                                                                 inference::ConcurrencyMode mode) {
  auto inst = engine::primary_slot_sized(app);
  if (!inst) return std::nullopt;
  auto arch = cached_arch_of(app, inst->model_id);
  if (!arch) {
    log::warn(kLog, "无模型架构缓存，切换只更新 mode，下次启动生效");
    return std::nullopt;
  }
  return switch_startup_from(app, mode, inst, *arch);
}

}  // namespace orvanta::model
