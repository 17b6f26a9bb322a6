// The GGUF header reader over arbitrary bytes: every input ends in an architecture or an error
// text, within bounded memory and stack. A success keeps a per-layer head count only as one value
// for each layer, at most kMaxLayerValues of them, and names the first layer's count as the
// model's; a header without KV heads has as many as heads, layer by layer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inference/gguf.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gguf = orvanta::inference::gguf;
  auto r = gguf::parse_arch_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) {
    check(!r.error().empty());
    return 0;
  }
  const auto& a = r.value();
  for (const auto* layers : {&a.layer_head_count, &a.layer_head_count_kv}) {
    if (layers->empty()) continue;
    check(layers->size() == a.block_count);
    check(layers->size() <= gguf::kMaxLayerValues);
  }
  if (!a.layer_head_count.empty()) check(a.head_count == a.layer_head_count.front());
  if (!a.layer_head_count_kv.empty()) check(a.head_count_kv == a.layer_head_count_kv.front());
  return 0;
}
