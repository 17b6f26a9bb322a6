// What a llama-server streams back: the chat outcome, the recognised text of a perception, and
// the media kind of a perception format.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/llama.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  auto outcome = engine::read_chat_stream(stream, 4096);
  (void)outcome;
  (void)engine::read_perception_stream(stream, 4096);
  (void)engine::perception_media_type(std::string(stream.substr(0, 64)));
  return 0;
}
