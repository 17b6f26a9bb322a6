// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <system_error>

#include "core/state.hpp"
#include "engine/exe_trust.hpp"
#include "engine/port_reclaim.hpp"
#include "engine/types.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"

namespace orvanta::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLog = "engine::process";

}  // namespace

EngineProcess::EngineProcess(std::shared_ptr<std::atomic<std::uint64_t>> generation)
    : generation_(std::move(generation)) {
  if (!generation_) generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
}

EngineProcess::~EngineProcess() {
  if (auto c = std::move(child_); c && !c->reaped()) c->signal(SIGTERM);
}

std::optional<ChildStatus> EngineProcess::child_status() const {
  if (!child_) return std::nullopt;
  return child_->try_status();
}

std::optional<pid_t> EngineProcess::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

util::Task<Status<>> EngineProcess::start(core::AppHandle app, const LaunchSpec& launch_spec) {
  // An instance out of service for good never gets an engine again.
  if (retired_.load()) co_return err_text(std::string(kRetiredText));
  // A child that still runs is kept as it is, and the start fails: it was launched with
  // another start's arguments, which the caller would otherwise take for its own.
  if (child_ && child_->try_status() == ChildStatus::Running) {
    log::warn(kLog, "engine process already running, start refused (port {})", launch_spec.port);
    co_return err_text(std::string(kAlreadyRunningText));
  }

  // The port.
  auto reclaimed = co_await reclaim_port_if_occupied(app, launch_spec.port);
  if (!reclaimed.ok()) co_return err_text(fmt::format("引擎端口回收失败: {}", reclaimed.error()));

  // The executable (following links; any existing entry passes).
  struct stat st;
  if (::stat(launch_spec.exe.c_str(), &st) != 0)
    co_return err_text(fmt::format("引擎可执行文件不存在: {}（请先在设置中安装对应引擎运行时）", launch_spec.exe));
  // Only a program that nobody else can have planted or changed, and run as it was checked.
  auto trusted = check_engine_executable(launch_spec.exe, launch_spec.engine_root);
  if (!trusted.ok()) co_return make_err(std::move(trusted).error());
  // Only model files nobody else can have put in the models folder.
  for (const auto& f : launch_spec.model_files)
    if (auto refused = util::untrusted_file_error(f)) co_return err_text(std::move(*refused));

  // The log, which the child's standard output and error reach through a pipe: in the data
  // folder, judged right here, so a refused one fails the start with its own refusal and nothing
  // is made, renamed or removed there.
  auto log = EngineLogPipe::open(app, launch_spec.log_file);
  if (!log.ok()) co_return make_err(std::move(log).error());

  // Spawn; the client's copy of the pipe's write end goes right after.
  const int to_log = log.value()->writer();
  SpawnOptions opts{launch_spec.exe, launch_spec.args, launch_spec.env, to_log, to_log, &trusted.value()};
  opts.memory_kills_root = launch_spec.memory_root.empty() ? fs::path("/") : launch_spec.memory_root;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(ex, opts);
  log.value()->close_writer();
  if (!spawned.ok()) co_return err_text(fmt::format("启动引擎进程失败（{}）: {}", launch_spec.exe, spawned.error()));

  // Record it; an earlier, exited child is dropped without a signal.
  child_ = std::move(spawned).value();
  log_ = std::move(log).value();
  std::uint64_t gen = generation_->fetch_add(1) + 1;
  record_child(child_, gen);

  log::info(kLog, "engine spawned (generation {}, port {}), waiting ready (window {}s)...", gen, launch_spec.port,
            launch_spec.ready_window);

  // Readiness; on failure the child stays recorded and running.
  auto ready = co_await wait_until_ready(launch_spec, app.state->concurrency_mode.get());
  if (!ready.ok()) co_return ready;

  log::info(kLog, "engine ready on port {}", launch_spec.port);
  co_return Status<>{};
}

void EngineProcess::record_child(std::shared_ptr<ChildProcess> child, std::uint64_t generation) {
  std::lock_guard g(recorded_mu_);
  recorded_ = std::move(child);
  recorded_generation_ = generation;
}

std::shared_ptr<ChildProcess> EngineProcess::child_of(std::uint64_t generation) const {
  std::lock_guard g(recorded_mu_);
  return recorded_ && recorded_generation_ == generation ? recorded_ : nullptr;
}

util::Task<Status<>> EngineProcess::wait_until_ready(const LaunchSpec& launch_spec, inference::ConcurrencyMode mode) {
  using namespace asio::experimental::awaitable_operators;
  const std::string url = fmt::format("http://127.0.0.1:{}{}", launch_spec.port, launch_spec.health_path);
  util::HttpClient& client = util::HttpClient::shared();
  auto child = child_;
  // An exited child's last words reach the log before its failure is told (a caller reads them).
  auto log = log_;
  // Named in terms of what was asked, so that a context or a model the machine cannot take shows.
  auto exit_text = [&launch_spec, mode](const ExitInfo& info) {
    std::string text = info.memory_kill ? fmt::format("{}（{}）", kMemoryKillText, info.describe())
                                        : fmt::format("引擎进程在就绪前已退出（{}）", info.describe());
    if (!launch_spec.asked.empty())
      text += fmt::format("，启动所请求: {}（详见 {}）", launch_spec.asked, launch_spec.log_file);
    if (info.memory_kill) text += fmt::format("。{}", memory_kill_advice(mode));
    return text;
  };

  for (std::uint64_t attempt = 1; attempt <= launch_spec.ready_window; ++attempt) {
    // A child that exits ends the wait at once instead of after the whole window.
    if (child) {
      auto race = util::sleep_for(1s) || child->wait();
      auto woke = co_await std::move(race);
      if (woke.index() == 1) {
        if (log) co_await log->drained();
        co_return err_text(exit_text(std::get<1>(woke)));
      }
    } else {
      co_await util::sleep_for(1s);
    }

    auto op = client.send(health_probe_request(url, 2s));
    auto r = co_await std::move(op);
    if (probe_alive(r)) co_return Status<>{};
    if (child && child->try_status() == ChildStatus::Exited) {
      auto info = co_await child->wait();
      if (log) co_await log->drained();
      co_return err_text(exit_text(info));
    }
    log::debug(kLog, "engine not ready yet (attempt {})", attempt);
  }
  co_return err_text(fmt::format("引擎 {}s 内未就绪（{}）", launch_spec.ready_window, url));
}

util::HttpRequest health_probe_request(std::string url, std::chrono::milliseconds limit) {
  util::HttpRequest rq;
  rq.method = "GET";
  rq.url = std::move(url);
  rq.total_timeout = limit;
  rq.no_proxy = true;
  rq.max_body_bytes = kProbeBodyBytes;
  return rq;
}

bool probe_alive(const util::HttpResult& r) {
  const util::HttpHead* head = nullptr;
  if (r.ok()) head = &r.value().head;
  else if (r.error().kind == util::HttpError::Kind::BodyTooLarge && r.error().head) head = &*r.error().head;
  return head && util::is_success(head->status);
}

util::Task<void> EngineProcess::stop() {
  generation_->fetch_add(1);
  record_child(nullptr, 0);
  auto c = std::move(child_);
  if (!c) co_return;
  c->signal(SIGKILL);
  co_await c->wait();
  log::info(kLog, "engine process stopped");
}

void EngineProcess::terminate_sync() {
  generation_->fetch_add(1);
  record_child(nullptr, 0);
  auto c = std::move(child_);
  if (!c) return;
  if (!c->reaped()) {
    c->signal(SIGTERM);
    log::info(kLog, "engine terminated synchronously on exit, pid={}", c->pid());
  }
}

util::Task<ProcessHolder::Guard> ProcessHolder::lock() {
  auto g = co_await mu_.lock();
  co_return Guard(std::move(g), &proc_);
}

ProcessHolder::Guard ProcessHolder::try_lock() {
  auto g = mu_.try_lock();
  if (!g) return Guard();
  return Guard(std::move(g), &proc_);
}

std::uint64_t ready_window_sec(const std::vector<fs::path>& paths) {
  if (paths.empty()) return 60;
  std::uint64_t mib = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (!ec) mib += size / 1'048'576;
  }
  return 30 + std::min<std::uint64_t>(std::max<std::uint64_t>(mib / 100, 30), 870);
}

void terminate_all_unlocked(core::AppState& state) {
  auto snapshot = state.engines.with([](const std::map<std::string, std::shared_ptr<EngineInstance>>& m) {
    std::vector<std::shared_ptr<EngineInstance>> v;
    v.reserve(m.size());
    for (const auto& [id, inst] : m) v.push_back(inst);
    return v;
  });
  for (const auto& inst : snapshot) {
    if (!inst || !inst->process) continue;
    if (auto g = inst->process->try_lock()) g->terminate_sync();
  }
}

}  // namespace orvanta::engine
