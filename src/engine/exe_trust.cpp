#include "engine/exe_trust.hpp"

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

namespace {

constexpr std::string_view kLog = "engine::exe_trust";
// As many symbolic links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Why a program may not run: the page's text and the log's.
struct Refusal {
  std::string zh;
  std::string en;
};

Status<> refuse(const fs::path& exe, const Refusal& r) {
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

// An entry on the way (the root, a folder, the program): the user's or root's, and writable by
// nobody else.
std::optional<Refusal> judge(const fs::path& p, const struct stat& st) {
  const std::string text = util::path_text(p);
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Refusal{fmt::format("{} 不属于当前用户或 root", text),
                   fmt::format("{} is owned by uid {}, neither this user nor root", text, st.st_uid)};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Refusal{fmt::format("{} 可被同组或其他用户写入", text),
                   fmt::format("{} is writable by group or others (mode {:o})", text, st.st_mode & 07777)};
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

// The walk from the root (resolved) down to the program, following links as the system does.
struct Walk {
  fs::path exe;    // as given, for the messages
  fs::path top;    // the root, resolved
  fs::path named;  // the root as configured
  std::vector<std::string> at;
  std::deque<std::string> rest;
  int links = 0;

  fs::path here() const {
    fs::path p = top;
    for (const auto& s : at) p /= s;
    return p;
  }

  // Takes the link at p: its target's entries come next.
  std::optional<Refusal> follow(const fs::path& p) {
    if (++links > kMaxLinks) return unreadable(p, ELOOP);
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return unreadable(p, ec.value());
    std::deque<std::string> next;
    if (target.is_absolute()) {
      auto inside = entries_below(target, top);
      if (!inside) inside = entries_below(target, named);
      if (!inside) return outside_root(p, named);
      at.clear();
      next = std::move(*inside);
    } else {
      next = entries_of(target);
    }
    rest.insert(rest.begin(), next.begin(), next.end());
    return std::nullopt;
  }

  Status<> run() {
    while (!rest.empty()) {
      const std::string name = std::move(rest.front());
      rest.pop_front();
      if (name == "..") {
        if (at.empty()) return refuse(exe, outside_root(exe, named));
        at.pop_back();
        continue;
      }
      const fs::path p = here() / name;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) {
        const int err = errno;
        // Nothing there to run: the start reports that itself.
        if (err == ENOENT || err == ENOTDIR) return {};
        return refuse(exe, unreadable(p, err));
      }
      if (S_ISLNK(st.st_mode)) {
        if (auto r = follow(p)) return refuse(exe, *r);
        continue;
      }
      if (auto r = judge(p, st)) return refuse(exe, *r);
      if (rest.empty() || !S_ISDIR(st.st_mode)) return {};
      at.push_back(name);
    }
    return {};
  }
};

}  // namespace

Status<> check_engine_executable(const fs::path& exe, const fs::path& root) {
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
  const fs::path top = fs::canonical(named, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return refuse(exe, unreadable(named, ec.value()));
  }
  struct stat st;
  if (::lstat(top.c_str(), &st) != 0) return refuse(exe, unreadable(top, errno));
  if (auto r = judge(top, st)) return refuse(exe, *r);

  Walk walk{exe, top, named, {}, std::move(*rest), 0};
  return walk.run();
}

}  // namespace orvanta::engine
