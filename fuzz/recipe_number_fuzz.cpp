// Numbers of the media engines' recipes and request options.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/run_once.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto n = orvanta::engine::run_once::parse_number(text, std::numeric_limits<std::uint32_t>::max());
  if (n) {
    // What was read writes back as the digits given, without a "+" or leading zeros.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*n) != digits) __builtin_trap();
  }
  (void)orvanta::engine::run_once::flag_on(text);
  return 0;
}
