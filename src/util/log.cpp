#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "util/own_file.hpp"
#include "util/text.hpp"

namespace orvanta::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "Orvanta.log";
constexpr std::string_view kStem = "Orvanta";

// Writes all of data to fd, retrying short writes; errors are dropped (a log write never fails
// the caller).
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::tm utc_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// "Orvanta_YYYY-MM-DD_HH-MM-SS.log" or "Orvanta_YYYY-MM-DD_HH-MM-SS_NNN.log": rotated files sort
// by name in the order they were made.
bool is_rotated_name(std::string_view n) {
  constexpr std::string_view shape = "_dddd-dd-dd_dd-dd-dd";
  if (n.size() < kStem.size() + shape.size() + 4) return false;
  if (n.substr(0, kStem.size()) != kStem) return false;
  if (n.substr(n.size() - 4) != ".log") return false;
  std::string_view mid = n.substr(kStem.size(), n.size() - kStem.size() - 4);
  if (mid.size() != shape.size() && mid.size() != shape.size() + 4) return false;
  for (std::size_t i = 0; i < mid.size(); ++i) {
    char want = i < shape.size() ? shape[i] : (i == shape.size() ? '_' : 'd');
    char c = mid[i];
    if (want == 'd' ? (c < '0' || c > '9') : c != want) return false;
  }
  return true;
}

struct Sink {
  std::mutex mu;
  bool to_stdout = true;
  fs::path dir;
  int fd = -1;
  std::uintmax_t size = 0;
  std::shared_ptr<PageTarget> page;
  std::vector<std::shared_ptr<Capture::Impl>> captures;
  std::string last_stamp;  // of the latest rotation
  int last_seq = 0;
  bool torn = false;  // a cut-short line could not be taken back: the next line starts a fresh one

  // Appends one whole line to the file, or nothing of it. A write cut short (the disk filled up
  // partway) is taken back by truncating the file to where the line began; the lines after it,
  // once the disk has room again, start on a line of their own.
  void append_line_locked(std::string_view line) {
    std::string fresh;
    if (torn) {
      fresh.reserve(line.size() + 1);
      fresh.push_back('\n');
      fresh.append(line);
      line = fresh;
    }
    const off_t start = ::lseek(fd, 0, SEEK_END);
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == line.size()) {
      torn = false;
      size = start >= 0 ? static_cast<std::uintmax_t>(start) + done : size + done;
      return;
    }
    if (done > 0 && !(start >= 0 && ::ftruncate(fd, start) == 0)) torn = true;
  }

  Status<> open_locked() {
    fs::path p = dir / kFileName;
    // Never through a link or another name someone put there: only a file of the user's own.
    auto opened = util::open_own_for_append(p, 0600);
    if (!opened.ok()) {
      return err_text(fmt::format("cannot open log file {}: {}", p.string(), opened.error().message()));
    }
    size = opened.value().size;
    if (fd >= 0) ::close(fd);
    fd = opened.value().fd.release();
    torn = false;
    return {};
  }

  // Moves the current file aside under a date-and-time name, starts a new one and deletes the
  // oldest rotated files beyond the number kept.
  void rotate_locked() {
    std::tm tm = utc_now();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    // Several rotations within one second get increasing numbers, so the newest always sorts
    // last (even after an older one of the same second has been deleted).
    int seq = stamp == last_stamp ? last_seq + 1 : 0;
    std::error_code ec;
    fs::path target;
    for (; seq < 1000; ++seq) {
      target = dir / (seq == 0 ? fmt::format("{}_{}.log", kStem, stamp)
                               : fmt::format("{}_{}_{:03}.log", kStem, stamp, seq));
      if (!fs::exists(target, ec)) break;
    }
    if (seq >= 1000) {
      size = 0;
      return;
    }
    last_stamp = stamp;
    last_seq = seq;
    fs::rename(dir / kFileName, target, ec);
    if (ec) {
      size = 0;  // keep writing to the current file; try again after another full file
      return;
    }
    if (!open_locked().ok()) {
      ::close(fd);
      fd = -1;
    }
    prune_locked();
  }

  void prune_locked() {
    std::vector<std::string> rotated;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path name = it->path().filename();
      if (is_rotated_name(name.native())) rotated.push_back(name.native());
    }
    std::sort(rotated.begin(), rotated.end());
    const std::size_t keep = static_cast<std::size_t>(kFilesKept - 1);  // plus the current file
    if (rotated.size() <= keep) return;
    for (std::size_t i = 0; i + keep < rotated.size(); ++i) fs::remove(dir / rotated[i], ec);
  }
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> messages;
};

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string field_text(std::string_view s) {
  if (s.size() <= kMaxFieldBytes) return util::escape_control_chars(s);
  std::string out = util::escape_control_chars(util::cut_at_boundary(s, kMaxFieldBytes));
  out += fmt::format("…({} bytes)", s.size());
  return out;
}

void write(Level level, std::string_view module_given, std::string_view message_given) {
  if (level < Level::Info) return;
  // One line whatever it was given: the client's own texts hold no control characters, and
  // outside text that reached the message other than as a text argument is escaped here.
  const std::string module = util::escape_control_chars(module_given);
  const std::string message = util::escape_control_chars(message_given);
  std::tm tm = utc_now();
  std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, module, level_name(level), message);
  Sink& s = sink();
  std::shared_ptr<PageTarget> page;
  {
    std::lock_guard lk(s.mu);
    line.push_back('\n');
    if (s.fd >= 0) {
      if (s.size > kMaxFileBytes) s.rotate_locked();
      if (s.fd >= 0) s.append_line_locked(line);
    }
    if (s.to_stdout) write_all(STDOUT_FILENO, line);
    line.pop_back();
    for (auto& c : s.captures) {
      std::lock_guard clk(c->mu);
      c->lines.push_back(line);
      c->messages.emplace_back(message);
    }
    page = s.page;
  }
  if (page && *page) (*page)(level, module, message);
}

Status<> init_file(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  if (ec) {
    return err_text(fmt::format("cannot create log folder {}: {}", logs_dir.string(), ec.message()));
  }
  Sink& s = sink();
  std::lock_guard lk(s.mu);
  s.dir = logs_dir;
  auto st = s.open_locked();
  if (!st.ok()) return st;
  if (s.size > kMaxFileBytes) s.rotate_locked();
  return {};
}

void set_stdout(bool on) {
  Sink& s = sink();
  std::lock_guard lk(s.mu);
  s.to_stdout = on;
}

void set_page_target(PageTarget t) {
  Sink& s = sink();
  auto p = t ? std::make_shared<PageTarget>(std::move(t)) : nullptr;
  std::lock_guard lk(s.mu);
  s.page = std::move(p);
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  Sink& s = sink();
  std::lock_guard lk(s.mu);
  s.captures.push_back(impl_);
}

Capture::~Capture() {
  Sink& s = sink();
  std::lock_guard lk(s.mu);
  std::erase(s.captures, impl_);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lines;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lk(impl_->mu);
  return impl_->messages;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lk(impl_->mu);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

std::string url_for_log(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  std::string_view head = url.substr(0, cut == std::string_view::npos ? url.size() : cut);
  // Credentials in the authority ("user:secret@host") never reach a log either.
  std::size_t scheme = head.find("://");
  std::size_t auth_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t auth_end = head.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = head.size();
  std::size_t at = head.substr(auth_start, auth_end - auth_start).rfind('@');
  if (scheme != std::string_view::npos && at != std::string_view::npos) {
    return std::string(head.substr(0, auth_start)) + std::string(head.substr(auth_start + at + 1));
  }
  return std::string(head);
}

}  // namespace orvanta::log
