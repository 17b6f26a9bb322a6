// The streaming reader of /embedding answers: shapes, rows, numbers, chunking and row selection.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/embedding_reader.hpp"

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

}  // namespace
}  // namespace orvanta::engine
