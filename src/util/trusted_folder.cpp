#include "util/trusted_folder.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "util/fs.hpp"
#include "util/os_error.hpp"
#include "util/shown_path.hpp"

namespace orvanta::util {

namespace fs = std::filesystem;

// The entries of a path after its root, without empty ones and ".".
std::deque<std::string> path_entries(const fs::path& p) {
  std::deque<std::string> out;
  for (const auto& e : p.relative_path()) {
    std::string s = e.native();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// As many symbolic links as the system follows in one path.
constexpr int kMaxLinks = 40;


FolderFault unreadable(const fs::path& at, int err) {
  FolderFault f;
  f.kind = FolderFault::Kind::Unreadable;
  f.at = at;
  f.error = err;
  return f;
}

std::optional<FolderFault> judged(const fs::path& at, const struct stat& st, EntryZone zone) {
  const auto fault = entry_fault(st, zone);
  if (!fault) return std::nullopt;
  FolderFault f;
  f.kind = *fault == EntryFault::OtherOwner ? FolderFault::Kind::OtherOwner : FolderFault::Kind::OpenToOthers;
  f.at = at;
  f.owner = st.st_uid;
  f.mode = st.st_mode & 07777;
  f.above = zone == EntryZone::Above;
  return f;
}

}  // namespace

std::optional<EntryFault> entry_fault(const struct stat& st, EntryZone zone) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return EntryFault::OtherOwner;
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // The owner is the user or root (above): only they and an entry's owner can move the entry.
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if (open_to_others && !(zone == EntryZone::Above && S_ISDIR(st.st_mode) && sticky))
    return EntryFault::OpenToOthers;
  return std::nullopt;
}

std::string FolderFault::why_zh() const {
  const std::string text = shown_path(at);
  switch (kind) {
    case Kind::OtherOwner:
      return fmt::format("{} 不属于当前用户或 root（uid {}）", text, owner);
    case Kind::OpenToOthers:
      return fmt::format("{} 可被同组或其他用户写入（权限 {:04o}）", text, mode);
    case Kind::Unreadable:
      break;
  }
  return fmt::format("{} 无法检查（{}）", text, os_error_zh(error));
}

// The walk goes by path: every folder it enters passed the rule, so nobody but the user or root
// can change an entry of it between one step and the next, and the first folder that fails is
// reached through folders that cannot be changed under the walk.
std::optional<FolderFault> folder_fault(const fs::path& dir) {
  if (!dir.is_absolute()) return unreadable(dir, EINVAL);
  std::deque<std::string> rest = path_entries(dir);
  fs::path here = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return unreadable(here, errno);
  if (!rest.empty())
    if (auto f = judged(here, st, EntryZone::Above)) return f;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      here = here.parent_path();
      continue;
    }
    const fs::path at = here / name;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return unreadable(at, errno);
      // The rest is still to be made, in the folder last entered: judged as the folder itself,
      // since whoever can put a name there could make the rest first (a sticky /tmp included).
      if (::lstat(here.c_str(), &st) != 0) return unreadable(here, errno);
      auto fault = judged(here, st, EntryZone::Inside);
      if (fault) {
        fault->above = true;
        fault->to_make = at;
      }
      return fault;
    }
    if (S_ISLNK(st.st_mode)) {
      if (auto f = judged(at, st, EntryZone::Above)) return f;
      if (++links > kMaxLinks) return unreadable(at, ELOOP);
      std::error_code ec;
      const fs::path target = fs::read_symlink(at, ec);
      if (ec) return unreadable(at, ec.value());
      if (target.is_absolute()) here = "/";
      const auto next = path_entries(target);
      rest.insert(rest.begin(), next.begin(), next.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return unreadable(at, ENOTDIR);
    if (!rest.empty())
      if (auto f = judged(at, st, EntryZone::Above)) return f;
    here = at;
  }
  // The folder the walk ends in is the folder itself, however it was reached: its last entry, a
  // step up, or a link whose target adds no entry ("." or "/").
  if (::lstat(here.c_str(), &st) != 0) return unreadable(here, errno);
  return judged(here, st, EntryZone::Inside);
}

std::optional<std::string> private_folder_refusal(const fs::path& dir) {
  // Only the folder's own mode is the client's to narrow: below a folder that breaks the rule
  // nothing is made or changed.
  if (auto fault = folder_fault(dir); fault && fault->above) return fault->why_zh();
  if (const std::error_code bad = make_private_dir(dir)) return fmt::format("{} 无法使用（{}）", path_text(dir), os_error_zh(bad));
  if (auto fault = folder_fault(dir)) return fault->why_zh();
  return std::nullopt;
}

Result<std::optional<std::string>> read_private_file(const fs::path& path) {
  if (auto fault = folder_fault(path.parent_path()))
    return err_text(fmt::format("{} 所在的目录不安全：{}", path_text(path), fault->why_zh()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
  auto text = read_user_file(path);
  if (!text.ok()) return make_err(std::move(text).error());
  return std::optional<std::string>{std::move(text).value()};
}

}  // namespace orvanta::util
