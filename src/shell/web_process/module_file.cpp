#include "shell/web_process/module_file.hpp"

#include <fmt/format.h>

#include <system_error>

#include "util/fs.hpp"

namespace orvanta::shell {

namespace {

Status<> refuse(const std::filesystem::path& dir, std::string_view why) {
  return err_text(fmt::format("the web process module's folder {}: {}", dir.string(), why));
}

}  // namespace

Status<> place_web_process_module(const std::filesystem::path& dir, std::string_view bytes) {
  if (const auto bad = util::make_private_dir(dir)) {
    if (bad == std::errc::not_a_directory) return refuse(dir, "not a folder");
    if (bad == std::errc::operation_not_permitted) return refuse(dir, "owned by another user");
    return refuse(dir, bad.message());
  }

  const auto path = dir / kWebProcessModuleName;
  if (auto current = util::read_file(path); current.ok() && current.value() == bytes) return Status<>{};
  return util::atomic_write(path, bytes, 0600);
}

}  // namespace orvanta::shell
