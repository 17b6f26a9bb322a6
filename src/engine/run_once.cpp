// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/run_once.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "auth/launch_config.hpp"
#include "core/folder_check.hpp"
#include "core/state.hpp"
#include "engine/exe_trust.hpp"
#include "engine/hooks.hpp"
#include "util/disk_space.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"
#include "util/text.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::engine::run_once {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLog = "engine";
// The longest sleep between two looks at the cancellation flag, so a cancelled run is noticed up
// to about five seconds late.
constexpr auto kTick = 5s;

// Guards g_children, which holds the children of all requests in progress so that they can be
// ended or counted from outside their coroutines.
std::mutex g_children_mu;
std::set<std::shared_ptr<ChildProcess>> g_children;

// Keeps the child of one request known until the request ends; a child still running then
// (the caller abandoned the request) is killed, and the runtime reaps it.
struct ChildTicket {
  std::shared_ptr<ChildProcess> child;
  explicit ChildTicket(std::shared_ptr<ChildProcess> c) : child(std::move(c)) {
    std::lock_guard g(g_children_mu);
    g_children.insert(child);
  }
  ~ChildTicket() {
    // A child that was waited for has been reaped and gets no signal, since the system may have
    // given its pid to another process. The signal goes out before the lock is taken; the entry is
    // dropped after it.
    if (!child->reaped()) child->signal(SIGKILL);
    std::lock_guard g(g_children_mu);
    g_children.erase(child);
  }
  ChildTicket(const ChildTicket&) = delete;
  ChildTicket& operator=(const ChildTicket&) = delete;
};

template <class T>
std::string out_of_range(std::string_view model_id, std::string_view key, T lo, T hi) {
  return fmt::format("模型 {} 配方键 {} 超出范围（{} 至 {}）", model_id, key, lo, hi);
}

std::uint64_t ms_since_epoch() {
  const auto since = util::clock().system_now().time_since_epoch();
  // A clock set before 1970 gives 0; the cast to unsigned would otherwise make a huge number of
  // it.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
}  // namespace

// Reads decimal digits with one optional leading plus; max itself is allowed. The test runs before
// the multiplication, so nothing wraps even at the 64-bit limit. With max 255 and v at 25, a next
// digit 5 passes because (255 - 5) / 10 is 25, while 6 fails because (255 - 6) / 10 is 24. A lone
// "+", a sign of minus and blanks give nullopt; leading zeros are fine.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // d past max first: a bound below 9 would otherwise wrap (max - d).
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Only "true", in any letter case, switches a flag on; "1" and "yes" count as off.
bool flag_on(std::string_view text) { return util::ascii_lower(text) == "true"; }

std::string recipe_missing(std::string_view model_id) {
  return fmt::format("模型 {} 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）", model_id);
}

// Only a missing key fails; an empty value is returned as it stands and left to the caller to
// judge.
Result<std::string> recipe_string(const EngineParams& m, std::string_view model_id, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return err_text(fmt::format("模型 {} 配方缺必填键 {}（服务端 model_meta.engineParams）", model_id, key));
  return it->second;
}

Result<std::uint64_t> recipe_number(const EngineParams& m, std::string_view model_id, std::string_view key,
                                    std::uint64_t lo, std::uint64_t hi) {
  auto text = recipe_string(m, model_id, key);
  if (!text.ok()) return make_err(std::move(text).error());
  // Parsed against the full 64-bit range rather than hi, so that a readable number outside lo to
  // hi gets the range message and only unreadable or overflowing text is called invalid.
  auto n = parse_number(text.value(), std::numeric_limits<std::uint64_t>::max());
  if (!n) return err_text(fmt::format("模型 {} 配方键 {} 非法数值", model_id, key));
  if (*n < lo || *n > hi) return err_text(out_of_range(model_id, key, lo, hi));
  return *n;
}

// Accepts an optional minus, digits and optionally a point with more digits. "-0.5" and "3" pass;
// ".5", "5.", "+1" and "1e3" do not. The form is checked by hand first because from_chars alone
// would also take "inf", "nan" and a missing digit on one side of the point.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  std::string_view rest = text;
  if (rest.front() == '-') rest.remove_prefix(1);
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Without a point, find gives npos and the first substr covers the whole remainder, so one check
  // serves both forms.
  const auto dot = rest.find('.');
  if (!digits(rest.substr(0, dot))) return std::nullopt;
  if (dot != std::string_view::npos && !digits(rest.substr(dot + 1))) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v == 0 ? 0.0 : v;  // no "-0"
}

// fmt writes the shortest text that reads back as the same double, so 0.1 stays "0.1" instead of
// gaining rounding digits.
std::string decimal_text(double v) { return fmt::format("{}", v); }

// The key is optional here: absent gives an empty optional and success, whereas a present but
// malformed or out-of-range value fails. Both bounds are included.
Result<std::optional<double>> recipe_decimal(const EngineParams& m, std::string_view model_id, std::string_view key,
                                             double lo, double hi) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::optional<double>();
  auto v = parse_decimal(it->second);
  if (!v) return err_text(fmt::format("模型 {} 配方键 {} 非法数值", model_id, key));
  if (!(*v >= lo && *v <= hi)) return err_text(out_of_range(model_id, key, lo, hi));
  return v;
}

// A leading minus is refused so that the value cannot be taken for an option on a command line.
// The permitted characters contain no slash, blank or quote.
bool safe_name(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '.';
  };
  return !text.empty() && text.size() <= kMaxNameBytes && text.front() != '-' &&
         std::all_of(text.begin(), text.end(), plain);
}

Result<std::optional<std::string>> recipe_name(const EngineParams& m, std::string_view model_id,
                                               std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::optional<std::string>();
  // The refused value is left out of the error text; only the model and the key are named.
  if (safe_name(it->second)) return std::optional<std::string>(it->second);
  return err_text(fmt::format("模型 {} 配方键 {} 取值不受支持", model_id, key));
}

Result<std::optional<std::string>> recipe_argument(const EngineParams& m, std::string_view model_id,
                                                   std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::optional<std::string>();
  const std::string& v = it->second;
  // The length is checked first, so the escaping below works on bounded text. An empty value
  // passes both checks.
  if (v.size() > kMaxArgumentBytes)
    return err_text(fmt::format("模型 {} 配方键 {} 超出范围（至多 {} 字节）", model_id, key, kMaxArgumentBytes));
  // Valid UTF-8 without a C0 or C1 control or DEL: what the log's escaping leaves as it is.
  if (util::escape_control_chars(v) != v) return err_text(fmt::format("模型 {} 配方键 {} 取值不受支持", model_id, key));
  return std::optional<std::string>(v);
}

Result<EngineParams> engine_params(const core::AppHandle& app, std::string_view model_id) {
  auto params = auth::cached_engine_params(app, model_id);
  // No cached entry and an empty one are the same failure to the caller.
  if (!params || params->empty()) return err_text(recipe_missing(model_id));
  return std::move(*params);
}

std::string run_id(const std::optional<std::string>& task_id) {
  if (task_id) return *task_id;
  return fmt::format("run-{}", ms_since_epoch());
}

// Every call goes through all the checks again, so a folder that changed since the last request is
// noticed before the next use.
Result<fs::path> private_dir(const core::AppHandle& app) {
  // The data folder judged right before anything is made or written there.
  auto data = core::data_folder_to_write(app);
  if (!data.ok()) return make_err(std::move(data).error());
  std::error_code ec;
  // A folder that already exists is no error here; ec is set only when it could not be made.
  fs::create_directories(data.value(), ec);
  if (ec) return err_text(fmt::format("app data dir: {}", os_error_text(ec.value())));
  const fs::path dir = data.value() / "run";
  if (const auto bad = util::make_private_dir(dir)) {
    // These two codes mean that the name is taken by something unusable, so the message shows the
    // path; other codes carry the system's own text.
    if (bad == std::errc::not_a_directory || bad == std::errc::operation_not_permitted)
      return err_text(fmt::format("私有临时目录不可用: {}", util::path_text(dir)));
    return err_text(os_error_text(bad.value()));
  }
  // The engine writes its output there and the client reads it back by name.
  if (auto fault = util::folder_fault(dir)) return err_text(fmt::format("私有临时目录不安全：{}", fault->why_zh()));
  return dir;
}

Result<fs::path> private_path(const core::AppHandle& app, std::string_view name) {
  auto dir = private_dir(app);
  if (!dir.ok()) return make_err(std::move(dir).error());
  return util::safe_join(dir.value(), name);
}

util::DiskFloor private_disk_floor(const core::AppHandle& app) {
  return util::DiskFloor(kPrivateDiskFloorBytes, hooks(app)->private_free_bytes);
}

// Replaces the file at path with a new one readable by its owner only. The whole size is checked
// against the disk floor before the old file is touched, so a refusal at that point leaves it in
// place. After that, each failure removes the partial file. Empty input makes an empty file.
Status<> write_private_file(const fs::path& path, std::string_view bytes, util::DiskFloor floor) {
  const auto no_room = [&] { return err_text(floor.text() + "，未写入"); };
  if (!floor.room_for(path.parent_path(), bytes.size())) return no_room();
  // The old file is removed instead of truncated, because the exclusive open below demands that
  // the name be free. A file that was not there is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err_text(os_error_text(errno));
  // O_EXCL makes the open fail if anything, a symbolic link included, took the name after the
  // unlink; O_CLOEXEC keeps the descriptor out of spawned children.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err_text(os_error_text(errno));
  // For use only while fd is open, since it closes the descriptor as well as removing the file.
  auto fail = [&](Status<> why) {
    ::close(fd);
    ::unlink(path.c_str());
    return why;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Asked again before each step, because other writers can use up the disk while this one runs.
    if (!floor.keeps(fd, path, done)) return fail(no_room());
    const std::size_t step = std::min<std::size_t>(bytes.size() - done, util::DiskFloor::kFloorStep);
    const ssize_t n = ::write(fd, bytes.data() + done, step);
    if (n < 0) {
      // An interrupted write stored nothing, so the same offset is tried again. A short write
      // simply advances done by what was taken.
      if (errno == EINTR) continue;
      return fail(err_text(os_error_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write error, so its result counts. The fail helper is not used here
  // because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int e = errno;
    ::unlink(path.c_str());
    return err_text(os_error_text(e));
  }
  return {};
}

// Takes the overload that reports through ec, so a missing or undeletable file does not throw; the
// destructor below depends on that.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

FileSweeper::~FileSweeper() {
  for (const auto& p : paths_) remove_quietly(p);
}

Result<LogFds> open_engine_log(const core::AppHandle& app, std::string_view name) {
  auto pipe = EngineLogPipe::open(app, name);
  if (!pipe.ok()) return make_err(std::move(pipe).error());
  LogFds fds;
  fds.name = std::string(name);
  fds.pipe = std::move(pipe).value();
  // Both streams of the child share one descriptor, so its normal and error output land in the
  // same log. The pipe owns it, and run_child has the pipe close it after the spawn.
  fds.out = fds.err = fds.pipe->writer();
  return fds;
}

// A child ended by a signal has no exit status; -1 stands apart from the 0 to 255 of a normal
// exit.
int exit_code_of(const ExitInfo& info) { return info.signaled ? -1 : info.code; }

namespace {

// The wait for a spawned child of a run: its exit, or its kill at the cancellation or the deadline.
util::Task<Result<ExitInfo>> await_run(core::AppHandle app, const RunSpec& run_spec,
                                       std::shared_ptr<ChildProcess> child) {
  using namespace boost::asio::experimental::awaitable_operators;
  util::Clock& clk = util::clock();
  // A time-out too large to add is as good as none.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(run_spec.timeout_secs(), 100ull * 365 * 24 * 3600));
  // The cap of 3153600000 seconds is about 3.15e18 nanoseconds, below the 9.22e18 that a signed
  // 64-bit count holds, which leaves room for the clock's own value.
  const auto deadline = clk.now() + limit;
  for (;;) {
    // The ticker: its first tick comes right after the start.
    if (run_spec.task_id() && core::is_cancelled(app, *run_spec.task_id())) {
      // The exit is awaited only if signal returns true, but the run is reported as cancelled
      // either way. Cancellation is tested before the deadline, so it wins when both apply.
      if (child->signal(SIGKILL)) {
        auto reap = child->wait();
        (void)co_await std::move(reap);
      }
      log::info(kLog, "{} killed: task cancelled", run_spec.tool());
      co_return err_text("task cancelled");
    }
    const auto now = clk.now();
    if (now >= deadline) {
      child->signal(SIGKILL);
      // Waits for the killed child to be reaped before returning, so the caller does not clean up
      // files while it is still running.
      auto reap = child->wait();
      (void)co_await std::move(reap);
      log::warn(kLog, "{} killed after {}s", run_spec.tool(), run_spec.timeout_secs());
      co_return err_text(run_spec.timeout_text);
    }
    // Cut short near the end so that the deadline is met closely: a limit of 12 seconds sleeps 5,
    // 5 and then 2.
    const auto nap = std::min<std::chrono::steady_clock::duration>(kTick, deadline - now);
    // The operator cancels whichever side loses, so each round starts a new wait on the same
    // child. Index 0 is the child's exit; index 1 means the nap ended and the checks run again.
    auto race = child->wait() || clk.sleep(nap);
    auto woke = co_await std::move(race);
    if (woke.index() == 0) co_return std::get<0>(woke);
  }
}

}  // namespace

Result<std::filesystem::path> RunSpec::file(std::string_view name) const {
  auto p = util::safe_join(work_dir_, name);
  if (!p.ok()) return make_err(std::move(p).error());
  return std::move(p).value();
}

// The path is returned only once all bytes are written, so a caller can pass it to the child
// directly.
Result<std::filesystem::path> RunSpec::write_file(const core::AppHandle& app, std::string_view name,
                                                  std::string_view bytes) const {
  auto p = file(name);
  if (!p.ok()) return make_err(std::move(p).error());
  auto written = write_private_file(p.value(), bytes, private_disk_floor(app));
  if (!written.ok()) return make_err(std::move(written).error());
  return std::move(p).value();
}

Result<std::string> RunSpec::read_output(const std::filesystem::path& path) const {
  // Only a file directly in the work folder is read; the parent must match exactly, so one in a
  // subfolder is refused too.
  if (path.parent_path() != work_dir_) return err_text(fmt::format("{}: 不在私有目录 run/ 中", util::path_text(path)));
  return util::read_stored_file(path, output_max_bytes_);
}

// Checks the files, spawns, waits, drains the log and then judges the exit. run_spec lives in this
// coroutine's frame, but log is a reference and must outlast the task.
util::Task<Status<>> run_child(core::AppHandle app, RunSpec run_spec, const LogFds& log) {
  auto trusted = check_engine_executable(run_spec.exe(), run_spec.engine_root());
  if (!trusted.ok())
    co_return err_text(fmt::format("启动 {} 失败（{}）: {}", run_spec.tool(), run_spec.exe(), trusted.error()));
  for (const auto& f : run_spec.model_files())
    if (auto refused = util::untrusted_file_error(f)) co_return err_text(std::move(*refused));
  // opts points at the checked executable held in trusted, so trusted has to stay alive until the
  // spawn is done.
  SpawnOptions opts{run_spec.exe(), run_spec.args, {}, log.out, log.err, &trusted.value()};
  auto ex = co_await boost::asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(ex, opts);
  // The pipe's write end is the child's alone from here: the copy ends with it.
  if (log.pipe) log.pipe->close_writer();
  if (!spawned.ok()) co_return err_text(fmt::format("启动 {} 失败（{}）: {}", run_spec.tool(), run_spec.exe(), spawned.error()));
  // From here each way out, including the caller dropping the coroutine, passes the ticket's
  // destructor, which kills a child still running.
  ChildTicket ticket(std::move(spawned).value());
  auto wait = await_run(app, run_spec, ticket.child);
  auto exit = co_await std::move(wait);
  // Comes before the result is judged, so the output is already in the log when an error text
  // refers to it, also after a cancellation or time-out.
  if (log.pipe) co_await log.pipe->drained();
  if (!exit.ok()) co_return make_err(std::move(exit).error());
  // Whatever it left behind, a run that did not end with status 0 failed.
  if (exit->signaled || exit->code != 0)
    co_return err_text(fmt::format("{} 退出码 {}（详见 {}）", run_spec.tool(), exit_code_of(exit.value()), log.name));
  co_return Status<>{};
}

// Only sends the signal and does not wait. The entries stay until their tickets end, and a run
// still waiting sees a signalled exit and fails with code -1.
void end_request_children() {
  std::lock_guard g(g_children_mu);
  for (const auto& c : g_children)
    if (!c->reaped()) c->signal(SIGKILL);
}

// Counts by reaping, so a child that was just killed is still included until its exit has been
// collected.
std::size_t running_request_children() {
  std::lock_guard g(g_children_mu);
  std::size_t n = 0;
  for (const auto& c : g_children)
    if (!c->reaped()) ++n;
  return n;
}

}  // namespace orvanta::engine::run_once
