// The names the models folder takes: an accepted name joined to the folder is a direct child of
// it, the very name given, not hidden, without separators or control characters; its side files
// are children too and are never names the check takes itself. A refusal is a readable text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model_file_name.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace fs = std::filesystem;
  const std::string name(reinterpret_cast<const char*>(data), size);
  const fs::path folder = "/models";
  const auto error = core::model_file_name_error(name);
  const auto joined = core::model_file_path(folder, name);
  if (error) {
    if (joined.ok() || joined.error() != *error) __builtin_trap();
    if (!error->starts_with("非法文件名: ") || !util::is_valid_utf8(*error)) __builtin_trap();
    return 0;
  }
  if (!joined.ok()) __builtin_trap();
  const fs::path& p = joined.value();
  if (p.parent_path() != folder || p.filename().native() != name || p.lexically_normal() != p) __builtin_trap();
  if (name.empty() || name.front() == '.' || !util::is_valid_utf8(name)) __builtin_trap();
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) __builtin_trap();
  const std::string lower = util::ascii_lower(name);
  if (lower == "auth.json" || lower == "config.json") __builtin_trap();
  for (std::string_view suffix : {core::kModelPartSuffix, core::kModelMetaSuffix, core::kModelPatchTmpSuffix}) {
    const std::string side = name + std::string(suffix);
    if ((folder / side).parent_path() != folder) __builtin_trap();
    if (!core::model_file_name_error(side)) __builtin_trap();
  }
  return 0;
}
