#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::util {

namespace {

// These texts reach the page (saving a setting, reading a file it asked for): the reason is
// given in Chinese.
std::string sys_error(const fs::path& p, int err) { return fmt::format("{}: {}", path_text(p), os_error_zh(err)); }

// A short random suffix for temporary names.
std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:012x}", rng() & 0xFFFFFFFFFFFFull);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Control characters of a name shown in an error, made visible.
std::string shown_name(std::string_view name) {
  std::string out;
  for (char ch : utf8_lossy(name)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Err<std::string> bad_name(std::string_view name, std::string_view reason) {
  return err_text(fmt::format("非法文件名: {}: {}", shown_name(name), reason));
}

// Checks one plain component; nullptr when it is acceptable, otherwise the reason.
const char* component_fault(std::string_view c) {
  if (c.empty()) return "文件名为空";
  if (c.find('\0') != std::string_view::npos) return "不能包含 NUL 字符";
  if (c == "." || c == "..") return "不能是 . 或 ..";
  return nullptr;
}

// ".<name>.tmp-" followed by exactly 12 lower-case hex digits: the temporary names of
// atomic_write.
bool is_temporary_name(std::string_view n) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kDigits = 12;
  if (n.size() < 1 + 1 + kMark.size() + kDigits || n.front() != '.') return false;
  const std::string_view digits = n.substr(n.size() - kDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return n.substr(n.size() - kDigits - kMark.size(), kMark.size()) == kMark;
}

// durable: fsync the file and the folder (atomic_write); otherwise only the rename's atomicity
// (atomic_replace).
Status<> write_once(const fs::path& path, const fs::path& dir, const std::string& base, std::string_view data,
                    mode_t mode, bool durable, bool& temporary_lost) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.tmp-{}", base, random_suffix());
    // O_EXCL: never reuse (or follow a link planted at) an existing name; the mode is the
    // final one from the first moment the file exists.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return err_text(sys_error(path, errno));
  }
  if (fd < 0) return err_text(sys_error(path, EEXIST));
  // Held (through a second descriptor, past the close below) until the file is renamed or
  // removed: a locked temporary file has a live writer.
  ::flock(fd, LOCK_EX);
  const int lock_fd = ::dup(fd);

  auto fail = [&](int err) -> Status<> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    if (lock_fd >= 0) ::close(lock_fd);
    return err_text(sys_error(path, err));
  };
  if (!write_all(fd, data)) return fail(errno);
  if (durable && ::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Another writer's clean-up took the file in the moment before it was locked.
    temporary_lost = errno == ENOENT;
    return fail(errno);
  }
  if (lock_fd >= 0) ::close(lock_fd);
  if (!durable) return {};

  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_temporary_name(name)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{};
    // Only regular files, and only those no writer holds.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

namespace {

Status<> replace_file(const fs::path& path, std::string_view data, mode_t mode, bool durable) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string base = path.filename().native();
  if (base.empty() || base == "." || base == "..") return err_text(sys_error(path, EISDIR));
  if (durable) remove_stale_temporaries(dir);
  Status<> st;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool temporary_lost = false;
    st = write_once(path, dir, base, data, mode, durable, temporary_lost);
    if (st.ok() || !temporary_lost) break;
  }
  return st;
}

}  // namespace

Status<> atomic_write(const fs::path& path, std::string_view data, mode_t mode) {
  return replace_file(path, data, mode, /*durable=*/true);
}

Status<> atomic_replace(const fs::path& path, std::string_view data, mode_t mode) {
  return replace_file(path, data, mode, /*durable=*/false);
}

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

}  // namespace

mode_t tighten_umask() {
  const mode_t before = ::umask(0);
  ::umask(before | S_IWGRP | S_IWOTH);
  return before;
}

std::error_code make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_code();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_code();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return errno_code();
  return {};
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder on the way down: who it is, its name in its parent, the subfolders still to visit.
struct TreeLevel {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  std::vector<std::string> subdirs;
};

// Removes every entry of the open folder `fd` that is not a folder; collects the folders.
std::error_code clear_files(int fd, std::vector<std::string>& subdirs) {
  const int list_fd = ::openat(fd, ".", kDirFlags);
  if (list_fd < 0) return errno_code();
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    const auto ec = errno_code();
    ::close(list_fd);
    return ec;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(std::string(n), e->d_type);
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return std::error_code(read_errno, std::generic_category());
  for (auto& [name, type] : names) {
    bool is_dir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno_code();
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      subdirs.push_back(std::move(name));
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno_code();
    }
  }
  return {};
}

// The walk below an open folder: down into one subfolder at a time, holding only the current
// folder open, and back up through "..", checked against the folder noted on the way down.
std::error_code remove_below(int& fd, std::vector<TreeLevel>& stack) {
  for (;;) {
    TreeLevel& top = stack.back();
    if (!top.subdirs.empty()) {
      const std::string name = std::move(top.subdirs.back());
      top.subdirs.pop_back();
      const int child = ::openat(fd, name.c_str(), kDirFlags);
      if (child < 0) {
        if (errno == ENOENT) continue;
        // Replaced by something that is no folder meanwhile: remove that instead.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
        return errno_code();
      }
      struct stat st {};
      if (::fstat(child, &st) != 0) {
        const auto ec = errno_code();
        ::close(child);
        return ec;
      }
      ::close(fd);
      fd = child;
      stack.push_back(TreeLevel{st.st_dev, st.st_ino, name, {}});
      if (auto ec = clear_files(fd, stack.back().subdirs)) return ec;
      continue;
    }
    if (stack.size() == 1) return {};
    const int parent = ::openat(fd, "..", kDirFlags);
    if (parent < 0) return errno_code();
    struct stat st {};
    const TreeLevel& above = stack[stack.size() - 2];
    if (::fstat(parent, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
      ::close(parent);
      return std::make_error_code(std::errc::device_or_resource_busy);  // the tree moved under us
    }
    ::close(fd);
    fd = parent;
    const std::string name = std::move(stack.back().name);
    stack.pop_back();
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_code();
  }
}

}  // namespace

void remove_tree(const fs::path& p, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) ec = errno_code();
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) ec = errno_code();
    return;
  }
  int fd = ::open(p.c_str(), kDirFlags);
  if (fd < 0) {
    ec = errno_code();
    return;
  }
  struct stat top {};
  if (::fstat(fd, &top) != 0) {
    ec = errno_code();
    ::close(fd);
    return;
  }
  std::vector<TreeLevel> stack;
  stack.push_back(TreeLevel{top.st_dev, top.st_ino, {}, {}});
  ec = clear_files(fd, stack.back().subdirs);
  if (!ec) ec = remove_below(fd, stack);
  ::close(fd);
  if (ec) return;
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) ec = errno_code();
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

namespace {

// Reads fd to its end, appending to out, and stops one byte past max_bytes (out.size() then
// tells a file over the limit, one that grew since it was measured included). Closes nothing.
Status<> read_to_end(int fd, const fs::path& path, std::size_t max_bytes, std::string& out) {
  char buf[65536];
  while (out.size() <= max_bytes) {
    const std::size_t left = max_bytes - out.size();
    const std::size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err_text(sys_error(path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err_text(sys_error(path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  auto read = read_to_end(fd, path, std::numeric_limits<std::size_t>::max(), out);
  ::close(fd);
  if (!read.ok()) return make_err(std::move(read).error());
  return out;
}

namespace {

// Who may own a file read_small_file reads, and whether a symbolic link is followed to it.
enum class FileOwner {
  Anyone,      // read_stored_file: links followed
  UserOrRoot,  // read_own_file: no link
  UserAlone,   // read_user_file: no link, and nobody else can write it
};

// Why the file open at fd (of stat st) is not one `owner` allows; nullopt when it is.
std::optional<std::string> owner_refusal(const fs::path& path, const struct stat& st, FileOwner owner) {
  if (!S_ISREG(st.st_mode)) return fmt::format("{}: 不是普通文件", path_text(path));
  switch (owner) {
    case FileOwner::Anyone:
      break;
    case FileOwner::UserOrRoot:
      if (st.st_uid != ::geteuid() && st.st_uid != 0) return fmt::format("{}: 文件属于其他用户", path_text(path));
      break;
    case FileOwner::UserAlone:
      if (st.st_uid != ::geteuid())
        return fmt::format("{} 不属于当前用户（uid {}）", path_text(path), st.st_uid);
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("{} 可被同组或其他用户写入（权限 {:04o}）", path_text(path), st.st_mode & 07777);
      break;
  }
  return std::nullopt;
}

Result<std::string> read_small_file(const fs::path& path, std::size_t max_bytes, FileOwner owner) {
  const bool no_link = owner != FileOwner::Anyone;
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_link ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ELOOP && owner == FileOwner::UserAlone) return err_text(fmt::format("{} 是符号链接", path_text(path)));
    return err_text(sys_error(path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err_text(sys_error(path, err));
  }
  if (auto refused = owner_refusal(path, st, owner)) {
    ::close(fd);
    return err_text(std::move(*refused));
  }
  auto too_large = [&] { return err_text(fmt::format("{}: 文件过大（上限 {} 字节）", path_text(path), max_bytes)); };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  auto read = read_to_end(fd, path, max_bytes, out);
  ::close(fd);
  if (!read.ok()) return make_err(std::move(read).error());
  if (out.size() > max_bytes) return too_large();  // it grew since fstat
  return out;
}

}  // namespace

Result<std::string> read_stored_file(const fs::path& path, std::size_t max_bytes) {
  return read_small_file(path, max_bytes, FileOwner::Anyone);
}

Result<std::string> read_own_file(const fs::path& path, std::size_t max_bytes) {
  return read_small_file(path, max_bytes, FileOwner::UserOrRoot);
}

Result<std::string> read_user_file(const fs::path& path, std::size_t max_bytes) {
  return read_small_file(path, max_bytes, FileOwner::UserAlone);
}

std::error_code make_private_root(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_code();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? std::make_error_code(std::errc::not_a_directory) : errno_code();
  struct stat st {};
  std::error_code out;
  if (::fstat(fd, &st) != 0) out = errno_code();
  else if (st.st_uid != ::geteuid()) out = std::make_error_code(std::errc::operation_not_permitted);
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) out = errno_code();
  ::close(fd);
  return out;
}

void make_files_private(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) continue;
    // Opened again without following a link, and checked to be the same file before its mode changes.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat now {};
    if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      (void)::fchmod(fd, 0600);
    }
    ::close(fd);
  }
  ::close(dfd);
}

Result<fs::path> safe_join(const fs::path& dir, std::string_view name) {
  if (name.empty()) return bad_name(name, "文件名为空");
  if (name.front() == '/') return bad_name(name, "不能是绝对路径");
  if (name.find('/') != std::string_view::npos) return bad_name(name, "不能包含路径分隔符");
  if (const char* fault = component_fault(name)) return bad_name(name, fault);
  return dir / fs::path(std::string(name));
}

Result<fs::path> safe_join_relative(const fs::path& dir, std::string_view rel) {
  if (rel.empty()) return bad_name(rel, "文件名为空");
  if (rel.front() == '/') return bad_name(rel, "不能是绝对路径");
  fs::path out = dir;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (const char* fault = component_fault(part)) return bad_name(rel, fault);
    out /= fs::path(std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string path_quoted(const fs::path& p) {
  const std::string text = path_text(p);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080..U+009F).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvanta::util
