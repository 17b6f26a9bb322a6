// The platform's model catalog: the strict records and the rows written from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = model::parse_catalog(text);
  if (!items.ok()) return 0;
  const std::map<std::string, std::uint64_t> local = {{"a.gguf", 1}, {"model.gguf", 2}};
  auto rows = model::catalog_rows(items.value(), local, [](std::string_view t) { return t.size() % 2 == 0; },
                                  [](const std::string& m) { return m.empty(); });
  (void)json::dump(model::CatalogRows{std::move(rows)}.to_json());
  (void)model::build_catalog_seed_map(items.value());
  (void)model::build_min_vram_map(items.value());
  return 0;
}
