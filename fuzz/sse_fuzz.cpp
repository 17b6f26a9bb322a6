// The event-stream reader, fed in pieces whose sizes come from the input itself: the payloads
// must not depend on where the chunks were cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sse.hpp"

namespace {

std::vector<std::string> read_all(std::string_view stream, std::size_t piece, std::size_t max_line, bool& ok) {
  orvanta::engine::SseReader reader(max_line);
  std::vector<std::string> out;
  ok = true;
  for (std::size_t at = 0; at < stream.size() && ok; at += piece)
    ok = reader.feed(stream.substr(at, piece), [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t max_line = 16 + std::size_t(data[1]) * 16;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  bool ok_pieces = false, ok_whole = false;
  auto pieces = read_all(stream, piece, max_line, ok_pieces);
  auto whole = read_all(stream, stream.size() ? stream.size() : 1, max_line, ok_whole);
  // With no overflow, cutting changes nothing.
  if (ok_pieces && ok_whole && pieces != whole) __builtin_trap();
  return 0;
}
