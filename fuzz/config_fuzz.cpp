// config.json as found on disk: read, and a readable one written back and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  auto c = core::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  const std::string text = c.value().to_file_text();
  if (!core::parse_config(text).ok()) __builtin_trap();  // what we write, we read
  return 0;
}
