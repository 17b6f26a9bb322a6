// /embedding answers read by the streaming reader, fed whole and in small pieces; both ways
// must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/embedding_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::engine;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto whole = read_embeddings(body, RowSelection::only({0, 2, 5}));
  EmbeddingReader pieces(RowSelection::only({5, 0, 2}));
  for (std::size_t i = 0; i < body.size(); i += 3)
    if (!pieces.feed(body.substr(i, 3))) break;
  auto split = pieces.finish();
  if (whole.ok() != split.ok()) std::abort();
  if (whole.ok()) {
    if (whole.value().size() != split.value().size()) std::abort();
    for (std::size_t i : {0u, 2u, 5u}) {
      const auto* a = whole.value().row(i);
      const auto* b = split.value().row(i);
      if ((a == nullptr) != (b == nullptr)) std::abort();
      if (a && a->size() != b->size()) std::abort();
    }
  }
  return 0;
}
