/*
 * Turns error numbers into short Chinese texts through one switch; the error_code overload checks
 * the category, then hands its value to that switch, so both forms give the same wording.
 */
#include "util/os_error.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace orvanta::util {

std::string os_error_zh(int err) {
  switch (err) {
    case ENOENT: return "文件或目录不存在";
    case EACCES:
    case EPERM: return "没有权限";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EROFS: return "只读文件系统";
    case EEXIST: return "文件已存在";
    case ENOTDIR: return "不是目录";
    case EISDIR: return "是一个目录";
    case ENOTEMPTY: return "目录不为空";
    case EBUSY: return "设备或资源忙";
    case ETXTBSY: return "文件正被占用";
    case ENOEXEC: return "不是可执行文件";
    case ENOMEM: return "内存不足";
    case EMFILE: return "打开的文件过多";
    case ENFILE: return "系统打开的文件过多";
    case EIO: return "输入输出错误";
    case ENAMETOOLONG: return "文件名过长";
    case ELOOP: return "符号链接层数过多";
    case EXDEV: return "不能跨文件系统移动";
    case EFBIG: return "文件过大";
    case EAGAIN: return "资源暂时不可用";
    case EINVAL: return "参数无效";
    case E2BIG: return "参数列表过长";
    case EINTR: return "操作被中断";
    case ESRCH: return "进程不存在";
    case ECHILD: return "没有子进程";
    case EPIPE: return "管道已断开";
    case ENODEV:
    case ENXIO: return "设备不存在";
    case ECONNREFUSED: return "连接被拒绝";
    case ETIMEDOUT: return "连接超时";
    case EADDRINUSE: return "地址已被占用";
    case ENOSYS:
    // On Linux ENOTSUP has the same value as EOPNOTSUPP, so it lands here too, and a case of its
    // own would not compile.
    case EOPNOTSUPP: return "系统不支持此操作";
    // Zero has no case either, so a success value reads "系统错误 0".
    default: return fmt::format("系统错误 {}", err);
  }
}

std::string os_error_zh(const std::error_code& ec) {
  // On POSIX both categories carry errno values; in another category 2 need not mean ENOENT, so
  // its number must not reach the switch.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_zh(ec.value());
  return fmt::format("系统错误 {}", ec.value());
}

}  // namespace orvanta::util
