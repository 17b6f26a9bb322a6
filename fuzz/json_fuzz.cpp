// The strict JSON reader: any bytes either parse or fail with a one-line text; a parsed tree
// converts and prints. No text with a NUL byte in it is a document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v.ok()) {
    if (v.error().find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (size > 0 && std::memchr(data, 0, size) != nullptr) __builtin_trap();
  (void)v.value().describe();
  (void)json::dump(v.value().to_json());
  (void)json::dump_pretty(v.value().to_ordered_json());
  (void)json::read<std::vector<std::string>>(v.value());
  (void)json::read<std::map<std::string, std::int64_t>>(v.value());
  (void)json::read<std::optional<double>>(v.value());
  return 0;
}
