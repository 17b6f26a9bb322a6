#include "shell/web_process/module_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/fs.hpp"

namespace orvanta::shell {

namespace {

Status<> refuse(const std::filesystem::path& dir, std::string_view why) {
  return err_text(fmt::format("the web process module's folder {}: {}", dir.string(), why));
}

}  // namespace

Status<> place_web_process_module(const std::filesystem::path& dir, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return refuse(dir, ec.message());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return refuse(dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refuse(dir, "not a folder");
  if (st.st_uid != ::geteuid()) return refuse(dir, "owned by another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return refuse(dir, std::strerror(errno));

  const auto path = dir / kWebProcessModuleName;
  if (auto current = util::read_file(path); current.ok() && current.value() == bytes) return Status<>{};
  return util::atomic_write(path, bytes, 0600);
}

}  // namespace orvanta::shell
