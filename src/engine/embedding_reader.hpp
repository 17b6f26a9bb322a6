#pragma once
// Streaming reader of llama-server's /embedding answer ([{"embedding": [[row], ...]}, ...]).
//
// The answer of a long sequence holds thousands of rows of hidden-size floats (hundreds of MB
// of JSON). It is read as it arrives, without a document tree: every row is checked, only the
// rows the caller asks for are kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::engine {

// The rows of one answer: how many there were, and the ones that were kept.
class EmbeddingRows {
 public:
  std::size_t size() const { return count_; }
  // Row i, or nullptr when it was not kept (or does not exist).
  const std::vector<float>* row(std::size_t i) const;

  std::size_t count_ = 0;
  std::vector<std::size_t> index_;       // ascending
  std::vector<std::vector<float>> rows_;  // parallel to index_
};

// Which rows to keep: all of them, or the listed indices (the reader sorts them).
struct RowSelection {
  bool all = true;
  std::vector<std::size_t> indices;
  static RowSelection every() { return {}; }
  static RowSelection only(std::vector<std::size_t> idx) { return {false, std::move(idx)}; }
};

class EmbeddingReader {
 public:
  explicit EmbeddingReader(RowSelection keep);
  ~EmbeddingReader();
  EmbeddingReader(const EmbeddingReader&) = delete;
  EmbeddingReader& operator=(const EmbeddingReader&) = delete;

  // Feeds the next piece of the body. False once the body can no longer be valid JSON (the
  // rest need not be fed).
  bool feed(std::string_view chunk);
  // The rows, after the whole body was fed. Errors: the JSON error text for a body that is
  // not JSON; "/embedding 响应形状非预期（缺 [0].embedding 数组）"; "/embedding 响应向量行非数组".
  Result<EmbeddingRows> finish();

  struct Impl;

 private:
  Impl* impl_;
};

// Whole-body convenience for tests and tools.
Result<EmbeddingRows> read_embeddings(std::string_view body, RowSelection keep = RowSelection::every());

}  // namespace orvanta::engine
