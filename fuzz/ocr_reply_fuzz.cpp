// The OCR server's answer: the strings of "texts" joined and trimmed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/rapidocr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = orvanta::engine::RapidOcrEngine::read_reply(body);
  if (r.ok() && r.value().size() > size) __builtin_trap();
  (void)orvanta::engine::RapidOcrEngine::accepts_format(body);
  return 0;
}
