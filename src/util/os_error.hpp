#pragma once
// The system's reasons in Chinese, for the messages the page shows. The log keeps the system's
// own wording (std::strerror, error_code::message()); these texts go where a person reads them.
#include <string>
#include <system_error>

namespace orvanta::util {

// The reason an errno value stands for: "文件或目录不存在" for ENOENT, "没有权限" for
// EACCES and EPERM, ...; a value without a text of its own reads "系统错误 N".
std::string os_error_zh(int err);
// The same for an error code of the system or generic category (what std::filesystem and the
// POSIX calls report); a code of another category reads "系统错误 N" as well.
std::string os_error_zh(const std::error_code& ec);

}  // namespace orvanta::util
