#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::util {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"中文😀é", "中文😀é"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\x80", R},                                    // lone continuation byte
      {"\xC3", R},                                    // truncated 2-byte sequence
      {"\xE4\xB8", R},                                // truncated 3-byte sequence: one
      {"\xE4\xB8" "A", R + "A"},                      // broken by an ASCII byte
      {"\xF0\x9F\x98", R},                            // truncated 4-byte sequence: one
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "😀"},     // truncated, then a whole one
      {"\xC0\xAF", R + R},                            // overlong: C0 never starts anything
      {"\xE0\x80\xAF", R + R + R},                    // overlong 3-byte
      {"\xED\xA0\x80", R + R + R},                    // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},            // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      // The Unicode Standard's own example (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {" \t\n abc \r\x0B\x0C", "abc", "abc \r\x0B\x0C", " \t\n abc"},
      {"\u3000全角\u3000", "全角", "全角\u3000", "\u3000全角"},
      {"\u00A0x\u00A0", "x", "x\u00A0", "\u00A0x"},
      {"\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx y\u3000", "x y",
       "x y\u3000", "\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx y"},
      // Not White_Space: zero-width space, BOM.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      // An invalid byte is content, not space.
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      // Space after a stray continuation byte, a broken lead byte, or within a longer broken run.
      {"x\x80\u3000", "x\x80", "x\x80\u3000", "x\x80"},
      {"x\xF0\u3000", "x\xF0", "x\xF0\u3000", "x\xF0"},
      {"x\u2000\x80", "x\u2000\x80", "x\u2000\x80", "x\u2000\x80"},
      {"x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << ::testing::PrintToString(c.in);
    EXPECT_EQ(trim_start(c.in), c.start) << ::testing::PrintToString(c.in);
    EXPECT_EQ(trim_end(c.in), c.end) << ::testing::PrintToString(c.in);
  }
}

// Trimming the end reads the text backwards; it must end where reading the whole text forwards
// does, for any bytes. Random texts over the bytes that matter: ASCII and Unicode space, lead
// and continuation bytes of valid and broken sequences.
TEST(Text, TrimEndAgreesWithAForwardReading) {
  // Unicode White_Space, and a forward reading that takes a valid character whole and any other
  // byte as one byte of content (a continuation byte never begins a space character, so how far
  // a broken sequence reaches does not change where the content ends).
  auto is_space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  auto forward = [&](std::string_view s) {
    std::size_t end = 0, i = 0;
    while (i < s.size()) {
      std::size_t len = 0;
      for (std::size_t n = 1; n <= 4 && i + n <= s.size() && len == 0; ++n)
        if (is_valid_utf8(s.substr(i, n))) len = n;
      bool space = false;
      if (len > 0) {
        const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
        char32_t cp = len == 1 ? b(0) : len == 2 ? (b(0) & 0x1F) : len == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(k) & 0x3F);
        space = is_space(cp);
      } else {
        len = 1;
      }
      i += len;
      if (!space) end = i;
    }
    return s.substr(0, end);
  };
  const unsigned char bytes[] = {' ', '\t', 'a', 0x80, 0x85, 0xA0, 0xBF, 0xC2, 0xE1, 0x9A, 0xE2, 0xE3, 0xF0, 0x90, 0xFF};
  std::uint32_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    seed = seed * 1664525u + 1013904223u;
    const std::size_t len = (seed >> 24) % 9;
    for (std::size_t k = 0; k < len; ++k) {
      seed = seed * 1664525u + 1013904223u;
      s.push_back(static_cast<char>(bytes[(seed >> 20) % sizeof bytes]));
    }
    ASSERT_EQ(trim_end(s), forward(s)) << ::testing::PrintToString(s);
  }
}

TEST(Text, CutsAndCountsAtCodePointBoundaries) {
  struct Cut {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Cut cuts[] = {
      {"中文", 6, "中文"}, {"中文", 100, "中文"}, {"中文", 5, "中"}, {"中文", 4, "中"},
      {"中文", 3, "中"},   {"中文", 2, ""},       {"a中", 2, "a"},   {"😀", 3, ""},
      {"abc", 0, ""},      {"abc", 2, "ab"},
      // A log line's cut of a frame: 3-byte characters straddle byte 200.
      {std::string(199, 'a') + "中文", 200, std::string(199, 'a')},
      {std::string(300, 'b'), 200, std::string(200, 'b')},
      {"short", 200, "short"},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(cut_at_boundary(c.in, c.max), c.out) << c.in << " / " << c.max;
  }
  EXPECT_EQ(first_chars("中文abc", 3), "中文a");
  EXPECT_EQ(first_chars("中文", 10), "中文");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(char_count("中文abc😀"), 6u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xE4\xB8" "a"), 2u);  // a broken sequence counts as one character
}

TEST(Text, EscapesControlCharactersAndWhatIsNotUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \\ text \"q\"", "plain \\ text \"q\""},
      {"中文，日本語 ✓ 🙂", "中文，日本語 ✓ 🙂"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("n\0l", 3), R"(n\x00l)"},
      {"\x1b[31m\x07\x7f", R"(\x1b[31m\x07\x7f)"},
      {"c1 \xc2\x85 \xc2\x9b \xc2\xa0", "c1 \\u0085 \\u009b \xc2\xa0"},  // NEL and CSI; NBSP is no control
      {"\xff\xfe", R"(\xff\xfe)"},
      {"cut \xe6\xa8", R"(cut \xe6\xa8)"},
      {"overlong \xc0\xaf", R"(overlong \xc0\xaf)"},
      {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

TEST(Text, PercentEncodesQueryValues) {
  EXPECT_EQ(percent_encode("a b/中"), "a%20b%2F%E4%B8%AD");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("!*'();:@&=+$,?#[]%"), "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25");
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(Text, ParsesDigitsOnlyIntoU64) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> out;
  };
  const Case cases[] = {
      {"0", 0},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one above the top
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"12a", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.out) << c.in;
}

TEST(Text, SmallHelpers) {
  EXPECT_EQ(ascii_lower("ABC-xyz中Ä"), "abc-xyz中Ä");
  EXPECT_TRUE(starts_with("model.gguf", "model"));
  EXPECT_FALSE(starts_with("mo", "model"));
  EXPECT_TRUE(ends_with("model.gguf", ".gguf"));
  EXPECT_FALSE(ends_with("gguf", ".gguf"));
}

// Appending encodes after what the text holds, and grows it by exactly the encoded length.
TEST(Text, Base64AppendsAtItsExactLength) {
  for (std::size_t n = 0; n <= 7; ++n) {
    const std::string part = std::string("\x00\xff\x10" "abcd", 7).substr(0, n);
    std::string out = "head:";
    out.reserve(5 + base64_size(n));
    const std::size_t capacity = out.capacity();
    base64_append(out, part);
    EXPECT_EQ(out, "head:" + base64_encode(part)) << n;
    EXPECT_EQ(out.size(), 5 + base64_size(n));
    EXPECT_EQ(out.capacity(), capacity) << n;
  }
  EXPECT_EQ(base64_size(0), 0u);
  EXPECT_EQ(base64_size(1), 4u);
  EXPECT_EQ(base64_size(3), 4u);
  EXPECT_EQ(base64_size(4), 8u);
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
}

TEST(Text, Base64DecodesOnlyWhatTheEncoderWrites) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= 7; ++n) {
    const std::string part = bytes.substr(250 - n, n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << n;
  }
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  const char* refused[] = {
      "Zg",        // unpadded
      "Zm9v\n",    // white space
      " Zm9v",     //
      "Zg=a",      // padding in the middle
      "Z===",      // three padding characters
      "=Zg=",      //
      "Zh==",      // non-zero bits under the padding
      "Zm9=",      //
      "Zm-v",      // URL alphabet
      "Zm9v====",  // a block of padding alone
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  EXPECT_EQ(base64_decode(""), std::string());
  EXPECT_EQ(base64_decode("Zg=="), "f");
  EXPECT_EQ(base64_decode("Zm8="), "fo");
}

}  // namespace
}  // namespace orvanta::util
