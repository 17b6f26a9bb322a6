// The platform's model catalog: the strict records, the rows within their bounds and the rows
// written from them. Every row kept holds every bound; every other is counted as left out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model_file_name.hpp"
#include "model/catalog.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const bool quiet = (log::set_stdout(false), true);  // the left-out rows' lines
  (void)quiet;
  auto parsed = model::parse_catalog(text);
  if (!parsed.ok()) return 0;
  const std::size_t listed = parsed->size();
  model::LeftOutRows left_out;
  auto items = model::sound_catalog_items(std::move(parsed).value(), &left_out);
  // Every listed row is either kept or counted as left out, the first with its reason.
  if (items.size() + left_out.count != listed || (left_out.count > 0) == left_out.first_reason.empty())
    __builtin_trap();
  const auto plain = [](const std::string& s, std::size_t max) {
    return !s.empty() && s.size() <= max && util::is_valid_utf8(s) &&
           std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  };
  for (const auto& it : items) {
    bool ok = plain(it.modelName, model::kMaxModelNameBytes) && it.files.size() <= model::kMaxFilesPerModel &&
              it.fileSizeBytes.value_or(0) <= model::kMaxCatalogFileBytes &&
              it.minVramMb.value_or(0) <= model::kMaxMinVramMb &&
              (!it.fit || (it.fit->singleStreamTokS >= 0 && it.fit->singleStreamTokS <= model::kMaxSeedTokS));
    for (const auto& f : it.files)
      ok = ok && plain(f.role, model::kMaxRoleBytes) && !core::model_file_name_error(f.filename) &&
           f.fileSizeBytes.value_or(0) <= model::kMaxCatalogFileBytes;
    if (!ok) __builtin_trap();
  }
  const std::map<std::string, std::uint64_t> local = {{"a.gguf", 1}, {"model.gguf", 2}};
  auto rows = model::catalog_rows(items, local, [](std::string_view t) { return t.size() % 2 == 0; },
                                  [](const std::string& m) { return m.empty(); });
  (void)json::dump(model::CatalogRows{std::move(rows), std::move(left_out)}.to_json());
  (void)model::build_catalog_seed_map(items);
  (void)model::build_min_vram_map(items);
  return 0;
}
