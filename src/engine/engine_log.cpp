// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/engine_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/folder_check.hpp"
#include "core/shell.hpp"
#include "engine/child.hpp"
#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "engine::log";

// Shifts the generations of `log` (.log.3 dropped, .log.2 -> .log.3, .log.1 -> .log.2, the log
// -> .log.1), once its folder still keeps the folder rule (it was judged as the log was opened,
// and a rename there must not go through what someone else put in its place since); false when
// the folder does not or a rename failed.
bool shift_log_generations(const fs::path& log) {
  if (util::folder_fault(log.parent_path())) return false;
  auto generation = [&log](int n) {
    fs::path p = log;
    p.replace_extension("log." + std::to_string(n));
    return p;
  };
  std::error_code ec;
  fs::remove(generation(kEngineLogGenerations), ec);
  bool ok = true;
  for (int n = kEngineLogGenerations - 1; n >= 1; --n) {
    fs::rename(generation(n), generation(n + 1), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) ok = false;
  }
  fs::rename(log, generation(1), ec);
  return ok && !ec;
}

// One log file and its size, shared by every pipe that writes into it.
class LogFile {
 public:
  LogFile(fs::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file for appending; the system's errno when it cannot.
  // Never through a link or another name someone put there: only a file of the user's own.
  int open_locked() {
    auto opened = util::open_own_for_append(path_, 0600);
    if (!opened.ok()) return opened.error().value();
    size_ = opened.value().size;
    if (fd_ >= 0) ::close(fd_);
    fd_ = opened.value().fd.release();
    return 0;
  }
  // Opened afresh for every new writer: the name may have been moved (a rotation at an engine's
  // start) or removed since the file was last opened.
  int open() {
    std::lock_guard g(mu_);
    return open_locked();
  }

  // Rotates the file once it has reached its size, before a writer opens it (an engine's start).
  void rotate_if_full() {
    std::lock_guard g(mu_);
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (ec || size < limit_) return;
    log::info(kLog, "引擎日志超 {}MB，执行轮转", limit_ / 1'048'576);
    if (!shift_log_generations(path_)) log::warn(kLog, "引擎日志轮转失败，继续 append（下次启动重试）");
    // A writer that still has the file open goes on in the file it renamed: it opens the name afresh.
    if (fd_ >= 0 && open_locked() != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Appends a piece, rotating first when it would take the file past its size. A write the
  // disk refuses is dropped (the engine's output is never held up by its log).
  void append(std::string_view piece) {
    std::lock_guard g(mu_);
    if (size_ > 0 && piece.size() > limit_ - std::min(limit_, size_)) rotate_locked();
    if (fd_ < 0) return;
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_ += static_cast<std::uintmax_t>(n);
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  void rotate_locked() {
    if (!shift_log_generations(path_) && fd_ >= 0) {
      // The name could not be moved: the file is emptied instead, so it never passes its size.
      if (::ftruncate(fd_, 0) == 0) size_ = 0;
      return;
    }
    if (open_locked() != 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  std::mutex mu_;
  fs::path path_;
  std::uintmax_t limit_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// The writer of each log path that some pipe still uses.
std::shared_ptr<LogFile> shared_log_file(const fs::path& path, std::uintmax_t limit) {
  static std::mutex mu;
  static auto* files = new std::map<std::string, std::weak_ptr<LogFile>>();  // never destroyed
  std::lock_guard g(mu);
  auto& slot = (*files)[path.native()];
  if (auto f = slot.lock()) return f;
  std::erase_if(*files, [](const auto& e) { return e.second.expired(); });
  auto f = std::make_shared<LogFile>(path, limit);
  (*files)[path.native()] = f;
  return f;
}

}  // namespace

struct EngineLogPipe::State {
  int reader = -1;
  std::shared_ptr<LogFile> file;
  std::atomic<bool> done{false};
  util::Notify ended;
};

namespace {

// The copy: from the pipe into the log until every write end is closed.
void copy_until_closed(std::shared_ptr<EngineLogPipe::State> st) {
  static constexpr std::size_t kPiece = 65536;
  ::pthread_setname_np(::pthread_self(), "orv-englog");
  auto buf = std::make_unique<char[]>(kPiece);
  for (;;) {
    const ssize_t n = ::read(st->reader, buf.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    st->file->append(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  ::close(st->reader);
  st->reader = -1;
  st->done.store(true);
  st->ended.notify_waiters();
}

}  // namespace

namespace {

// The log `name` in the data folder's logs/: the data folder judged right before anything there
// is made or used, then logs/ made when `make` (mode 0700, as the data folder when missing) and
// held to the folder rule, as the client's own log is.
Result<fs::path> judged_log_path(const core::AppHandle& app, std::string_view name, bool make) {
  auto data = core::data_folder_to_write(app);
  if (!data.ok()) return make_err(std::move(data).error());
  const fs::path folder = data.value() / "logs";
  if (make) {
    for (const fs::path& dir : {data.value(), folder})
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err_text(fmt::format("无法创建日志目录: {}", os_error_text(errno)));
  }
  if (auto fault = util::folder_fault(folder)) return err_text("日志目录不安全：" + fault->why_zh());
  return util::safe_join(folder, name);
}

}  // namespace

Result<fs::path> engine_log_path(const core::AppHandle& app, std::string_view name) {
  return judged_log_path(app, name, false);
}

void rotate_engine_log(const core::AppHandle& app, std::string_view name) {
  if (auto path = judged_log_path(app, name, false); path.ok())
    shared_log_file(path.value(), kEngineLogRotateBytes)->rotate_if_full();
}

Result<std::shared_ptr<EngineLogPipe>> EngineLogPipe::open(const core::AppHandle& app, std::string_view name,
                                                           std::uintmax_t rotate_bytes) {
  auto log = judged_log_path(app, name, true);
  if (!log.ok()) return make_err(std::move(log).error());
  auto file = shared_log_file(log.value(), rotate_bytes);
  file->rotate_if_full();
  if (int err = file->open(); err != 0) return err_text(fmt::format("无法打开日志文件: {}", os_error_text(err)));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err_text(os_error_text(errno));
  auto st = std::make_shared<State>();
  st->reader = fds[0];
  st->file = std::move(file);
  try {
    std::thread(copy_until_closed, st).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err_text(os_error_text(e.code().value()));
  }
  return std::shared_ptr<EngineLogPipe>(new EngineLogPipe(fds[1], std::move(st)));
}

EngineLogPipe::~EngineLogPipe() { close_writer(); }

void EngineLogPipe::close_writer() {
  if (writer_ >= 0) ::close(writer_);
  writer_ = -1;
}

bool EngineLogPipe::finished() const { return state_->done.load(); }

util::Task<bool> EngineLogPipe::drained(std::chrono::milliseconds limit) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto st = state_;
  auto ticket = st->ended.ticket();
  if (st->done.load()) co_return true;
  // Real time: the copy runs on its own thread, whatever clock the caller's steps follow.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto race = st->ended.notified(ticket) || timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(race);
  co_return st->done.load();
}

}  // namespace orvanta::engine
