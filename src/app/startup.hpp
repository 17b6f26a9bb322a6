#pragma once
// The display-free part of start-up, set-up and exit. The desktop shell builds the window, the
// tray and the services; everything here runs without a display and is driven by it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/folder_check.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "core/gpu_types.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::app {

using core::AppHandle;
using core::AppState;
using core::ConcurrencyMode;
using core::Config;
using core::Shell;

// Exit status of a start-up that cannot build the context or the application.
inline constexpr int kStartupFailureExit = 101;
// Stack of the thread that builds the application context.
inline constexpr std::size_t kContextStackBytes = 8'388'608;

// The mode stored in "config.json", when it is exactly "idle" or exactly "full".
std::optional<ConcurrencyMode> configured_mode(const Config& c);

// Folds the legacy engine keys into `enginePackages` when that map is absent: one "llama_cpp"
// entry {engineVersion or "", engineBuildNo} when engineBuildNo is present, otherwise an empty
// map. A present map is left as it is.
void fold_legacy_engine_packages(Config& c);

// "客户端启动 v0.4.9 | linux x86_64 | 引擎 {version} (build {buildNo}) | 模型目录 {dir} | 登录态恢复: {..}"
std::string startup_line(const Config& c, bool logged_in);
// "平台连接地址: ws={ws}, http={http}"
std::string platform_line(std::string_view ws, std::string_view http);
// "启动 GPU 检测: {model} total={vramMb}MB backend={label}"
std::string gpu_detection_line(const gpu::GpuInfo& g);

// The parts of set-up that belong to the desktop shell, in the order run_setup calls them. Every
// hook is optional; an absent one is skipped. The background jobs default to the real ones
// (sweep, GPU detection).
struct SetupHooks {
  std::function<Status<std::string>()> add_updater;           // the self-update service, before the logs
  std::function<void()> register_deep_link;                   // after the logs, before the configuration
  std::function<Status<std::string>()> setup_tray;            // after the background jobs
  std::function<void()> watch_main_window;                    // last
  std::function<void(const AppHandle&)> start_orphan_sweep;   // background job, not awaited
  std::function<void(const AppHandle&)> start_gpu_detection;  // background job, not awaited
};

// The "logs" folder, the log file and the rotation of "llama-server.log". The data folders are
// made this user's alone, save one refused for what lies above it, which is left as it is. The
// logs folder is made this user's alone and held to the folder rule
// (util::private_folder_refusal); one that breaks it gets no log file, with a warning naming why.
// Fails when the data directory cannot be resolved or the log file cannot be opened.
Status<std::string> setup_logs(const AppHandle& app);
// Restores the login, loads "config.json", applies the mode rule and the legacy
// fold and installs the configuration. Gives the installed configuration.
Config setup_config(const AppHandle& app);
// The folders the client keeps files in (the data folders, the models and engine folders of `c`;
// "run" and "logs" are judged where they are used) that break the one rule of
// core::folder_trust_error: that refusal for each, in that order.
std::vector<std::string> untrusted_folders(const AppHandle& app, const Config& c);
// The start-up line and the platform line, then a warning for each of untrusted_folders. Such a
// folder stays configured and its files stay as they are; what an engine would take from it is
// refused at the engine's start, with the same reason.
void log_startup_lines(const AppHandle& app, const Config& c);
// Removes "gpu_bandwidth.json" from the data directory, unless it is refused; every error is
// ignored.
void remove_gpu_bandwidth_file(const AppHandle& app);
// The GPU detection job: detects once and logs the detection line.
util::Task<void> gpu_detection_job(AppHandle app);
void start_gpu_detection(const AppHandle& app);
void start_orphan_sweep(const AppHandle& app);

// The whole set-up, in order: the engine and subsystem hooks, the updater, the logs, the deep-link
// scheme, the configuration, the start-up lines, the background jobs, the left-over file, the
// tray and the close handling. An error names the part that failed.
Status<std::string> run_setup(const AppHandle& app, const SetupHooks& hooks);

// Exit requested: while window "main" is visible the exit is cancelled and the window hidden;
// a restart, or a window that is hidden, missing or unreadable, lets the exit proceed.
enum class ExitDecision { Proceed, Cancel };
ExitDecision on_exit_requested(Shell& shell, bool restart);

// Exit: every engine child whose process lock is free now gets a termination signal, not
// waited for; an engine being started or stopped is left to the next start's orphan sweep.
void on_exit(AppState& state);

}  // namespace orvanta::app
