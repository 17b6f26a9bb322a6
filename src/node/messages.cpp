#include "node/messages.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <random>

#include "auth/launch_config.hpp"
#include "core/folder_check.hpp"
#include "core/state.hpp"
#include "engine/registry.hpp"
#include "node/app_local.hpp"
#include "node/registration.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/trusted_folder.hpp"
#include "ws/messages.hpp"

namespace orvanta::node {

namespace {

constexpr std::string_view kLog = "node";

std::string to_text(const json::json& j) { return j.dump(-1, ' ', false, json::json::error_handler_t::replace); }

bool any_gate_paused(const std::vector<engine::InstancePtr>& all) {
  for (const auto& i : all)
    if (i && i->gate && i->gate->paused()) return true;
  return false;
}

json::json models_object(const core::AppHandle& app) {
  json::json m = json::json::object();
  for (const auto& [id, n] : engine::effective_map(app)) m[id] = n;
  return m;
}

std::optional<std::string> trimmed_file(const std::filesystem::path& p) {
  // A read error (a folder in the file's place, say) reads as no file, never as an exception.
  auto text = util::read_stored_file(p);
  if (!text.ok()) return std::nullopt;
  std::string_view t = util::trim(text.value());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string new_uuid_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

std::uint64_t total_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemTotal:") return kb * 1024;
  }
  return 0;
}

std::string machine_id_from(const std::filesystem::path& system_file, const std::filesystem::path& dbus_file,
                            const std::optional<std::filesystem::path>& data_dir) {
  if (auto v = trimmed_file(system_file)) return *v;
  if (auto v = trimmed_file(dbus_file)) return *v;
  if (data_dir) {
    // Read as the saved login is: an id someone else could have put there is never the node's.
    auto stored = util::read_private_file(*data_dir / "machine_id");
    if (!stored.ok()) {
      log::warn(kLog, "机器标识未读取：{}", stored.error());
    } else if (stored.value()) {
      std::string_view t = util::trim(*stored.value());
      if (!t.empty()) return std::string(t);
    }
  }
  std::string id = new_uuid_hex();
  if (data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    (void)util::atomic_write(*data_dir / "machine_id", id);
  }
  return id;
}

std::string run_machine_id(const core::AppHandle& app, const std::filesystem::path& system_file,
                           const std::filesystem::path& dbus_file) {
  const auto local = app_local(app);
  {
    std::lock_guard g(local->machine_id_mu);
    if (local->machine_id) return *local->machine_id;
  }
  // A refused data folder is neither read nor written: the id made then lasts for the run.
  std::optional<std::filesystem::path> dir;
  if (auto d = app.app_data_dir(); d.ok() && !core::data_folder_refusal(app)) dir = d.value();
  std::string id = machine_id_from(system_file, dbus_file, dir);
  // Two first look-ups at once keep the id the first of them held.
  std::lock_guard g(local->machine_id_mu);
  if (!local->machine_id) local->machine_id = std::move(id);
  return *local->machine_id;
}

std::string get_machine_id(const core::AppHandle& app) {
  return run_machine_id(app, "/etc/machine-id", "/var/lib/dbus/machine-id");
}

json::json register_payload(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  std::string machine_id = get_machine_id(app);
  s.machine_id.set(machine_id);
  const std::string os_name = "linux";
  const std::string arch = "x86_64";
  std::string os_text = os_name + " " + arch;
  std::uint64_t memory_gb = total_memory_bytes() >> 30;
  std::optional<gpu::GpuInfo> gpu = s.gpu_info.get();

  // The registry snapshot is taken under the mode lock (the one allowed nesting).
  bool draining = false;
  core::ConcurrencyMode mode;
  {
    std::lock_guard g(s.concurrency_mode.mutex());
    mode = s.concurrency_mode.unsafe_ref();
    draining = any_gate_paused(engine::registry_all(app));
  }

  core::Config cfg = s.config.get();
  std::string engine_version;
  std::int64_t engine_build_no = 0;
  const core::EnginePackageRecord* llama_rec = nullptr;
  if (cfg.enginePackages)
    if (auto it = cfg.enginePackages->find("llama_cpp"); it != cfg.enginePackages->end()) llama_rec = &it->second;
  if (llama_rec) {
    engine_version = llama_rec->version;
    engine_build_no = llama_rec->buildNo;
  } else {
    engine_version = cfg.engineVersion.value_or("");
    engine_build_no = cfg.engineBuildNo.value_or(0);
  }
  std::string model_name = s.primary_model.get().value_or("");
  std::uint32_t ctx = 0;
  if (!model_name.empty()) ctx = auth::cached_model_launch_params(app, model_name).ctxPerRequest;
  std::optional<core::SelfProbeResult> probe = s.last_self_probe.get();

  json::json j = json::json::object();
  j["type"] = "register";
  j["machineId"] = machine_id;
  std::string upper = os_name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  j["platform"] = upper;
  j["backend"] = gpu ? std::string(gpu::platform_name(gpu->backend)) : std::string();
  j["arch"] = arch;
  j["gpuModel"] = gpu ? gpu->model : std::string();
  j["vramMb"] = gpu ? gpu->vramMb : 0u;
  j["memoryGb"] = memory_gb;
  j["cpuModel"] = arch;
  j["os"] = os_text;
  j["clientVersion"] = kClientVersion;
  j["engineVersion"] = engine_version;
  j["engineBuildNo"] = engine_build_no;
  j["enginePackages"] =
      cfg.enginePackages ? core::engine_packages_registration_form(*cfg.enginePackages) : json::json(nullptr);
  j["modelName"] = model_name;
  j["engineCtxPerSlot"] = ctx;
  j["maxConcurrency"] = engine::total_effective_concurrency(app);
  j["models"] = models_object(app);
  j["concurrencyMode"] = inference::to_string(mode);
  j["draining"] = draining;
  if (probe) {
    json::json p = json::json::object();
    p["firstTokenMs"] = probe->firstTokenMs;
    p["ok"] = probe->ok;
    if (std::isfinite(probe->tokPerSec))
      p["tokPerSec"] = probe->tokPerSec;
    else
      p["tokPerSec"] = nullptr;
    j["selfProbe"] = std::move(p);
  }
  return j;
}

void send_register(const core::AppHandle& app) {
  if (!queue_register(app, to_text(register_payload(app)))) {
    log::info(kLog, "REGISTER withheld: the node is withdrawing its registration");
    return;
  }
  log::info(kLog, "REGISTER sent");
}

json::json heartbeat_payload(const core::AppHandle& app, std::int64_t node_id, std::uint32_t max_concurrency) {
  core::ConcurrencyMode mode = app.state->concurrency_mode.get();
  bool draining = any_gate_paused(engine::registry_all(app));
  json::json j = json::json::object();
  j["type"] = "heartbeat";
  j["nodeId"] = node_id;
  j["maxConcurrency"] = max_concurrency;
  j["models"] = models_object(app);
  j["concurrencyMode"] = inference::to_string(mode);
  j["draining"] = draining;
  return j;
}

void send_heartbeat(const core::AppHandle& app) {
  auto id = app.state->node_id.get();
  if (!id) return;
  json::json j = heartbeat_payload(app, *id, engine::total_effective_concurrency(app));
  bool draining = j["draining"].get<bool>();
  ws::send(app, to_text(j));
  log::info(kLog, "HEARTBEAT sent (immediate), draining={}", draining);
}

void send_deregister(const core::AppHandle& app) {
  withdraw_registration(app, [&] {
    auto id = app.state->node_id.get();
    if (!id) return;
    json::json j = json::json::object();
    j["nodeId"] = *id;
    j["reason"] = "客户端正常退出";
    j["type"] = "deregister";
    ws::send(app, to_text(j));
    log::info(kLog, "DEREGISTER sent");
    app.state->node_id.set(std::nullopt);
  });
}

void send_error_report(const core::AppHandle& app, const std::string& error_type, const std::string& message) {
  auto id = app.state->node_id.get();
  if (!id) return;
  json::json j = json::json::object();
  j["clientVersion"] = kClientVersion;
  j["errorType"] = error_type;
  j["message"] = message;
  j["nodeId"] = *id;
  j["type"] = "client_error_report";
  ws::send(app, to_text(j));
}

void send_model_status(const core::AppHandle& app, const std::string& model_id, const std::string& status) {
  auto id = app.state->node_id.get();
  if (!id) return;
  json::json j = json::json::object();
  j["model"] = model_id;
  j["nodeId"] = *id;
  j["status"] = status;
  j["type"] = "model_status";
  if (status == "loaded") j["engineCtxPerSlot"] = auth::cached_model_launch_params(app, model_id).ctxPerRequest;
  ws::send(app, to_text(j));
  log::info(kLog, "MODEL_STATUS({}) sent: model={}", status, model_id);
}

void send_client_report(const core::AppHandle& app, const std::string& kind, json::json payload) {
  auto id = app.state->node_id.get();
  std::optional<std::string> machine = app.state->machine_id.get();
  json::json j = json::json::object();
  j["clientVersion"] = kClientVersion;
  j["kind"] = kind;
  j["machineId"] = machine ? *machine : get_machine_id(app);
  j["nodeId"] = id ? json::json(*id) : json::json(nullptr);
  j["payload"] = std::move(payload);
  j["type"] = "client_report";
  ws::send(app, to_text(j));
}

}  // namespace orvanta::node
