/*
 * Feeds an SseReader streams cut in different ways and compares the payloads it hands out with the
 * expected ones. The `payloads` helpers gather everything into owned strings; the one taking a
 * reader lets a test choose the bound and query the reader afterwards. First come the rules for
 * single lines, then the proof that cut positions do not change the result, then the limits on
 * what stays buffered between calls.
 */
#include "engine/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::engine {
namespace {

// Feeds `chunks` one after another and gives every payload handed out.
std::vector<std::string> payloads(const std::vector<std::string>& chunks, SseReader& r) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    // The view is copied into an owned string inside the callback, so nothing relies on it living
    // longer. A false from `feed` ends the loop; payloads gathered before it are still returned.
    if (!r.feed(c, [&](std::string_view p) { out.emplace_back(p); })) break;
  }
  return out;
}

std::vector<std::string> payloads(const std::vector<std::string>& chunks) {
  SseReader r;
  return payloads(chunks, r);
}

TEST(SseReader, ReadsDataLinesChunkByChunk) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // In the invalid UTF-8 row the literal is split after \xff, because a following b is a hex digit
  // and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"lf and blank line", {"data: {\"a\":1}\n\ndata: {\"b\":2}\n\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"crlf", {"data: {\"a\":1}\r\n\r\ndata: x\r\n"}, {"{\"a\":1}", "x"}},
      {"no blank after data:", {"data:{\"a\":1}\n"}, {"{\"a\":1}"}},
      {"payload trimmed", {"data:   {\"a\":1}  \t\n"}, {"{\"a\":1}"}},
      {"line split across chunks", {"da", "ta: {\"a\"", ":1}", "\n"}, {"{\"a\":1}"}},
      {"lf alone in a chunk", {"data: one", "\n", "data: two\n"}, {"one", "two"}},
      {"multi-byte character split", {"data: \xe4\xbd", "\xa0\xe5\xa5\xbd\n"}, {"你好"}},
      {"[DONE] in the middle", {"data: a\n\ndata: [DONE]\n\ndata: b\n"}, {"a", "b"}},
      {"bytes after the last LF are never read", {"data: a\ndata: b"}, {"a"}},
      {"comments, other fields and short lines skipped", {": ping\nevent: x\nid: 3\ndata\n\n"}, {}},
      {"empty payload handed out (it is no JSON)", {"data:\n"}, {""}},
      {"indented data line", {"  data: a\n"}, {"a"}},
      {"invalid UTF-8 replaced", {"data: a\xff" "b\n"}, {"a\xef\xbf\xbd" "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payloads(c.chunks), c.want) << c.name;
  }
}

TEST(SseReader, EverySplitOfAStreamGivesTheSamePayloads) {
  const std::string stream =
      "data: {\"c\":\"你好\"}\r\n\r\n: keep-alive\n\ndata:{\"c\":\"🙂\"}\n\ndata: [DONE]\n\ndata: tail\n";
  const std::vector<std::string> want = {"{\"c\":\"你好\"}", "{\"c\":\"🙂\"}", "tail"};
  for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    // The middle chunk may be empty (cut2 == cut1). cut2 moves in steps of 7, but cut1 takes every
    // offset, so some cut still falls inside each CRLF and each multi-byte character.
    for (std::size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
      auto got = payloads({stream.substr(0, cut1), stream.substr(cut1, cut2 - cut1), stream.substr(cut2)});
      ASSERT_EQ(got, want) << "cuts at " << cut1 << " and " << cut2;
    }
  }
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  EXPECT_EQ(payloads(bytes), want);
}

TEST(SseReader, UnfinishedLineIsBounded) {
  // A server that never ends its line: the buffer stops at the bound, and the reader stays
  // stopped.
  SseReader r(64);
  std::size_t peak = 0;
  bool ok = true;
  int fed = 0;
  // Six chunks make 60 bytes and a seventh would make 70, past the bound of 64. The limit of 1000
  // ends the loop should `feed` go on returning true.
  while (ok && fed < 1000) {
    ok = r.feed("0123456789", [](std::string_view) { FAIL() << "no line was complete"; });
    peak = std::max(peak, r.pending());
    ++fed;
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(r.overflowed());
  EXPECT_LE(peak, 64u);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_FALSE(r.feed("data: late\n", [](std::string_view) { FAIL(); }));

  // A complete line longer than the bound in one chunk stops the reader just the same.
  SseReader r2(16);
  EXPECT_FALSE(r2.feed("data: 0123456789abcdef\n", [](std::string_view) { FAIL(); }));

  // A line of exactly the bound passes, fed whole or in pieces.
  const std::string line = "data: " + std::string(10, 'x');  // 16 bytes
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    SseReader r3(16);
    // The LF comes on top of the 16 bytes, so it must not count toward the bound.
    auto got = payloads({line.substr(0, cut), line.substr(cut) + "\n"}, r3);
    EXPECT_EQ(got, std::vector<std::string>{std::string(10, 'x')}) << cut;
    EXPECT_FALSE(r3.overflowed());
  }
}

TEST(SseReader, LongStreamInSmallChunksKeepsOnlyTheUnfinishedLine) {
  std::string stream;
  for (int i = 0; i < 2000; ++i) stream += "data: {\"i\":" + std::to_string(i) + "}\n\n";
  SseReader r;
  int seen = 0;
  std::size_t peak = 0;
  for (std::size_t pos = 0; pos < stream.size(); pos += 5) {
    ASSERT_TRUE(r.feed(std::string_view(stream).substr(pos, 5), [&](std::string_view p) {
      // `seen` is also the expected index, so a lost, repeated or reordered payload shows up as a
      // mismatch.
      EXPECT_EQ(p, "{\"i\":" + std::to_string(seen) + "}");
      ++seen;
    }));
    peak = std::max(peak, r.pending());
  }
  EXPECT_EQ(seen, 2000);
  // The longest line, `data: {"i":1999}`, has 16 bytes; a reader that kept finished lines would
  // soon pass 20.
  EXPECT_LT(peak, 20u);
}

}  // namespace
}  // namespace orvanta::engine
