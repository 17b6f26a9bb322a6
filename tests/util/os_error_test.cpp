#include "util/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include "util/text.hpp"

namespace orvanta::util {
namespace {

TEST(OsError, ReasonsInChineseWithTheNumberForTheRest) {
  struct Case {
    int err;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "文件或目录不存在"}, {EACCES, "没有权限"},   {EPERM, "没有权限"},
      {ENOSPC, "磁盘空间不足"},     {EROFS, "只读文件系统"}, {EEXIST, "文件已存在"},
      {ENOTDIR, "不是目录"}, {EISDIR, "是一个目录"}, {EBUSY, "设备或资源忙"},
      {ENOEXEC, "不是可执行文件"},  {ENOMEM, "内存不足"},   {EMFILE, "打开的文件过多"},
      {EIO, "输入输出错误"},
      // Without a text of its own: the number, never the system's English.
      {EHOSTDOWN, "系统错误 " + std::to_string(EHOSTDOWN)}, {0, "系统错误 0"}, {-1, "系统错误 -1"},
      {100000, "系统错误 100000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_error_zh(c.err), c.text) << c.err;
    // The error_code forms std::filesystem and the POSIX wrappers report read the same.
    EXPECT_EQ(os_error_zh(std::error_code(c.err, std::system_category())), c.text) << c.err;
    EXPECT_EQ(os_error_zh(std::error_code(c.err, std::generic_category())), c.text) << c.err;
  }
  // Every errno a system reports reads as Chinese text or the numbered fallback, no ASCII word.
  for (int e = 1; e < 134; ++e) {
    const std::string t = os_error_zh(e);
    ASSERT_TRUE(is_valid_utf8(t)) << e;
    for (char ch : t) EXPECT_FALSE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) << e << ": " << t;
  }
}

TEST(OsError, CodeOfAnotherCategoryIsNotReadAsAnErrno) {
  // future_errc::broken_promise is 4 (EINTR's value): the errno text would be wrong.
  const auto ec = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(os_error_zh(ec), "系统错误 " + std::to_string(ec.value()));
  // What std::filesystem reports for a missing path.
  std::error_code fs_ec;
  (void)std::filesystem::file_size("/nonexistent-os-error-test/x", fs_ec);
  EXPECT_EQ(os_error_zh(fs_ec), "文件或目录不存在");
}

}  // namespace
}  // namespace orvanta::util
