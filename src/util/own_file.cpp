#include "util/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fs.hpp"
#include "util/shown_path.hpp"
#include "util/trusted_folder.hpp"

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

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinkHops = 40;

bool of_user_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

FileJudgement refused(std::string reason, RefusalKind kind = RefusalKind::Other) {
  return {FileTrust::Refused, std::move(reason), kind};
}

// The entries alone (the path, then each link's target), each passed entry put into `hops`.
FileJudgement judge_entries(const fs::path& path, std::vector<fs::path>& hops) {
  fs::path at = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    hops.push_back(at);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {FileTrust::Missing, {}};
      return refused(shown_path(at) + " 无法检查");
    }
    const bool first = hop == 0;
    if (S_ISLNK(st.st_mode)) {
      if (!of_user_or_root(st))
        return refused(first ? shown_path(path) + " 是其他用户创建的符号链接"
                             : shown_path(path) + " 经由其他用户的符号链接 " + shown_path(at),
                       RefusalKind::Link);
      std::error_code ec;
      const fs::path target = fs::read_symlink(at, ec);
      if (ec) return refused(shown_path(at) + " 无法检查");
      at = target.is_absolute() ? target : at.parent_path() / target;
      continue;
    }
    if (!S_ISREG(st.st_mode))
      return refused(first ? shown_path(path) + " 不是普通文件" : shown_path(path) + " 指向的 " + shown_path(at) + " 不是普通文件");
    if (!of_user_or_root(st))
      return first ? refused(shown_path(path) + " 属于其他用户", RefusalKind::Owner)
                   : refused(shown_path(path) + " 指向其他用户的文件 " + shown_path(at), RefusalKind::Link);
    // As a folder is: a file anybody else can write may be changed after it was judged.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      const std::string mode = fmt::format("（权限 {:04o}）", st.st_mode & 07777);
      return refused(first ? shown_path(path) + " 可被同组或其他用户写入" + mode
                           : shown_path(path) + " 指向的 " + shown_path(at) + " 可被同组或其他用户写入" + mode,
                     RefusalKind::Writable);
    }
    return {FileTrust::Trusted, {}};
  }
  return refused(shown_path(path) + " 的符号链接层数过多");
}

// The folder of every entry the judgement passed is one nobody else can change: so the file
// judged is the file an engine opens by the path later, and nobody can put one at a missing name.
std::optional<FileJudgement> folder_refusal(const fs::path& path, const std::vector<fs::path>& hops) {
  for (std::size_t i = 0; i < hops.size(); ++i) {
    std::error_code ec;
    const fs::path entry = fs::absolute(hops[i], ec);
    if (ec) return refused(shown_path(hops[i]) + " 无法检查");
    auto fault = folder_fault(entry.parent_path());
    if (!fault) continue;
    const std::string where = i == 0 ? shown_path(path) : shown_path(path) + " 指向的 " + shown_path(hops[i]);
    if (fault->kind == FolderFault::Kind::Unreadable) return refused(where + " 所在的目录无法检查：" + fault->why_zh());
    // A link's target elsewhere: the link is what the user put in the models folder, and the
    // file itself put there in its place mends it.
    return refused(where + " 所在的目录不安全：" + fault->why_zh() + "，其他用户可以替换其中的文件",
                   i == 0 ? RefusalKind::Folder : RefusalKind::Link);
  }
  return std::nullopt;
}

}  // namespace

FileJudgement judge_user_file(const fs::path& path) {
  std::vector<fs::path> hops;
  FileJudgement j = judge_entries(path, hops);
  if (j.trust == FileTrust::Refused) return j;
  if (auto folder = folder_refusal(path, hops)) return std::move(*folder);
  return j;
}

bool is_trusted_file(const fs::path& path) { return judge_user_file(path).trust == FileTrust::Trusted; }

std::optional<UntrustedFile> untrusted_file(const fs::path& path) {
  FileJudgement j = judge_user_file(path);
  if (j.trust != FileTrust::Refused) return std::nullopt;
  return UntrustedFile{j.kind, "模型文件未通过安全检查，已拒绝使用：" + j.reason};
}

std::optional<std::string> untrusted_file_error(const fs::path& path) {
  auto refusal = untrusted_file(path);
  if (!refusal) return std::nullopt;
  return std::move(refusal->text);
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
