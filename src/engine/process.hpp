#pragma once
// The holder of one engine child: start (port reclaim, spawn, readiness wait), stop, the
// exit-time termination and the release. Always used through its ProcessHolder, an
// asynchronous mutex held across a whole start or stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/child.hpp"
#include "engine/engine_log.hpp"
#include "core/shell.hpp"
#include "engine/launch_spec.hpp"
#include "util/async.hpp"
#include "util/http.hpp"
#include "util/result.hpp"

namespace orvanta::core {
struct AppState;
}

namespace orvanta::engine {

// The error of a start on a retired holder.
inline constexpr std::string_view kRetiredText = "引擎实例已停用，不再启动";
// The error of a start while the holder's child still runs.
inline constexpr std::string_view kAlreadyRunningText = "引擎进程仍在运行，未重复启动";

class EngineProcess {
 public:
  explicit EngineProcess(std::shared_ptr<std::atomic<std::uint64_t>> generation);
  // Release: a child that is still known gets SIGTERM, without waiting; nothing is logged and
  // the generation stays.
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Fails with kAlreadyRunningText (and keeps the child) when a child is still running;
  // otherwise frees the port, refuses an executable that check_engine_executable refuses
  // (someone else could have planted or changed it), spawns the child with its output going to
  // the log through an EngineLogPipe and waits until it answers its health path. A child that
  // fails the readiness wait stays recorded; one that exits before it is ready fails the start
  // with a text naming LaunchSpec::asked, once its last output is in the log.
  // An engine of an earlier run found on the port is reported through app's link.
  util::Task<Status<>> start(core::AppHandle app, const LaunchSpec& launch_spec);
  // Advances the generation; kills (SIGKILL) and waits for a child.
  util::Task<void> stop();
  // Advances the generation; SIGTERM to a child, never waits.
  void terminate_sync();
  // Marks the holder as belonging to an instance that is out of service for good (taken down
  // or unloaded): every later start() fails with kRetiredText and spawns nothing.
  void retire() { retired_.store(true); }
  bool retired() const { return retired_.load(); }

  bool has_child() const { return static_cast<bool>(child_); }
  // Non-blocking status of the recorded child; nullopt without one.
  std::optional<ChildStatus> child_status() const;
  std::optional<pid_t> child_pid() const;
  const std::shared_ptr<ChildProcess>& child() const { return child_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& generation() const { return generation_; }
  // The child that the start of `generation` spawned, while it is still the recorded one;
  // null otherwise. Needs no lock: the watchdog reads it while a start or stop may hold it.
  std::shared_ptr<ChildProcess> child_of(std::uint64_t generation) const;

 private:
  // The failure of a memory kill advises by the selected mode.
  util::Task<Status<>> wait_until_ready(const LaunchSpec& launch_spec, inference::ConcurrencyMode mode);
  void record_child(std::shared_ptr<ChildProcess> child, std::uint64_t generation);

  std::shared_ptr<ChildProcess> child_;
  std::shared_ptr<EngineLogPipe> log_;  // the recorded child's output
  // A copy of child_ with the generation its start gave it, for readers without the lock.
  mutable std::mutex recorded_mu_;
  std::shared_ptr<ChildProcess> recorded_;
  std::uint64_t recorded_generation_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::atomic<bool> retired_{false};
};

// An asynchronous mutex around one EngineProcess, shared by the instance and the engine objects
// that talk to its child.
struct ProcessHolder {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(util::AsyncMutex::Guard g, EngineProcess* p) : g_(std::move(g)), p_(p) {}
    explicit operator bool() const { return g_.owns_lock(); }
    EngineProcess& operator*() const { return *p_; }
    EngineProcess* operator->() const { return p_; }
    void unlock() {
      g_.unlock();
      p_ = nullptr;
    }

   private:
    util::AsyncMutex::Guard g_;
    EngineProcess* p_ = nullptr;
  };

  explicit ProcessHolder(std::shared_ptr<std::atomic<std::uint64_t>> generation) : proc_(std::move(generation)) {}
  static std::shared_ptr<ProcessHolder> create(std::shared_ptr<std::atomic<std::uint64_t>> generation) {
    return std::make_shared<ProcessHolder>(std::move(generation));
  }

  util::Task<Guard> lock();
  // Empty guard when the holder is locked at this moment; never waits.
  Guard try_lock();
  bool is_locked() const { return mu_.is_locked(); }
  // See EngineProcess::retire; needs no lock.
  void retire() { proc_.retire(); }
  // See EngineProcess::child_of; needs no lock.
  std::shared_ptr<ChildProcess> child_of(std::uint64_t generation) const { return proc_.child_of(generation); }
  bool retired() const { return proc_.retired(); }

 private:
  util::AsyncMutex mu_;
  EngineProcess proc_;
};

using SharedProcess = std::shared_ptr<ProcessHolder>;

// Readiness window in seconds for the model files a launch loads: 60 without files, else
// 30 + min(max(MiB / 100, 30), 870) over the files' whole MiB (missing files count 0).
std::uint64_t ready_window_sec(const std::vector<std::filesystem::path>& paths);

// Health probes (readiness and the watchdog) need only the status: a GET with a total time
// limit that reads at most kProbeBodyBytes of whatever body follows. A 2xx head counts as
// alive even when the body is longer than that (the rest is not read).
inline constexpr std::size_t kProbeBodyBytes = 4096;
util::HttpRequest health_probe_request(std::string url, std::chrono::milliseconds limit);
bool probe_alive(const util::HttpResult& r);

// Exit handling: every registered instance whose process holder is free at this moment gets
// terminate_sync; a holder that is locked is left (the next start-up's sweep ends its child).
void terminate_all_unlocked(core::AppState& state);

}  // namespace orvanta::engine
