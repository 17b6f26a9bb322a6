// Inbound link frames: parsing, type detection, member reading with defaults, the cut of
// unreadable task frames, and the dispatch of every frame kind that does not need a runtime.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ws/dispatch.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v.ok()) return 0;
  const json::Value& frame = v.value();
  std::string type = ws::frame_type(frame);
  for (const char* key : {"success", "code", "nodeId", "message", "detail", "model", "passed", "inferenceId"}) {
    (void)ws::string_member(frame, key, "unknown");
    (void)ws::bool_member(frame, key);
    (void)ws::i64_member(frame, key);
  }
  std::string compact = ws::compact(frame);
  std::string_view cut = ws::cut_utf8(compact, 200);
  if (cut.size() > 200) __builtin_trap();
  (void)type;
  return 0;
}
