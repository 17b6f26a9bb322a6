// The GGUF header reader over arbitrary bytes: every input ends in an architecture or an error
// text, within bounded memory and stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inference/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = orvanta::inference::gguf::parse_arch_bytes(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) {
    // A success always names all four numbers; head_count_kv falls back to head_count.
    volatile auto kv = r.value().head_count_kv;
    (void)kv;
  }
  return 0;
}
