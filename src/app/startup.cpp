#include "app/startup.hpp"

#include "app/wiring.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/folder_check.hpp"
#include "core/version.hpp"
#include "auth/api_base.hpp"
#include "auth/session.hpp"
#include "engine/media_engines.hpp"
#include "engine/port_reclaim.hpp"
#include "engine/process.hpp"
#include "engine_pkg/layout.hpp"
#include "gpu/detect.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::app {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "app";
constexpr std::string_view kLlamaKey = "llama_cpp";
}  // namespace

std::optional<ConcurrencyMode> configured_mode(const Config& c) {
  if (!c.concurrencyMode) return std::nullopt;
  if (*c.concurrencyMode == "idle") return ConcurrencyMode::Idle;
  if (*c.concurrencyMode == "full") return ConcurrencyMode::Full;
  return std::nullopt;
}

void fold_legacy_engine_packages(Config& c) {
  if (c.enginePackages) return;
  std::map<std::string, core::EnginePackageRecord> packages;
  if (c.engineBuildNo) {
    packages.emplace(std::string(kLlamaKey), core::EnginePackageRecord{c.engineVersion.value_or(""), *c.engineBuildNo});
  }
  c.enginePackages = std::move(packages);
}

std::string startup_line(const Config& c, bool logged_in) {
  std::string version = "无记录";
  std::string build = "-";
  if (c.enginePackages) {
    auto it = c.enginePackages->find(std::string(kLlamaKey));
    if (it != c.enginePackages->end()) {
      version = it->second.version;
      build = std::to_string(it->second.buildNo);
    }
  }
  return fmt::format("客户端启动 v{} | {} {} | 引擎 {} (build {}) | 模型目录 {} | 登录态恢复: {}", core::CLIENT_VERSION,
                     "linux", "x86_64", version, build, c.modelsDir, logged_in ? "已恢复" : "无凭据");
}

std::string platform_line(std::string_view ws, std::string_view http) {
  return fmt::format("平台连接地址: ws={}, http={}", ws, http);
}

std::string gpu_detection_line(const gpu::GpuInfo& g) {
  return fmt::format("启动 GPU 检测: {} total={}MB backend={}", g.model, g.vramMb, gpu::label(g.backend));
}

Status<std::string> setup_logs(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data.ok()) return err_text("cannot resolve the application data directory: " + data.error());
  // The data folders are this user's alone, an existing install's included; a failure here
  // leaves the folder as it is and is told once the log is open.
  // One refused for what lies above it is left as it is: nothing is made or changed there.
  const auto make_root = [](const fs::path& root) {
    if (auto fault = util::folder_fault(root); fault && fault->above) return std::error_code{};
    return util::make_private_root(root);
  };
  std::vector<std::pair<fs::path, std::error_code>> roots{{data.value(), make_root(data.value())}};
  if (auto local = app.app_local_data_dir(); local.ok() && local.value() != data.value()) {
    roots.emplace_back(local.value(), make_root(local.value()));
  }
  // The logs folder is held to the folder rule, as run/ is: made this user's alone, and when
  // someone else could still change it, no log file is written there (the log goes on to the
  // terminal and the page).
  const fs::path logs = data.value() / "logs";
  const auto refused = util::private_folder_refusal(logs);
  if (!refused) {
    util::make_files_private(logs);  // logs written before they were created 0600
    auto opened = log::init_file(logs);
    if (!opened.ok()) return err_text("cannot start the log: " + opened.error());
  }
  for (const auto& [root, failed] : roots) {
    if (failed) log::warn(kLog, "data folder {} left as it is: {}", util::path_text(root), failed.message());
  }
  if (refused) {
    log::warn(kLog, "日志目录 {} 不安全：{}，日志不写入文件", util::path_text(logs), *refused);
    return {};
  }
  engine::rotate_engine_log(app, "llama-server.log");
  return {};
}

Config setup_config(const AppHandle& app) {
  AppState& state = *app.state;
  // Temporary files of config.json and auth.json left by a run that was killed mid-write; nothing
  // is removed from a refused data folder.
  if (auto data = app.app_data_dir(); data.ok() && !core::data_folder_refusal(app))
    util::remove_stale_temporaries(data.value());
  auth::restore_auth(app);
  Config c = core::settle_config(app, engine_pkg::sort_engine_root);
  if (auto mode = configured_mode(c)) state.concurrency_mode.set(*mode);
  fold_legacy_engine_packages(c);
  state.config.set(c);
  return c;
}

std::vector<std::string> untrusted_folders(const AppHandle& app, const Config& c) {
  std::vector<std::pair<std::string_view, std::string>> folders;
  for (auto& dir : core::data_folders(app)) folders.emplace_back("数据目录", std::move(dir));
  folders.emplace_back("模型目录", c.modelsDir);
  folders.emplace_back("引擎目录", c.engineDir);
  std::vector<std::string> out;
  for (const auto& [what, dir] : folders)
    if (auto refused = core::folder_trust_error(what, dir)) out.push_back(std::move(*refused));
  return out;
}

void log_startup_lines(const AppHandle& app, const Config& c) {
  const bool logged_in = auth::is_logged_in(*app.state);
  log::info(kLog, "{}", startup_line(c, logged_in));
  log::info(kLog, "{}", platform_line(auth::ws_url(), auth::api_base()));
  for (const auto& refused : untrusted_folders(app, c))
    log::warn(kLog, "{}（设置与其中的文件保持不变；改为安全之前，不会从中启动引擎或加载模型）", refused);
}

void remove_gpu_bandwidth_file(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data.ok() || core::data_folder_refusal(app)) return;
  std::error_code ec;
  fs::remove(data.value() / "gpu_bandwidth.json", ec);
}

util::Task<void> gpu_detection_job(AppHandle app) {
  gpu::GpuInfo g = co_await gpu::ensure_gpu_info(app);
  log::info(kLog, "{}", gpu_detection_line(g));
}

void start_gpu_detection(const AppHandle& app) {
  util::spawn_detached(app.runtime->executor(), gpu_detection_job(app), "gpu detection");
}

void start_orphan_sweep(const AppHandle& app) {
  util::spawn_detached(app.runtime->executor(), engine::sweep_orphans_at_startup(app), "orphan sweep");
}

Status<std::string> run_setup(const AppHandle& app, const SetupHooks& hooks) {
  install_subsystem_hooks(*app.state);
  // The self-update service.
  if (hooks.add_updater) {
    auto st = hooks.add_updater();
    if (!st.ok()) return err_text("self-update service: " + st.error());
  }
  // Logs.
  if (auto st = setup_logs(app); !st.ok()) return st;
  // The deep-link scheme; failures are ignored by the hook.
  if (hooks.register_deep_link) hooks.register_deep_link();
  // Login, configuration, mode, legacy fold.
  Config c = setup_config(app);
  // The start-up lines.
  log_startup_lines(app, c);
  // Background jobs, not awaited.
  if (hooks.start_orphan_sweep) hooks.start_orphan_sweep(app);
  else start_orphan_sweep(app);
  if (hooks.start_gpu_detection) hooks.start_gpu_detection(app);
  else start_gpu_detection(app);
  // A left-over file of earlier versions.
  remove_gpu_bandwidth_file(app);
  // The tray.
  if (hooks.setup_tray) {
    auto st = hooks.setup_tray();
    if (!st.ok()) return err_text("tray: " + st.error());
  }
  // The close handling of window "main".
  if (hooks.watch_main_window) hooks.watch_main_window();
  return {};
}

ExitDecision on_exit_requested(Shell& shell, bool restart) {
  if (restart) return ExitDecision::Proceed;
  if (!shell.window_exists()) return ExitDecision::Proceed;
  std::optional<bool> visible = shell.window_visible();
  if (visible && *visible) {
    shell.hide_window();
    return ExitDecision::Cancel;
  }
  return ExitDecision::Proceed;
}

void on_exit(AppState& state) {
  engine::terminate_all_unlocked(state);
  engine::end_media_children();
}

}  // namespace orvanta::app
