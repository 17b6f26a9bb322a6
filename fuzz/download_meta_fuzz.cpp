// The download meta files of the models folder: reading, writing back and reading again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/download_meta.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = model::parse_meta(text);
  if (!meta) return 0;
  // What reads must write back to the same record.
  auto again = model::parse_meta(json::dump_pretty(meta->to_json()));
  if (!again || !(*again == *meta)) std::abort();
  // What reads is within its bounds.
  const bool known = std::find(std::begin(model::kMetaStatuses), std::end(model::kMetaStatuses), meta->status) !=
                     std::end(model::kMetaStatuses);
  if (!known || meta->model_name.empty() || meta->model_name.size() > 128 ||
      util::escape_control_chars(meta->model_name) != meta->model_name ||
      meta->expected_total_bytes > model::kMaxMetaBytes || meta->downloaded_bytes > model::kMaxMetaBytes)
    __builtin_trap();
  (void)model::model_file_path("/models", meta->gguf_filename);
  (void)model::percent_of(meta->downloaded_bytes, meta->expected_total_bytes);
  return 0;
}
