#include "shell/web_process/module_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "util/fs.hpp"

namespace orvanta::shell {

namespace {

namespace fs = std::filesystem;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Err<std::string> refuse(const fs::path& dir, std::string_view why) {
  return err_text(fmt::format("the web process module's folder {}: {}", dir.string(), why));
}

Err<std::string> refuse_errno(const fs::path& dir, int error) {
  if (error == ELOOP || error == ENOTDIR) return refuse(dir, "not a folder");
  return refuse(dir, std::error_code(error, std::generic_category()).message());
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The user's cache folder, opened; made (0700) when missing. It may be a link (a cache moved to
// another disk): what is checked is the folder it leads to, held from here on.
Result<int> open_cache(const fs::path& cache) {
  int fd = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    if (cache.has_parent_path()) fs::create_directories(cache.parent_path(), ec);
    if (ec) return refuse(cache, ec.message());
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return refuse_errno(cache, errno);
    fd = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return refuse_errno(cache, errno);
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse_errno(cache, errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse(cache, "owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(cache, fmt::format("open to other users (mode {:04o})", st.st_mode & 07777));
  }
  return held.release();
}

// One folder below the cache, opened from its parent without following a link: the user's own,
// 0700.
Result<int> open_own_dir(int parent, const fs::path& dir) {
  Fd fd(::openat(parent, dir.filename().c_str(), kDirFlags));
  if (fd.fd < 0) return refuse_errno(dir, errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return refuse_errno(dir, errno);
  if (st.st_uid != ::geteuid()) return refuse(dir, "owned by another user");
  if ((st.st_mode & 07777) != 0700) return refuse(dir, fmt::format("not closed to others (mode {:04o})", st.st_mode & 07777));
  return fd.release();
}

// True when path is already the module as it must be: a regular file of the user's, written by no
// one else, holding bytes.
bool in_place(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  auto current = util::read_stored_file(path);
  return current.ok() && current.value() == bytes;
}

// The folders are made and the module written by name; what counts is the check by descriptor
// that follows.
Status<> make_by_name(const std::vector<fs::path>& dirs, std::string_view bytes) {
  for (const auto& dir : dirs) {
    if (const auto bad = util::make_private_dir(dir)) {
      if (bad == std::errc::not_a_directory) return refuse(dir, "not a folder");
      if (bad == std::errc::operation_not_permitted) return refuse(dir, "owned by another user");
      return refuse(dir, bad.message());
    }
  }
  const auto path = dirs.back() / kWebProcessModuleName;
  if (in_place(path, bytes)) return Status<>{};
  return util::atomic_write(path, bytes, 0600);
}

// Removes every entry of the open folder but the module.
Status<> leave_module_alone(int dir_fd, const fs::path& dir) {
  const int list_fd = ::openat(dir_fd, ".", kDirFlags);
  if (list_fd < 0) return refuse_errno(dir, errno);
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    const int error = errno;
    ::close(list_fd);
    return refuse_errno(dir, error);
  }
  std::vector<std::string> others;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != ".." && n != kWebProcessModuleName) others.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& name : others) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if ((errno == EISDIR || errno == EPERM) && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
    return refuse(dir, fmt::format("holds {}, which cannot be removed", name));
  }
  return Status<>{};
}

// The module in the open folder, opened without following a link: a regular file of the user's
// that no one else may write to, holding bytes.
Status<> check_module(int dir_fd, const fs::path& dir, std::string_view bytes) {
  Fd fd(::openat(dir_fd, kWebProcessModuleName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return refuse(dir, fmt::format("the module: {}", std::error_code(errno, std::generic_category()).message()));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(dir, "the module is not a file");
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(dir, "the module is open to other users");
  }
  std::string content(bytes.size() + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != bytes.size() || std::string_view(content).substr(0, got) != bytes) {
    return refuse(dir, "the module is not the one this program carries");
  }
  return Status<>{};
}

fs::path proc_path(int fd) { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd); }

// The folder is named to WebKit through /proc; that name must lead to the held folder.
Status<> check_proc_path(int fd, const fs::path& dir) {
  struct stat by_fd {}, by_name {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(proc_path(fd).c_str(), &by_name) != 0 || by_fd.st_dev != by_name.st_dev ||
      by_fd.st_ino != by_name.st_ino) {
    return refuse(dir, fmt::format("cannot be named through {}", proc_path(fd).string()));
  }
  return Status<>{};
}

}  // namespace

WebProcessModuleDir& WebProcessModuleDir::operator=(WebProcessModuleDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WebProcessModuleDir::~WebProcessModuleDir() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path WebProcessModuleDir::loader_path() const {
  if (fd_ < 0) return {};
  return proc_path(fd_);
}

Result<WebProcessModuleDir> place_web_process_module(const fs::path& cache, const fs::path& folder,
                                                     std::string_view bytes) {
  // The cache folder is checked before anything is made in it.
  auto opened = open_cache(cache);
  if (!opened.ok()) return make_err(std::move(opened).error());
  Fd parent(opened.value());

  std::vector<fs::path> dirs;
  fs::path dir = cache;
  for (const auto& part : folder / kWebProcessModuleFolder) dirs.push_back(dir /= part);
  if (auto made = make_by_name(dirs, bytes); !made.ok()) return make_err(std::move(made).error());

  for (const auto& d : dirs) {
    auto next = open_own_dir(parent.fd, d);
    if (!next.ok()) return make_err(std::move(next).error());
    Fd child(next.value());
    std::swap(parent.fd, child.fd);
  }
  if (auto alone = leave_module_alone(parent.fd, dirs.back()); !alone.ok()) return make_err(std::move(alone).error());
  if (auto module = check_module(parent.fd, dirs.back(), bytes); !module.ok()) return make_err(std::move(module).error());
  if (auto named = check_proc_path(parent.fd, dirs.back()); !named.ok()) return make_err(std::move(named).error());
  return WebProcessModuleDir(parent.release());
}

}  // namespace orvanta::shell
