// Tokenizer definition files: loading arbitrary JSON must give an error or a tokenizer, and a
// loaded tokenizer must encode text without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line (up to 200 bytes) is text to encode, the rest the definition.
  std::string_view text;
  if (auto nl = in.find('\n'); nl != std::string_view::npos && nl < 200) {
    text = in.substr(0, nl);
    in.remove_prefix(nl + 1);
  }
  auto tok = orvanta::engine::tokenizer::Tokenizer::from_json(in, "fuzz.json");
  if (tok.ok()) {
    (void)tok.value()->encode(text);
    (void)tok.value()->token_to_id(text);
  }
  return 0;
}
