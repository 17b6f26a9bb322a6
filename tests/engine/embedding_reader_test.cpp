// The streaming reader of /embedding answers: shapes, rows, numbers, chunking and row selection.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/embedding_reader.hpp"
#include "util/json.hpp"

namespace orvanta::engine {
namespace {

constexpr std::string_view kShape = "/embedding 响应形状非预期（缺 [0].embedding 数组）";
constexpr std::string_view kRow = "/embedding 响应向量行非数组";

TEST(EmbeddingReader, ShapeRowAndJsonErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"embedding": [[1]]})", std::string(kShape)},
      {R"([])", std::string(kShape)},
      {R"([{"index": 0}])", std::string(kShape)},
      {R"([{"embedding": {"0": [1]}}])", std::string(kShape)},
      {R"([{"embedding": 5}])", std::string(kShape)},
      {R"([[{"embedding": [[1]]}]])", std::string(kShape)},
      {R"([5, {"embedding": [[1]]}])", std::string(kShape)},
      {R"("text")", std::string(kShape)},
      {R"(12)", std::string(kShape)},
      {R"([{"embedding": [[1, 2], 3]}])", std::string(kRow)},
      {R"([{"embedding": [{"a": 1}]}])", std::string(kRow)},
      {R"([{"embedding": [null]}])", std::string(kRow)},
      {R"([{"embedding": [[1, 2]])", "error decoding response body"},
      {R"([{"embedding": [[1, 2]]}] x)", "trailing characters"},
      {R"([{"embedding": [[1, 2,]]}])", "error decoding response body"},
      {R"([{"embedding": [[01]]}])", "invalid number"},
      {R"([{"embedding": [[1e]]}])", "invalid number"},
      {R"([{"embedding": [[tru]]}])", "expected value"},
      {R"([{"embedding": [["a\qb"]]}])", "invalid escape"},
      {"", "EOF while parsing"},
      {"[{\"embedding\": [[\"a\nb\"]]}]", "control character"},
      {R"([{"embedding": [[1]], "embedding" [[2]]}])", "expected `:`"},
      // a syntax error after a shape fault is still a JSON error
      {R"([{"embedding": 5}, })", "error decoding response body"},
  };
  for (const auto& [body, want] : cases) {
    auto r = read_embeddings(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.error().find(want), std::string::npos) << body << " -> " << r.error();
  }
}

TEST(EmbeddingReader, RowsNumbersAndExtraElements) {
  auto r = read_embeddings(
      R"( [ {"index": 0, "other": {"embedding": 1}, "embedding": [[1, -2.5e-1, "x", null, true, [9], {"a": 1}], [], [3.4028235e38, 1e-50, 1e300]]},
           {"embedding": "ignored"}, 7 ] )");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(*r->row(0), (std::vector<float>{1.0f, -0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(r->row(1)->empty());
  EXPECT_EQ(r->row(2)->at(0), 3.4028235e38f);
  EXPECT_EQ(r->row(2)->at(1), 0.0f);
  EXPECT_TRUE(std::isinf(r->row(2)->at(2)));
  EXPECT_EQ(r->row(3), nullptr);
}

TEST(EmbeddingReader, ChunkBoundariesAnywhereAndRowSelection) {
  std::string body = R"([{"index":0,"embedding":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) body += ',';
    body += "[" + std::to_string(i) + ".5,-" + std::to_string(i) + "e-1,\"s\\\"t\\u00e9\"]";
  }
  body += "]}]";
  auto whole = read_embeddings(body);
  ASSERT_TRUE(whole.ok()) << whole.error();
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u}) {
    EmbeddingReader reader(RowSelection::only({49, 3, 3, 0}));
    for (std::size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(reader.feed(std::string_view(body).substr(i, step)));
    auto r = reader.finish();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 50u);
    for (std::size_t i : {0u, 3u, 49u}) EXPECT_EQ(*r->row(i), *whole->row(i)) << step;
    EXPECT_EQ(r->row(1), nullptr);
    EXPECT_EQ(r->row(48), nullptr);
  }
  EXPECT_EQ(*whole->row(7), (std::vector<float>{7.5f, -0.7f, 0.0f}));
}

// Whatever the JSON reader refuses, the stream refuses; whatever it reads, the stream reads the
// same way (escapes decoded, the last of repeated keys, numbers in a double's range), fed whole
// or one byte at a time.
TEST(EmbeddingReader, AgreesWithTheJsonReader) {
  struct Case {
    std::string body;
    std::string error;           // part of the error, or empty when rows are read
    std::vector<float> row0 = {};  // rows: the first row
    std::size_t rows = 1;
  };
  const std::string zeros(600, '0');
  const std::vector<Case> cases = {
      // strings must be UTF-8, escapes whole code points
      {"[{\"embedding\": [[\"a\xff\"]]}]", "invalid UTF-8"},
      {"[{\"embedding\": [[\"\xc0\x80\"]]}]", "invalid UTF-8"},        // overlong
      {"[{\"embedding\": [[\"\xed\xa0\x80\"]]}]", "invalid UTF-8"},    // a surrogate
      {"[{\"embedding\": [[\"\xf4\x90\x80\x80\"]]}]", "invalid UTF-8"},  // above U+10FFFF
      {"[{\"embedding\": [[\"\xe4\xb8\"]]}]", "invalid UTF-8"},         // cut short
      {"[{\"x\xfe\": 1, \"embedding\": [[1]]}]", "invalid UTF-8"},
      {"[{\"embedding\": [[\"\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\", 1]]}]", "", {0.0f, 1.0f}},
      {R"([{"embedding": [["\ud800"]]}])", "invalid unicode code point"},
      {R"([{"embedding": [["\udc00"]]}])", "invalid unicode code point"},
      {R"([{"embedding": [["\ud800\u0041"]]}])", "invalid unicode code point"},
      {R"([{"embedding": [["\ud800x"]]}])", "invalid unicode code point"},
      {R"([{"embedding": [["\ud800\n"]]}])", "invalid unicode code point"},
      {R"([{"embedding": [["\ud83d\ude00\u0000", 2]]}])", "", {0.0f, 2.0f}},
      {R"([{"embedding": [["\u12g4"]]}])", "invalid escape"},
      // keys are compared decoded
      {R"([{"\u0065mbedding": [[1]]}])", "", {1.0f}},
      {R"([{"embeddin\u0067": [[1, 2]]}])", "", {1.0f, 2.0f}},
      {R"([{"embedding\u0000": [[1]]}])", std::string(kShape)},
      // a repeated key counts with its last value
      {R"([{"embedding": [[1]], "embedding": [[2], [3]]}])", "", {2.0f}, 2},
      {R"([{"embedding": [[1]], "embedding": 5}])", std::string(kShape)},
      {R"([{"embedding": 5, "embedding": [[4]]}])", "", {4.0f}},
      {R"([{"embedding": [[1], 2], "embedding": [[6]]}])", "", {6.0f}},
      {R"([{"embedding": [[1]], "\u0065mbedding": [7]}])", std::string(kRow)},
      // numbers: a double's range, any length
      {R"([{"embedding": [[1e400]]}])", "number out of range"},
      {R"([{"embedding": [[-1.5e309]]}])", "number out of range"},
      {R"([{"embedding": [[1]], "other": 1e400}])", "number out of range"},
      {"[{\"embedding\": [[1" + zeros + "]]}]", "number out of range"},
      {R"([{"embedding": [[1e-400, 0.5e1, 12345678901234567890123, -0]]}])", "",
       {0.0f, 5.0f, static_cast<float>(12345678901234567890123.0), 0.0f}},
      {"[{\"embedding\": [[0." + zeros + "1e602, 1" + zeros + "e-600]]}]", "", {10.0f, 1.0f}},
      // the zeros that open a fraction count against the exponent: 1e-599, too small, is a zero;
      // and every digit before the point counts, however many: 1e400 is too large
      {"[{\"embedding\": [[0." + zeros + zeros + "1e602]]}]", "", {0.0f}},
      {"[{\"embedding\": [[1" + std::string(2'000'000, '0') + "e-1999600]]}]", "number out of range"},
      // a NUL byte is a byte, not the end
      {std::string("[{\"embedding\": [[1]]}]\0x", 24), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The JSON reader's verdict on the same text.
    EXPECT_EQ(orvanta::json::parse(c.body).ok(), c.error.empty() || c.error == kShape || c.error == kRow);
    auto whole = read_embeddings(c.body);
    EmbeddingReader bytes(RowSelection::every());
    for (char ch : c.body) bytes.feed(std::string_view(&ch, 1));
    auto split = bytes.finish();
    for (const auto* r : {&whole, &split}) {
      if (!c.error.empty()) {
        EXPECT_FALSE(r->ok());
        if (!r->ok()) {
          EXPECT_NE(r->error().find(c.error), std::string::npos) << r->error();
        }
        continue;
      }
      EXPECT_TRUE(r->ok()) << r->error();
      if (!r->ok()) continue;
      EXPECT_EQ((*r)->size(), c.rows);
      if ((*r)->size() != c.rows) continue;
      EXPECT_EQ(*(*r)->row(0), c.row0);
      for (float f : *(*r)->row(0)) EXPECT_FALSE(std::signbit(f));  // -0 and 1e-400 read as integer/positive zero
    }
  }
}

}  // namespace
}  // namespace orvanta::engine
