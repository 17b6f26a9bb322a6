/*
 * Picks the event payload out of one stream line, copying only when the UTF-8 needs repair.
 */
#include "engine/sse.hpp"

#include "util/text.hpp"

namespace orvanta::engine {

std::optional<std::string_view> SseReader::payload_of(std::string_view line, std::string& scratch) {
  std::string_view text = line;
  if (!util::is_valid_utf8(text)) {
    scratch = util::utf8_lossy(text);
    text = scratch;
  }
  text = util::trim(text);
  if (text.size() < 5 || text.substr(0, 5) != "data:") return std::nullopt;
  // A bare "data:" yields an empty payload, not none.
  std::string_view payload = util::trim(text.substr(5));
  if (payload == "[DONE]") return std::nullopt;
  // Views `line`, or `scratch` after a repair, so both must outlive its use.
  return payload;
}

}  // namespace orvanta::engine
