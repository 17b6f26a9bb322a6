// The error body of the speech server: "/error/message" of a JSON body, else the first 300
// characters of the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/audiocpp.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      orvanta::util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string detail = orvanta::engine::AudiocppEngine::error_detail(text);
  if (!orvanta::util::is_valid_utf8(detail)) __builtin_trap();
  (void)orvanta::engine::AudiocppEngine::max_tokens_for(text);
  return 0;
}
