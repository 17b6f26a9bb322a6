/*
 * Walks the buffer's chunks in file order, carrying the byte rate forward until the audio data's
 * size can be divided by it.
 */
#include "engine/wav.hpp"

#include <algorithm>
#include <cstring>

namespace orvanta::engine {

namespace {

// No bounds check: the caller must ensure at + 4 <= b.size().
std::uint32_t le32(std::string_view b, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr int kMaxChunks = 64;

}  // namespace

std::optional<std::uint32_t> wav_duration_sec(std::string_view b) {
  const std::uint64_t len = b.size();
  if (len < 12 || b.substr(0, 4) != "RIFF") return std::nullopt;
  if (len < 20 || b.substr(8, 4) != "WAVE") return std::nullopt;

  std::uint64_t off = 12;
  std::optional<std::uint32_t> byte_rate;
  for (int n = 0; n < kMaxChunks; ++n) {
    if (off + 8 > len) return std::nullopt;
    const std::string_view id = b.substr(off, 4);
    const std::uint32_t size = le32(b, off + 4);
    const std::uint64_t data_start = off + 8;
    if (id == "fmt ") {
      // The byte rate sits 8 bytes into the chunk body, hence off + 16.
      if (data_start + 12 <= len) byte_rate = le32(b, off + 16);
    } else if (id == "data") {
      if (!byte_rate || *byte_rate == 0) return std::nullopt;
      // A declared size running past the buffer counts only the bytes present.
      const auto avail = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, len - data_start));
      // 80000 bytes at 32000 per second give 2 + 1 = 3.
      return avail / *byte_rate + (avail % *byte_rate != 0 ? 1 : 0);
    }
    // Odd-sized chunks carry a pad byte: size 5 advances 14.
    off = data_start + size + (size % 2);
  }
  return std::nullopt;
}

}  // namespace orvanta::engine
