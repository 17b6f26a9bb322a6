#include "shell/updater_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <vector>

#include "core/folder_check.hpp"
#include "gpu/tool.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace orvanta::shell::updater {

namespace {

constexpr std::string_view kLog = "updater";

// pkexec's own exit statuses: the user dismissed the prompt; no authorization could be had (no
// agent to ask, a wrong password, or pkexec itself failed).
constexpr int kElevationDismissed = 126;
constexpr int kElevationNotAuthorized = 127;

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The write and search bits of the user's class of the folder.
bool class_may_write(const struct stat& dir) {
  if (dir.st_uid == ::geteuid()) return (dir.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
  if (in_group(dir.st_gid)) return (dir.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
  return (dir.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

std::optional<std::string> folder_reason(const std::filesystem::path& exe) {
  const std::filesystem::path dir = exe.parent_path();
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0) return "程序所在的文件夹无法读取";
  if (!class_may_write(d)) return "程序所在的文件夹不允许当前用户写入";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return errno == EROFS ? "程序所在的文件系统只读" : "程序所在的文件夹不允许当前用户写入";
  }
  struct stat f {};
  if ((d.st_mode & S_ISVTX) && ::lstat(exe.c_str(), &f) == 0 && f.st_uid != ::geteuid() && d.st_uid != ::geteuid()) {
    return "程序文件属于其他用户";
  }
  return std::nullopt;
}

bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> replace_refusal(const std::filesystem::path& exe) {
  auto reason = folder_reason(exe);
  if (!reason) return std::nullopt;
  log::warn(kLog, "the program file {} cannot be replaced by this user: {}", util::path_text(exe), *reason);
  return fmt::format("当前用户无权替换程序文件 {}（{}），无法在此自动更新。请用安装这份程序的方式安装新版本"
                     "（例如请管理员安装），或把程序放到自己有写入权限的文件夹后重试",
                     util::path_text(exe), *reason);
}

std::string deb_file_name(std::string_view version) { return fmt::format("orvanta_{}_amd64.deb", version); }

std::optional<std::string> install_command(const std::filesystem::path& package) {
  return core::offered_command({core::TerminalMend::Does::InstallPackage, package});
}

bool elevation_available(const std::string& elevate) {
  if (elevate.empty()) return false;
  if (elevate.find('/') != std::string::npos) return executable_file(elevate);
  const char* path = std::getenv("PATH");
  // The search path posix_spawnp takes when none is set; an entry is read from "/", where the
  // installation's child starts (an empty one is "/" itself).
  const std::string_view folders = path ? path : "/bin:/usr/bin";
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = std::min(folders.find(':', from), folders.size());
    const std::filesystem::path folder = std::filesystem::path("/") / folders.substr(from, end - from);
    if (executable_file(folder / elevate)) return true;
    if (end == folders.size()) return false;
    from = end + 1;
  }
}

Status<> install_package(const std::string& elevate, const std::filesystem::path& package,
                         std::chrono::milliseconds limit) {
  if (!elevation_available(elevate)) {
    log::warn(kLog, "{} is not on the search path: no password prompt can appear", elevate);
    return err_text(fmt::format("本机没有系统授权程序 {}，无法弹出授权窗口，更新未安装", elevate));
  }
  log::info(kLog, "installing the update package {} through {}", util::path_text(package), elevate);
  const auto ran = gpu::run_tool(elevate, {std::string(kPackageManager), "install", "--yes", package.native()}, limit);
  if (!ran) {
    log::warn(kLog, "{} could not be started or did not finish", elevate);
    return err_text("无法弹出系统授权窗口，更新未安装");
  }
  if (ran->success()) {
    ::unlink(package.c_str());
    return Status<>{};
  }
  log::warn(kLog, "{} ended with status {} (exited: {})", elevate, ran->code, ran->exited);
  // The package stays either way: a user who dismissed the prompt (one without the password,
  // say) still has the command, and another try asks again with the same package.
  if (ran->exited && ran->code == kElevationDismissed) return err_text("系统授权已取消，更新未安装");
  if (ran->exited && ran->code == kElevationNotAuthorized) {
    return err_text("未能取得系统授权（没有可用的授权窗口，或授权未通过），更新未安装");
  }
  const std::string how = ran->exited ? fmt::format("退出状态 {}", ran->code) : std::string("异常结束");
  return err_text(fmt::format("系统软件包管理器未能安装更新（{}）", how));
}

}  // namespace orvanta::shell::updater
