/*
 * Keeps the map of loaded engine instances and builds, sizes and retires the instances in it.
 * Lookups and changes run as short callbacks under the map's lock, and functions that visit
 * several instances first copy the shared pointers and then work without it. An instance is built
 * unregistered, then inserted under its model id; retiring it only shuts its holder and gate, and
 * removing it from the map is a separate step. Slot count, admission limit and sizing epoch change
 * under the instance's own sizing mutex, so a decision based on an older sizing can be recognised
 * and dropped.
 */
#include "engine/registry.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;
using Registry = std::map<std::string, InstancePtr>;

// The snapshot shares ownership: an instance removed during a visit stays alive until the vector
// goes. Its order is that of the map, ascending by model id.
std::vector<InstancePtr> registry_all(const core::AppHandle& app) {
  return app.state->engines.with([](const Registry& m) {
    std::vector<InstancePtr> v;
    v.reserve(m.size());
    for (const auto& [id, inst] : m) v.push_back(inst);
    return v;
  });
}

InstancePtr registry_get(const core::AppHandle& app, const std::string& model_id) {
  return app.state->engines.with([&](const Registry& m) -> InstancePtr {
    auto it = m.find(model_id);
    return it == m.end() ? nullptr : it->second;
  });
}

Status<> registry_insert(const core::AppHandle& app, InstancePtr inst) {
  // Copied before the call because both the key and the pointer are moved into emplace. The
  // instance must not be null.
  std::string id = inst->model_id;
  bool inserted = app.state->engines.with([&](Registry& m) { return m.emplace(std::move(id), std::move(inst)).second; });
  if (!inserted) return err_text("模型已加载，请先卸载");
  return {};
}

InstancePtr registry_remove(const core::AppHandle& app, const std::string& model_id) {
  return app.state->engines.with([&](Registry& m) -> InstancePtr {
    auto it = m.find(model_id);
    if (it == m.end()) return nullptr;
    // Moved out before the erase, so the map's reference passes to the caller and the instance is
    // not destroyed under the registry lock.
    auto inst = std::move(it->second);
    m.erase(it);
    return inst;
  });
}

// Takes no process lock, so it also works while a start or stop holds the holder. Calling it does
// not remove the instance from the registry.
void retire_instance(EngineInstance& inst) {
  inst.retired.store(true);
  if (inst.process) inst.process->retire();
  // Tasks parked at the gate, and every later one, get their failed result at once.
  if (inst.gate) inst.gate->close();
}

bool registry_remove_if_same(const core::AppHandle& app, const InstancePtr& inst) {
  return app.state->engines.with([&](Registry& m) {
    auto it = m.find(inst->model_id);
    // Compares pointers, not ids: an instance loaded later under the same model id is left in
    // place.
    if (it == m.end() || it->second != inst) return false;
    m.erase(it);
    return true;
  });
}

void apply_sizing(EngineInstance& inst, std::optional<std::uint32_t> launch_concurrency, std::uint32_t gate) {
  std::lock_guard g(inst.sizing_mu);
  if (launch_concurrency) inst.launch_concurrency.store(*launch_concurrency);
  // The raw value is stored, while the gate below gets at least 1: a sizing of 0 reads as 0 but
  // still admits one task.
  inst.effective_concurrency.store(gate);
  if (inst.gate) inst.gate->set_limit(std::max<std::uint32_t>(gate, 1));
  inst.sizing_epoch += 1;
}

// Both values are read under one lock, so the epoch belongs to that slot count. It is meant to be
// handed back to apply_effective_if_current.
SizingView read_sizing(EngineInstance& inst) {
  std::lock_guard g(inst.sizing_mu);
  return SizingView{inst.launch_concurrency.load(), inst.sizing_epoch};
}

bool apply_effective_if_current(EngineInstance& inst, std::uint64_t epoch, std::uint32_t target) {
  std::lock_guard g(inst.sizing_mu);
  // With epoch 3 read and a new sizing making it 4, a call with 3 changes nothing. Success leaves
  // the epoch as it is, so several adjustments can follow one read.
  if (inst.sizing_epoch != epoch) return false;
  if (inst.gate) inst.gate->set_limit(target);
  inst.effective_concurrency.store(target);
  return true;
}

std::map<std::string, std::uint32_t> effective_map(const core::AppHandle& app) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& inst : registry_all(app)) out[inst->model_id] = inst->effective_concurrency.load();
  return out;
}

std::uint32_t total_effective_concurrency(const core::AppHandle& app) {
  std::uint32_t sum = 0;
  for (const auto& inst : registry_all(app)) sum += inst->effective_concurrency.load();  // wraps
  return sum;
}

InstancePtr primary_slot_sized(const core::AppHandle& app) {
  InstancePtr best;
  for (const auto& inst : registry_all(app)) {
    if (!describe(inst->engine_type).slot_sized) continue;
    // The strict comparison keeps the earlier instance on equal ports, which is the one with the
    // smaller model id.
    if (!best || inst->port < best->port) best = inst;
  }
  return best;
}

void withdraw_all_gates(const core::AppHandle& app) {
  for (const auto& inst : registry_all(app))
    if (inst->gate) inst->gate->withdraw();
}

fs::path engine_subdir(fs::path root, EngineType type) { return root / std::string(type.runtime_subdir()); }

// ---------------------------------------------------------------------------------------------

Result<DecisionFamily> choose_decision_family(const fs::path& models_dir, const std::vector<ModelFileSpec>& files) {
  // The results point into files, and a role that no file has gives null.
  auto first = [&files](std::string_view role) { return file_with_role(files, role); };
  const ModelFileSpec* head = first("head");
  const ModelFileSpec* tokenizer = first("tokenizer");
  const ModelFileSpec* readout = first("readout");
  const ModelFileSpec* manifest = first("readout_manifest");
  const ModelFileSpec* calibration = first("calibration");
  bool surt = head && tokenizer;
  bool pellan = readout && manifest && calibration && tokenizer;

  if (surt && pellan) return err_text("决策工件配置错误：surt（head）与 pellan（readout）工件同时存在");
  if (!surt && !pellan) {
    // A tokenizer, manifest or calibration file without head or readout is no error and gives
    // Kind::None.
    if (head || readout)
      return err_text(
          "决策工件配置错误：head/readout 存在但配套工件不完整（surt 需 head+tokenizer；pellan "
          "需 readout+readout_manifest+calibration+tokenizer）");
    return DecisionFamily{};
  }
  DecisionFamily out;
  out.kind = surt ? DecisionFamily::Kind::Surt : DecisionFamily::Kind::Pellan;
  // Callers find the paths by position, so this order must stay the one given at
  // DecisionFamily::paths.
  std::vector<const ModelFileSpec*> chosen =
      surt ? std::vector<const ModelFileSpec*>{head, tokenizer}
           : std::vector<const ModelFileSpec*>{readout, manifest, calibration, tokenizer};
  for (const auto* f : chosen) {
    // The names come from the page and the platform: plain names inside the models directory.
    auto p = util::safe_join(models_dir, f->filename);
    if (!p.ok()) return err_text(p.error());
    out.paths.push_back(util::path_text(p.value()));
  }
  return out;
}

Result<InstancePtr> build_instance(const core::AppHandle& app, InstanceBuild b) {
  auto inst = std::make_shared<EngineInstance>();
  // One counter is shared by the instance and its process holder, so an advance by a start or stop
  // is seen through both.
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = ProcessHolder::create(inst->generation);

  inst->port = b.port;
  inst->files = std::move(b.files);
  const EngineDescription& d = describe(b.engine_type);
  // Runs with process, port and files already set, but before the gate, calibrator, model id and
  // engine type; whatever it attaches cannot rely on those yet.
  if (auto st = attach_from_row(app, d, *inst); !st.ok()) return err_text(st.error());

  inst->gate = inference::ConcurrencyGate::create(b.effective_concurrency);
  if (d.slot_sized) inst->calibrator = inference::ThroughputCalibrator::create(b.seed_tok_s, b.ema_alpha);
  inst->model_id = std::move(b.model_id);
  inst->t_idle = b.t_idle;
  inst->t_full = b.t_full;
  inst->launch_concurrency = b.launch_concurrency;
  // Comes after the step that can fail, so a refused build never gets as far as claiming the port.
  inst->port_claim = PortClaim(b.port);
  inst->engine_type = b.engine_type;
  inst->effective_concurrency.store(b.effective_concurrency);
  return inst;
}

}  // namespace orvanta::engine
