#include "core/folder_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "util/fs.hpp"
#include "util/os_error.hpp"
#include "util/shown_path.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::core {

namespace fs = std::filesystem;

namespace {

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

bool has_dot_part(const fs::path& p) {
  for (const auto& part : p)
    if (part == "." || part == "..") return true;
  return false;
}

// "/" and "/var" themselves, and everything in the folders of the system's own files.
bool system_folder(const fs::path& resolved) {
  if (resolved == "/" || resolved == "/var") return true;
  auto it = resolved.begin();
  if (it == resolved.end() || *it != "/" || ++it == resolved.end()) return false;
  const std::string top = it->native();
  for (std::string_view s : {"proc", "sys", "dev", "etc", "boot", "usr", "bin", "sbin"})
    if (top == s) return true;
  return top.starts_with("lib");
}

}  // namespace

std::optional<std::string> folder_setting_error(std::string_view what, std::string_view dir) {
  if (has_control(dir)) return fmt::format("{}路径不能包含控制字符", what);
  const fs::path path{std::string(dir)};
  if (dir.empty() || dir.front() != '/') return fmt::format("{}必须是绝对路径: {}", what, util::shown_path(path));
  if (has_dot_part(path)) return fmt::format("{}路径不能包含 . 或 ..: {}", what, util::shown_path(path));

  // The nearest part of the path that exists (a dangling link counts: it cannot be resolved),
  // and what remains to be made below it.
  fs::path existing = path;
  std::vector<fs::path> missing;
  for (;;) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(existing, ec);
    if (st.type() != fs::file_type::not_found) {
      if (ec) return fmt::format("{}无法访问: {}", what, util::os_error_zh(ec));
      break;
    }
    if (!existing.filename().empty()) missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) return fmt::format("{}无法访问: {}", what, util::os_error_zh(ec));
  const fs::path base = resolved;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  if (system_folder(resolved)) return fmt::format("{}不能设为系统目录: {}", what, util::shown_path(resolved));
  if (!fs::is_directory(base, ec)) return fmt::format("{}不是文件夹: {}", what, util::shown_path(base));
  if (::access(base.c_str(), W_OK | X_OK) != 0)
    return fmt::format("{}没有写入权限: {}", what, util::shown_path(base));
  return folder_trust_error(what, dir);
}

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

namespace {

bool plain_shell_word(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
}

// Whether the mend leaves every folder the system shares as it is: a sticky folder (as /tmp) and
// anyone else's folder are never changed; only what is made or moved is.
bool spares_shared_folders(const TerminalMend& mend) {
  struct stat st {};
  switch (mend.does) {
    case TerminalMend::Does::TakeAwayWrite:
      if (::lstat(mend.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) != 0) return false;
      return st.st_uid == ::geteuid() || (st.st_uid == 0 && mend.for_this_client);
    case TerminalMend::Does::MakeOwnFolder:
      return ::lstat(mend.path.c_str(), &st) != 0 && errno == ENOENT;
    case TerminalMend::Does::MoveAway:
    case TerminalMend::Does::InstallPackage:
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> offered_command(const TerminalMend& mend) {
  if (!util::shown_as_is(mend.path) || !spares_shared_folders(mend)) return std::nullopt;
  const std::string path = util::path_text(mend.path);
  switch (mend.does) {
    case TerminalMend::Does::MakeOwnFolder:
      return "mkdir -m 700 " + shell_quoted(path);
    case TerminalMend::Does::MoveAway:
      return fmt::format("mv {} {}", shell_quoted(path), shell_quoted(path + ".old"));
    case TerminalMend::Does::TakeAwayWrite: {
      struct stat st {};
      const bool of_root = ::lstat(mend.path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
      return fmt::format("{}chmod go-w {}", of_root ? "sudo " : "", shell_quoted(path));
    }
    case TerminalMend::Does::InstallPackage:
      return "sudo apt install " + (plain_shell_word(path) ? path : shell_quoted(path));
  }
  return std::nullopt;
}

namespace {

// The folder still to be made in a sticky folder open to all (as /tmp), which the user can make
// their own there without changing the sticky folder; nullopt for any other fault.
std::optional<std::filesystem::path> to_make_in_sticky(const util::FolderFault& fault) {
  if (fault.kind != util::FolderFault::Kind::OpenToOthers || fault.to_make.empty()) return std::nullopt;
  if ((fault.mode & S_ISVTX) == 0 || ::access(fault.at.c_str(), W_OK | X_OK) != 0) return std::nullopt;
  return fault.to_make;
}

// What to do about a models or engine folder, after its refusal.
std::string folder_advice(const util::FolderFault& fault) {
  if (auto make = to_make_in_sticky(fault)) {
    const auto command = offered_command({TerminalMend::Does::MakeOwnFolder, *make});
    return command ? fmt::format("请换一个目录，或先把 {} 建成只属于自己的目录（可在终端运行 {}）", util::shown_path(*make), *command)
                   : fmt::format("请换一个目录，或先在文件管理器中新建 {}", util::shown_path(*make));
  }
  if (spares_shared_folders({TerminalMend::Does::TakeAwayWrite, fault.at}))
    return "请换一个目录，或去掉同组和其他用户的写权限";
  return "请换一个只属于自己的目录";
}

}  // namespace

std::string folder_refusal(std::string_view what, std::string_view dir, const util::FolderFault& fault) {
  const std::string why = fault.why_zh();
  const std::string shown = util::shown_path(fs::path(std::string(dir)));
  switch (fault.kind) {
    case util::FolderFault::Kind::OtherOwner:
      return fmt::format("{} {} 不安全：{}，其他用户可以替换其中的文件。请换一个自己的目录", what, shown, why);
    case util::FolderFault::Kind::OpenToOthers:
      return fmt::format("{} {} 不安全：{}，其他用户可以替换其中的文件。{}", what, shown, why, folder_advice(fault));
    case util::FolderFault::Kind::Unreadable:
      break;
  }
  return fmt::format("{} {} 不能使用：{}", what, shown, why);
}

json::ordered_json DataFolderRefusal::to_json() const {
  json::ordered_json steps = json::ordered_json::array();
  for (const auto& m : mends)
    steps.push_back({{"text", m.text}, {"command", m.command ? json::ordered_json(*m.command) : json::ordered_json(nullptr)}});
  json::ordered_json j;
  j["text"] = text;
  j["mends"] = std::move(steps);
  j["then"] = restarts ? "restart" : "quit";
  return j;
}

namespace {

constexpr std::string_view kRestart = "点“重启客户端”";
// Said in place of a command that is not offered for a path that does not show as it is.
constexpr std::string_view kNoCommand =
    "。路径中有不可见或改变文字方向的字符（上面显示为 \\u{…}），为免看错，这里不提供命令，请在文件管理器中操作";

// Whether this user can take `dir` out of the folder that holds it: a folder the user may write,
// and, when it is sticky, the user's own (a sticky folder lets only an entry's owner move it).
bool can_move_out(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || ::access(parent.c_str(), W_OK | X_OK) != 0) return false;
  return (st.st_mode & S_ISVTX) == 0 || st.st_uid == ::geteuid();
}

// A step that `mend` does: its words, then the command where one is offered.
FolderMend step(std::string words, const TerminalMend& mend) {
  auto command = offered_command(mend);
  words += command ? "，可在终端中运行：" : std::string(kNoCommand);
  return {std::move(words), std::move(command)};
}

std::vector<FolderMend> another_data_folder(std::string_view lead = "") {
  return {{std::string(lead) + "换一个数据目录：把环境变量 XDG_DATA_HOME 设为一个只属于你自己的目录（不设时为 ~/.local/share），"
           "退出客户端后在设好该变量的环境中重新启动",
           std::nullopt}};
}

// The one way left is another XDG_DATA_HOME, which the client takes when it starts, not at a
// restart, which keeps the environment it was started in.
DataFolderRefusal only_another_data_folder() { return {{}, another_data_folder(), false}; }

DataFolderRefusal then_restart(FolderMend first, std::string_view after = "") {
  return {{}, {std::move(first), {fmt::format("然后{}{}", kRestart, after), std::nullopt}}, true};
}

// The refusal's steps and whether a restart takes them (its text left empty).
DataFolderRefusal data_folder_mends(const util::FolderFault& fault) {
  const std::string at = util::shown_path(fault.at);
  if (auto make = to_make_in_sticky(fault))
    return then_restart(step(fmt::format("{} 是多个用户共用的目录，不要改它的权限；在其中把 {} 建成只属于你自己的目录", at,
                                         util::shown_path(*make)),
                             {TerminalMend::Does::MakeOwnFolder, *make}));
  switch (fault.kind) {
    case util::FolderFault::Kind::OtherOwner: {
      if (fault.above || !can_move_out(fault.at)) return only_another_data_folder();
      return then_restart(step(fmt::format("这个数据目录 {} 属于其他用户（uid {}），不能修改。把它移出 {}"
                                           "（删除它需要它的所有者或管理员）",
                                           at, fault.owner, util::shown_path(fault.at.parent_path())),
                               {TerminalMend::Does::MoveAway, fault.at}),
                          "，客户端会新建一个只属于你的数据目录");
    }
    case util::FolderFault::Kind::OpenToOthers: {
      const TerminalMend mend{TerminalMend::Does::TakeAwayWrite, fault.at, !fault.above};
      if (!spares_shared_folders(mend)) return only_another_data_folder();
      const bool of_root = fault.owner != ::geteuid();
      return then_restart(step(fmt::format("去掉 {} 的同组和其他用户写权限（现为 {:04o}）{}", at, fault.mode,
                                           of_root ? "，它属于 root，需要管理员权限" : ""),
                               mend));
    }
    case util::FolderFault::Kind::Unreadable:
      break;
  }
  auto mends = another_data_folder("或者");
  mends.insert(mends.begin(), FolderMend{fmt::format("按上面的原因处理好后{}", kRestart), std::nullopt});
  return {{}, std::move(mends), true};
}

}  // namespace

DataFolderRefusal data_folder_refusal_of(std::string_view dir, const util::FolderFault& fault) {
  const std::string shown = util::shown_path(fs::path(std::string(dir)));
  std::string text = fault.kind == util::FolderFault::Kind::Unreadable
                         ? fmt::format("数据目录 {} 不能使用：{}", shown, fault.why_zh())
                         : fmt::format("数据目录 {} 不安全：{}，其他用户可以替换其中的文件", shown, fault.why_zh());
  // Nothing is there yet to replace: what others can do is make it first.
  if (auto make = to_make_in_sticky(fault))
    text = fmt::format("数据目录 {} 不安全：{} 还不存在，而 {}，其他用户可以抢先建好它", shown, util::shown_path(*make),
                       fault.why_zh());
  DataFolderRefusal refusal = data_folder_mends(fault);
  refusal.text = std::move(text);
  return refusal;
}

std::optional<std::string> folder_trust_error(std::string_view what, std::string_view dir) {
  auto fault = util::folder_fault(fs::path(std::string(dir)));
  if (!fault) return std::nullopt;
  return folder_refusal(what, dir, *fault);
}

std::vector<std::string> data_folders(const AppHandle& app) {
  std::vector<std::string> out;
  const auto data = app.app_data_dir();
  if (data.ok()) out.push_back(util::path_text(data.value()));
  if (auto d = app.app_local_data_dir(); d.ok() && !(data.ok() && d.value() == data.value()))
    out.push_back(util::path_text(d.value()));
  return out;
}

std::optional<DataFolderRefusal> data_folder_refusal(const AppHandle& app) {
  for (const auto& dir : data_folders(app))
    if (auto fault = util::folder_fault(fs::path(dir))) return data_folder_refusal_of(dir, *fault);
  return std::nullopt;
}

Result<fs::path> data_folder_to_write(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data.ok()) return err_text(fmt::format("无法获取应用数据目录: {}", data.error()));
  if (auto refused = data_folder_refusal(app)) return err_text(std::move(refused->text));
  return std::move(data).value();
}

std::optional<std::string> make_setting_folder(std::string_view what, std::string_view dir) {
  fs::path at = "/";
  for (const std::string& name : util::path_entries(fs::path(std::string(dir)))) {
    at /= name;
    // 0755 whatever the mask: group and others never get to write what is made here.
    if (::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return fmt::format("{}无法创建: {}", what, util::os_error_zh(errno));
  }
  return std::nullopt;
}

std::optional<std::string> folder_settings_error(AppState& state, std::string_view models_dir,
                                                 std::string_view engine_dir) {
  const Config live = state.config.get();
  const bool new_models = !models_dir.empty() && models_dir != live.modelsDir;
  const bool new_engine = !engine_dir.empty() && engine_dir != live.engineDir;
  if (new_models)
    if (auto e = folder_setting_error("模型目录", models_dir)) return e;
  if (new_engine)
    if (auto e = folder_setting_error("引擎目录", engine_dir)) return e;
  // Both judged: what is still to be made is made now, so nobody else can make it first.
  if (new_models)
    if (auto e = make_setting_folder("模型目录", models_dir)) return e;
  if (new_engine)
    if (auto e = make_setting_folder("引擎目录", engine_dir)) return e;
  return std::nullopt;
}

}  // namespace orvanta::core
