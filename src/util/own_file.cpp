#include "util/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta::util {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err = errno) { return std::error_code(err, std::generic_category()); }

bool trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// How many times a name is taken again when something is put in its place while it is opened.
constexpr int kOpenAttempts = 3;

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool is_own_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && trusted(st);
}

Result<bool, std::error_code> remove_unless_own(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return make_err(errno_code());
  }
  if (trusted(st)) return false;
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0 && errno != ENOENT) return make_err(errno_code());
  return true;
}

Result<OwnFile, std::error_code> open_own_for_append(const fs::path& path, mode_t mode) {
  OwnFile out;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto removed = remove_unless_own(path);
    if (!removed.ok()) return make_err(removed.error());
    out.replaced = out.replaced || removed.value();
    // O_NONBLOCK: a FIFO put in place meanwhile opens at once (and is refused below) instead of
    // waiting for a reader.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      // A name put there between the look and the open is looked at again.
      if (errno == ELOOP || errno == EEXIST || errno == ENXIO || errno == EISDIR || errno == ENOENT) continue;
      return make_err(errno_code());
    }
    UniqueFd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_err(errno_code());
    if (!trusted(st) || st.st_nlink != 1) {
      // Put there meanwhile, or one more name of a file (a hard link to one of this user's
      // files): the name goes, never the file.
      held.reset();
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_err(errno_code());
      out.replaced = true;
      continue;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    out.fd = std::move(held);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
  }
  return make_err(std::make_error_code(std::errc::device_or_resource_busy));
}

Status<std::error_code> rename_opened(int fd, const fs::path& from, const fs::path& to) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0) return make_err(errno_code());
  if (::lstat(from.c_str(), &named) != 0) return make_err(errno_code());
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino || !S_ISREG(named.st_mode))
    return make_err(std::make_error_code(std::errc::device_or_resource_busy));
  if (::rename(from.c_str(), to.c_str()) != 0) return make_err(errno_code());
  return {};
}

}  // namespace orvanta::util
