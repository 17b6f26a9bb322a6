/*
 * Builds small RIFF/WAVE byte strings in memory and checks the duration that wav_duration_sec
 * reads from each, in whole seconds rounded up, or that it yields no value. The helpers nest: le32
 * encodes every size, chunk wraps a payload, and fmt_chunk and wav build on both. One table of
 * cases then runs through a single loop.
 */
#include "engine/wav.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::engine {
namespace {

// Shifts put the low byte first whatever the host's byte order, as RIFF needs: 32000 (0x7D00)
// becomes 00 7D 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string chunk(std::string_view id, std::string_view data) {
  std::string s(id);
  s += le32(static_cast<std::uint32_t>(data.size()));
  s += data;
  // The size field above keeps the unpadded length, so "abc" says 3 but takes 8 + 3 + 1 = 12
  // bytes. A reader that forgets the pad byte looks for the next chunk one byte early.
  if (data.size() % 2) s.push_back('\0');
  return s;
}

// A "fmt " chunk of PCM with the given byte rate.
std::string fmt_chunk(std::uint32_t byte_rate) {
  std::string d;
  d += std::string("\x01\x00\x01\x00", 4);  // PCM, mono
  // A 16-bit mono sample takes two bytes, so 32000 bytes a second means 16000 samples.
  d += le32(byte_rate / 2);                 // sample rate
  d += le32(byte_rate);
  d += std::string("\x02\x00\x10\x00", 4);  // block align, bits
  return chunk("fmt ", d);
}

// The RIFF size counts "WAVE" and the chunks but not the eight bytes before them.
std::string wav(std::string_view chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks); }

TEST(WavDuration, Table) {
  // One second at byte rate 32000, two at 16000.
  const std::string one_sec(32000, '\x11');
  std::string many_list;
  // Each of these chunks takes 8 + 2 = 10 bytes, so substr(0, 62 * 10) in the table keeps 62 of
  // them. After "fmt " that makes data the 64th chunk, which is still found; with all 63 it is the
  // 65th and is not.
  for (int i = 0; i < 63; ++i) many_list += chunk("LIST", "ab");
  // A data chunk whose size claims more than the buffer holds: only the bytes present count.
  std::string short_data = "data" + le32(1'000'000) + std::string(48000, '\0');

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"canonical one second", wav(fmt_chunk(32000) + chunk("data", one_sec)), 1},
      {"partial second rounds up", wav(fmt_chunk(32000) + chunk("data", one_sec + "xx")), 2},
      {"empty data", wav(fmt_chunk(32000) + chunk("data", "")), 0},
      {"data before fmt", wav(chunk("data", one_sec) + fmt_chunk(32000)), std::nullopt},
      {"odd chunk padded", wav(chunk("LIST", "abc") + fmt_chunk(16000) + chunk("data", one_sec)), 2},
      {"data as 64th chunk", wav(fmt_chunk(32000) + many_list.substr(0, 62 * 10) + chunk("data", one_sec)), 1},
      {"data as 65th chunk", wav(fmt_chunk(32000) + many_list + chunk("data", one_sec)), std::nullopt},
      {"byte rate 0", wav(fmt_chunk(0) + chunk("data", one_sec)), std::nullopt},
      {"data size past the end", wav(fmt_chunk(32000)) + short_data, 2},
      {"no data chunk", wav(fmt_chunk(32000)), std::nullopt},
      {"chunk size past the end", wav(fmt_chunk(32000) + "LIST" + le32(0xFFFFFFF0) + "ab"), std::nullopt},
      {"truncated header", std::string("RIFF\x10\x00\x00\x00WAV", 11), std::nullopt},
      {"RIFF without room for a chunk", "RIFF" + le32(4) + "WAVE", std::nullopt},
      {"not RIFF", "RIFX" + le32(4) + "WAVE" + fmt_chunk(32000), std::nullopt},
      {"not WAVE", "RIFF" + le32(4) + "AVI " + fmt_chunk(32000), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wav_duration_sec(c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvanta::engine
