#include "engine/exe_trust.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;

CheckedProgram::CheckedProgram(CheckedProgram&& o) noexcept
    : file_(std::exchange(o.file_, -1)), folder_(std::exchange(o.folder_, -1)), name_(std::move(o.name_)),
      missing_(o.missing_) {}

CheckedProgram& CheckedProgram::operator=(CheckedProgram&& o) noexcept {
  if (this != &o) {
    close_all();
    file_ = std::exchange(o.file_, -1);
    folder_ = std::exchange(o.folder_, -1);
    name_ = std::move(o.name_);
    missing_ = o.missing_;
  }
  return *this;
}

CheckedProgram::~CheckedProgram() { close_all(); }

void CheckedProgram::close_all() {
  if (file_ >= 0) ::close(file_);
  if (folder_ >= 0) ::close(folder_);
  file_ = folder_ = -1;
}

namespace {

constexpr std::string_view kLog = "engine::exe_trust";
// As many symbolic links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Why a program may not run: the page's text and the log's.
struct Refusal {
  std::string zh;
  std::string en;
};

Err<std::string> refuse(const fs::path& exe, const Refusal& r) {
  log::warn(kLog, "engine executable refused: {}: {}", util::path_text(exe), r.en);
  return err_text(fmt::format("引擎程序未通过安全检查，已拒绝运行：{}", r.zh));
}

Refusal outside_root(const fs::path& p, const fs::path& root) {
  const std::string text = util::path_text(p);
  const std::string root_text = util::path_text(root);
  return {fmt::format("{} 指向引擎目录 {} 之外", text, root_text),
          fmt::format("{} leads out of the engine root {}", text, root_text)};
}

Refusal unreadable(const fs::path& p, int err) {
  const std::string text = util::path_text(p);
  return {fmt::format("无法检查 {}（{}）", text, util::os_error_zh(err)),
          fmt::format("{} cannot be checked: {}", text, std::generic_category().message(err))};
}

// Where an entry lies: above the engine root (on the way to it), or the root and below.
enum class Zone { Above, Inside };

// An entry on the way: the user's or root's, and writable by nobody else. Above the root a
// sticky folder of root's may be open to all: there nobody but the owner of an entry can move
// or remove it.
std::optional<Refusal> judge(const fs::path& p, const struct stat& st, Zone zone) {
  const std::string text = util::path_text(p);
  const bool above = zone == Zone::Above;
  const std::string zh = above ? "引擎目录所在路径上的 " + text : text;
  const std::string en = above ? text + ", on the way to the engine root," : text;
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Refusal{fmt::format("{} 不属于当前用户或 root", zh),
                   fmt::format("{} is owned by uid {}, neither this user nor root", en, st.st_uid)};
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky_of_root = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if (open_to_others && !(above && S_ISDIR(st.st_mode) && sticky_of_root))
    return Refusal{fmt::format("{} 可被同组或其他用户写入", zh),
                   fmt::format("{} is writable by group or others (mode {:o})", en, st.st_mode & 07777)};
  return std::nullopt;
}

// The entries of a path after its root, without empty ones and ".".
std::deque<std::string> entries_of(const fs::path& p) {
  std::deque<std::string> out;
  for (const auto& e : p.relative_path()) {
    std::string s = e.native();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// The entries of an absolute path after those of `base`, when it starts with all of them.
std::optional<std::deque<std::string>> entries_below(const fs::path& p, const fs::path& base) {
  if (!p.is_absolute()) return std::nullopt;
  auto rest = entries_of(p);
  const auto head = entries_of(base);
  if (head.size() > rest.size()) return std::nullopt;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (rest[i] != head[i]) return std::nullopt;
  rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return rest;
}

// An owned descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The target of the link `name` in the folder `dir`.
Result<fs::path, int> read_link_at(int dir, const std::string& name) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
  if (n < 0) return make_err(errno);
  if (static_cast<std::size_t>(n) >= buf.size()) return make_err(ENAMETOOLONG);
  buf.resize(static_cast<std::size_t>(n));
  return fs::path(buf);
}

// Where one step of the walk leaves it: going on (nullopt), or done with this answer.
using Outcome = std::optional<Result<CheckedProgram>>;

// The walk by descriptor: the folders entered so far, from the file system's root down, each
// opened on the one before it.
class Walk {
 public:
  Walk(fs::path exe, fs::path named) : exe_(std::move(exe)), named_(std::move(named)) {}

  // Down to the engine root, following links as the system does; the root is judged last.
  Outcome reach_root() {
    Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top.fd < 0) return refuse(exe_, unreadable("/", errno));
    rest_ = entries_of(named_);
    if (auto r = enter(std::move(top), "", rest_.empty() ? Zone::Inside : Zone::Above)) return r;
    while (!rest_.empty()) {
      const std::string name = std::move(rest_.front());
      rest_.pop_front();
      if (name == "..") {
        if (chain_.size() > 1) pop();
        continue;
      }
      auto step = open_entry(name, Zone::Above);
      if (step) return step;
      if (S_ISLNK(st_.st_mode)) {
        auto target = read_link_at(chain_.back().fd, name);
        if (!target.ok()) return refuse(exe_, unreadable(here() / name, target.error()));
        if (++links_ > kMaxLinks) return refuse(exe_, unreadable(here() / name, ELOOP));
        if (target->is_absolute()) truncate(1);
        splice(entries_of(*target));
        continue;
      }
      if (!S_ISDIR(st_.st_mode)) return Result<CheckedProgram>(CheckedProgram(ENOTDIR));
      if (auto r = enter(std::move(entry_), name, rest_.empty() ? Zone::Inside : Zone::Above)) return r;
    }
    // The root itself, as the root: also when the way first passed it as a folder above (".."
    // after it).
    struct stat st;
    if (::fstat(chain_.back().fd, &st) != 0) return refuse(exe_, unreadable(here(), errno));
    if (auto r = judge(here(), st, Zone::Inside)) return refuse(exe_, *r);
    root_depth_ = chain_.size();
    top_ = here();
    return std::nullopt;
  }

  // From the root down to the program, which must stay inside the root.
  Result<CheckedProgram> reach_program(std::deque<std::string> rest) {
    rest_ = std::move(rest);
    while (!rest_.empty()) {
      const std::string name = std::move(rest_.front());
      rest_.pop_front();
      if (name == "..") {
        if (chain_.size() == root_depth_) return refuse(exe_, outside_root(exe_, named_));
        pop();
        continue;
      }
      if (auto step = open_entry(name, Zone::Inside)) return std::move(*step);
      if (S_ISLNK(st_.st_mode)) {
        if (auto r = follow(name)) return refuse(exe_, *r);
        continue;
      }
      if (auto r = judge(here() / name, st_, Zone::Inside)) return refuse(exe_, *r);
      if (rest_.empty()) return CheckedProgram(entry_.release(), chain_.back().release(), name);
      if (!S_ISDIR(st_.st_mode)) return CheckedProgram(ENOTDIR);
      chain_.push_back(std::move(entry_));
      names_.push_back(name);
    }
    // The path ends on a folder, which the system refuses to run.
    return CheckedProgram(EACCES);
  }

 private:
  // The resolved path of the folder last entered.
  fs::path here() const {
    fs::path p = "/";
    for (const auto& s : names_) p /= s;
    return p;
  }

  void pop() {
    chain_.pop_back();
    if (!names_.empty()) names_.pop_back();
  }
  void truncate(std::size_t depth) {
    while (chain_.size() > depth) pop();
  }
  void splice(const std::deque<std::string>& next) { rest_.insert(rest_.begin(), next.begin(), next.end()); }

  // Judges a folder on the way and enters it.
  Outcome enter(Fd dir, const std::string& name, Zone zone) {
    struct stat st;
    const fs::path p = name.empty() ? here() : here() / name;
    if (::fstat(dir.fd, &st) != 0) return refuse(exe_, unreadable(p, errno));
    // The root is judged once reached.
    if (zone == Zone::Above)
      if (auto r = judge(p, st, zone)) return refuse(exe_, *r);
    chain_.push_back(std::move(dir));
    if (!name.empty()) names_.push_back(name);
    return std::nullopt;
  }

  // Opens the entry `name` of the current folder without following it into entry_ and st_.
  // Above the root a link is judged by its owner: in a sticky folder its owner may change it.
  Outcome open_entry(const std::string& name, Zone zone) {
    entry_ = Fd(::openat(chain_.back().fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry_.fd < 0 || ::fstat(entry_.fd, &st_) != 0) {
      const int err = errno;
      // Nothing there to run: the start reports that itself.
      if (err == ENOENT || err == ENOTDIR) return Result<CheckedProgram>(CheckedProgram(err));
      return refuse(exe_, unreadable(here() / name, err));
    }
    if (zone == Zone::Above && S_ISLNK(st_.st_mode))
      if (auto r = judge(here() / name, st_, zone)) return refuse(exe_, *r);
    return std::nullopt;
  }

  // Takes the link `name` below the root: its target's entries come next.
  std::optional<Refusal> follow(const std::string& name) {
    const fs::path p = here() / name;
    if (++links_ > kMaxLinks) return unreadable(p, ELOOP);
    auto target = read_link_at(chain_.back().fd, name);
    if (!target.ok()) return unreadable(p, target.error());
    if (target->is_absolute()) {
      auto inside = entries_below(*target, top_);
      if (!inside) inside = entries_below(*target, named_);
      if (!inside) return outside_root(p, named_);
      truncate(root_depth_);
      splice(*inside);
    } else {
      splice(entries_of(*target));
    }
    return std::nullopt;
  }

  fs::path exe_;    // as given, for the messages
  fs::path named_;  // the root as configured
  fs::path top_;    // the root, resolved
  std::vector<Fd> chain_;
  std::vector<std::string> names_;  // the entries of chain_ after "/"
  std::size_t root_depth_ = 0;      // chain_'s size at the root
  std::deque<std::string> rest_;
  int links_ = 0;
  Fd entry_;  // the entry last opened
  struct stat st_ {};
};

}  // namespace

Result<CheckedProgram> check_engine_executable(const fs::path& exe, const fs::path& root) {
  std::error_code ec;
  const fs::path exe_path = fs::absolute(exe, ec);
  if (ec) return refuse(exe, unreadable(exe, ec.value()));
  const fs::path named = root.empty() ? fs::path("/") : fs::absolute(root, ec);
  if (ec) return refuse(exe, unreadable(root, ec.value()));

  auto rest = entries_below(exe_path, named);
  if (!rest || rest->empty()) {
    const std::string text = util::path_text(exe);
    const std::string root_text = util::path_text(named);
    return refuse(exe, {fmt::format("{} 不在引擎目录 {} 之内", text, root_text),
                        fmt::format("{} is not inside the engine root {}", text, root_text)});
  }
  Walk walk(exe, named);
  if (auto done = walk.reach_root()) return std::move(*done);
  return walk.reach_program(std::move(*rest));
}

}  // namespace orvanta::engine
