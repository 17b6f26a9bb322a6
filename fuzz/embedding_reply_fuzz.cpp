// /embedding answers: the streaming reader, fed whole and in small pieces, must agree with a
// reading of the same body through the strict JSON reader: the same verdict (JSON error, shape
// error, row error or rows) and, for rows, the same count and the same kept values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/embedding_reader.hpp"
#include "util/json.hpp"

namespace {

using namespace orvanta;
using engine::EmbeddingRows;
using engine::RowSelection;

constexpr std::string_view kShapeError = "/embedding 响应形状非预期（缺 [0].embedding 数组）";
constexpr std::string_view kRowError = "/embedding 响应向量行非数组";
constexpr std::size_t kKept[] = {0, 2, 5};

enum class Verdict { Json, Shape, Row, Rows };

struct Reading {
  Verdict verdict = Verdict::Json;
  std::size_t count = 0;
  std::vector<const std::vector<float>*> kept;  // per kKept entry (streamed)
  std::vector<std::vector<float>> rows;         // every row (reference)
};

Verdict verdict_of_error(const std::string& e) {
  if (e == kShapeError) return Verdict::Shape;
  if (e == kRowError) return Verdict::Row;
  return Verdict::Json;
}

// The answer read through the document tree: the first element of the top array, the last of
// its "embedding" members (as a plain JSON value has it), every row an array of numbers (other
// values count as zero).
Reading reference(std::string_view body) {
  Reading out;
  json::ParseLimits unlimited;
  unlimited.max_tree_bytes = std::numeric_limits<std::size_t>::max();  // the stream has no tree
  auto doc = json::parse(body, unlimited);
  if (!doc.ok()) return out;
  out.verdict = Verdict::Shape;
  const json::Value& top = doc.value();
  if (!top.is_array() || top.items().empty() || !top.items()[0].is_object()) return out;
  const json::Value* embedding = nullptr;
  for (const auto& [key, value] : top.items()[0].members())
    if (key == "embedding") embedding = &value;
  if (!embedding || !embedding->is_array()) return out;
  out.verdict = Verdict::Row;
  for (const auto& row : embedding->items()) {
    if (!row.is_array()) return out;
    std::vector<float> values;
    for (const auto& v : row.items()) values.push_back(v.is_number() ? static_cast<float>(v.as_double()) : 0.0f);
    out.rows.push_back(std::move(values));
  }
  out.verdict = Verdict::Rows;
  out.count = out.rows.size();
  return out;
}

Reading streamed(const Result<EmbeddingRows>& r) {
  Reading out;
  if (!r.ok()) {
    out.verdict = verdict_of_error(r.error());
    return out;
  }
  out.verdict = Verdict::Rows;
  out.count = r.value().size();
  for (std::size_t i : kKept) out.kept.push_back(r.value().row(i));
  return out;
}

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void agree(const Reading& ref, const Reading& got) {
  if (ref.verdict != got.verdict) std::abort();
  if (got.verdict != Verdict::Rows) return;
  if (ref.count != got.count) std::abort();
  for (std::size_t k = 0; k < std::size(kKept); ++k) {
    const std::size_t i = kKept[k];
    if ((i < ref.count) != (got.kept[k] != nullptr)) std::abort();
    if (got.kept[k] && !same_floats(ref.rows[i], *got.kept[k])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const Reading ref = reference(body);

  agree(ref, streamed(engine::read_embeddings(body, RowSelection::only({5, 0, 2}))));

  engine::EmbeddingReader pieces(RowSelection::only({2, 5, 0, 0}));
  for (std::size_t i = 0; i < body.size(); i += 3)
    if (!pieces.feed(body.substr(i, 3))) break;
  agree(ref, streamed(pieces.finish()));
  return 0;
}
