#include "engine/exe_trust.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;

CheckedProgram::CheckedProgram(CheckedProgram&& o) noexcept
    : file_(std::exchange(o.file_, -1)), folder_(std::exchange(o.folder_, -1)),
      workdir_(std::exchange(o.workdir_, -1)), name_(std::move(o.name_)), missing_(o.missing_) {}

CheckedProgram& CheckedProgram::operator=(CheckedProgram&& o) noexcept {
  if (this != &o) {
    close_all();
    file_ = std::exchange(o.file_, -1);
    folder_ = std::exchange(o.folder_, -1);
    workdir_ = std::exchange(o.workdir_, -1);
    name_ = std::move(o.name_);
    missing_ = o.missing_;
  }
  return *this;
}

CheckedProgram::~CheckedProgram() { close_all(); }

void CheckedProgram::close_all() {
  if (file_ >= 0) ::close(file_);
  if (folder_ >= 0) ::close(folder_);
  if (workdir_ >= 0) ::close(workdir_);
  file_ = folder_ = workdir_ = -1;
}

void CheckedProgram::set_engine_folder(int fd) {
  if (workdir_ >= 0) ::close(workdir_);
  workdir_ = fd;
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

// An entry on the way, by the rule every folder of the client's is held to (util::entry_fault):
// the user's or root's, and writable by nobody else; above the root a sticky folder of root's
// may be open to all, as nobody but the owner of an entry can move or remove it there.
std::optional<Refusal> judge(const fs::path& p, const struct stat& st, Zone zone) {
  const std::string text = util::path_text(p);
  const bool above = zone == Zone::Above;
  const std::string zh = above ? "引擎目录所在路径上的 " + text : text;
  const std::string en = above ? text + ", on the way to the engine root," : text;
  const auto fault = util::entry_fault(st, above ? util::EntryZone::Above : util::EntryZone::Inside);
  if (!fault) return std::nullopt;
  if (*fault == util::EntryFault::OtherOwner)
    return Refusal{fmt::format("{} 不属于当前用户或 root", zh),
                   fmt::format("{} is owned by uid {}, neither this user nor root", en, st.st_uid)};
  return Refusal{fmt::format("{} 可被同组或其他用户写入", zh),
                 fmt::format("{} is writable by group or others (mode {:o})", en, st.st_mode & 07777)};
}


// The entries of an absolute path after those of `base`, when it starts with all of them.
std::optional<std::deque<std::string>> entries_below(const fs::path& p, const fs::path& base) {
  if (!p.is_absolute()) return std::nullopt;
  auto rest = util::path_entries(p);
  const auto head = util::path_entries(base);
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
    if (top.fd < 0) return fail(unreadable("/", errno));
    rest_ = util::path_entries(named_);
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
        if (!target.ok()) return fail(unreadable(here() / name, target.error()));
        if (++links_ > kMaxLinks) return fail(unreadable(here() / name, ELOOP));
        if (target->is_absolute()) truncate(1);
        splice(util::path_entries(*target));
        continue;
      }
      if (!S_ISDIR(st_.st_mode)) return Result<CheckedProgram>(CheckedProgram(ENOTDIR));
      if (auto r = enter(std::move(entry_), name, rest_.empty() ? Zone::Inside : Zone::Above)) return r;
    }
    // The root itself, as the root: also when the way first passed it as a folder above (".."
    // after it).
    struct stat st;
    if (::fstat(chain_.back().fd, &st) != 0) return fail(unreadable(here(), errno));
    if (auto r = judge(here(), st, Zone::Inside)) return fail(*r);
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
        if (chain_.size() == root_depth_) return fail(outside_root(exe_, named_));
        pop();
        continue;
      }
      if (auto step = open_entry(name, Zone::Inside)) return std::move(*step);
      if (S_ISLNK(st_.st_mode)) {
        if (auto r = follow(name)) return fail(*r);
        continue;
      }
      if (auto r = judge(here() / name, st_, Zone::Inside)) return fail(*r);
      if (rest_.empty()) {
        keep_engine_folder();
        return CheckedProgram(entry_.release(), chain_.back().release(), name);
      }
      if (!S_ISDIR(st_.st_mode)) return CheckedProgram(ENOTDIR);
      chain_.push_back(std::move(entry_));
      names_.push_back(name);
    }
    // The path ends on a folder, which the system refuses to run.
    return CheckedProgram(EACCES);
  }

  // The refusal that ended the walk, if one did.
  const std::optional<Refusal>& refusal() const { return refusal_; }
  // The engine's own folder, the one right below the root on the way to the program: opened for
  // reading, and its resolved path. None when the program lies in the root itself or the root is
  // the file system's.
  std::optional<std::pair<Fd, fs::path>> take_engine_folder() { return std::move(engine_folder_); }

 private:
  Err<std::string> fail(const Refusal& r) {
    refusal_ = r;
    return refuse(exe_, r);
  }

  // The resolved path of the folder last entered.
  fs::path here() const { return path_to(names_.size()); }
  // The resolved path of the first `depth` folders below "/".
  fs::path path_to(std::size_t depth) const {
    fs::path p = "/";
    for (std::size_t i = 0; i < depth && i < names_.size(); ++i) p /= names_[i];
    return p;
  }

  void keep_engine_folder() {
    if (chain_.size() <= root_depth_ || top_ == "/") return;
    Fd dir(::openat(chain_[root_depth_].fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) engine_folder_.emplace(std::move(dir), path_to(root_depth_));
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
    if (::fstat(dir.fd, &st) != 0) return fail(unreadable(p, errno));
    // The root is judged once reached.
    if (zone == Zone::Above)
      if (auto r = judge(p, st, zone)) return fail(*r);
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
      return fail(unreadable(here() / name, err));
    }
    if (zone == Zone::Above && S_ISLNK(st_.st_mode))
      if (auto r = judge(here() / name, st_, zone)) return fail(*r);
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
      splice(util::path_entries(*target));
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
  std::optional<Refusal> refusal_;
  std::optional<std::pair<Fd, fs::path>> engine_folder_;
};

// A target out of the engine's folder, judged as an engine root and its program would be: the
// folders on the way to the one that holds it as those above a root (a sticky folder of root's
// may be open to all), that folder and the entry itself the user's or root's and writable by
// nobody else; a link there is taken to its target, judged the same way. Nothing there passes.
std::optional<Refusal> judge_outside_target(fs::path at) {
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    Walk walk(at, at.parent_path());
    if (auto done = walk.reach_root()) return done->ok() ? std::nullopt : walk.refusal();
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return std::nullopt;
      return unreadable(at, err);
    }
    if (auto r = judge(at, st, Zone::Inside)) return r;
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return unreadable(at, ec.value());
    at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
  }
  return unreadable(at, ELOOP);
}

// A folder of the tree still to read: its descriptor and resolved path.
struct Pending {
  Fd dir;
  fs::path path;
};

// Whatever the engine runs or loads from its own folder: every entry below it, walked by
// descriptor without following a link, is the user's or root's and writable by nobody else. A
// link that leads out of the folder (by its text; the folders it passes inside are entries of
// the walk themselves) is judged with its target's path (judge_outside_target); it is not
// walked into.
class TreeWalk {
 public:
  explicit TreeWalk(fs::path top) : top_(std::move(top)) {}

  std::optional<Refusal> run(Fd top_fd) {
    struct stat st;
    if (::fstat(top_fd.fd, &st) != 0) return unreadable(top_, errno);
    if (auto r = judge(top_, st, Zone::Inside)) return r;
    pending_.push_back({std::move(top_fd), top_});
    while (!pending_.empty()) {
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      if (auto r = read_folder(std::move(next))) return r;
    }
    return std::nullopt;
  }

 private:
  std::optional<Refusal> read_folder(Pending folder) {
    DIR* d = ::fdopendir(folder.dir.fd);
    if (!d) return unreadable(folder.path, errno);
    folder.dir.release();
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    const int dfd = ::dirfd(d);
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (auto r = entry(dfd, folder.path, name)) return r;
      errno = 0;
    }
    if (errno != 0) return unreadable(folder.path, errno);
    return std::nullopt;
  }

  std::optional<Refusal> entry(int dfd, const fs::path& dir, const std::string& name) {
    const fs::path p = dir / name;
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable(p, errno);
    if (auto r = judge(p, st, Zone::Inside)) return r;
    if (S_ISLNK(st.st_mode)) return link(dfd, dir, name);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    Fd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (sub.fd < 0 || ::fstat(sub.fd, &now) != 0) return unreadable(p, errno);
    // Put in place of the folder judged meanwhile: judged again.
    if (now.st_ino != st.st_ino || now.st_dev != st.st_dev)
      if (auto r = judge(p, now, Zone::Inside)) return r;
    pending_.push_back({std::move(sub), p});
    return std::nullopt;
  }

  std::optional<Refusal> link(int dfd, const fs::path& dir, const std::string& name) {
    const fs::path p = dir / name;
    auto target = read_link_at(dfd, name);
    if (!target.ok()) return unreadable(p, target.error());
    const fs::path to = (target->is_absolute() ? *target : dir / *target).lexically_normal();
    auto inside = entries_below(to, top_);
    if (inside) return std::nullopt;
    auto r = judge_outside_target(to);
    if (!r) return std::nullopt;
    const std::string text = util::path_text(p);
    return Refusal{fmt::format("{} 指向引擎目录之外，其中 {}", text, r->zh),
                   fmt::format("{} leads out of the engine folder, where {}", text, r->en)};
  }

  fs::path top_;
  std::vector<Pending> pending_;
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
  auto program = walk.reach_program(std::move(*rest));
  if (!program.ok() || !program->found()) return program;
  if (auto folder = walk.take_engine_folder()) {
    // The engine runs in its own folder, the one judged here, whatever its path names later.
    const int workdir = ::openat(folder->first.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (workdir < 0) return refuse(exe, unreadable(folder->second, errno));
    program->set_engine_folder(workdir);
    TreeWalk tree(folder->second);
    if (auto r = tree.run(std::move(folder->first))) return refuse(exe, *r);
  }
  return program;
}

}  // namespace orvanta::engine
