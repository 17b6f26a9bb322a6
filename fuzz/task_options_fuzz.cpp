// The readers of a task's free-form options, its input format and the reference image's key:
// all of them are texts from the platform's task frames.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "task/bounds.hpp"
#include "task/media_transfer.hpp"
#include "task/perception.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::task;
  const std::string text(reinterpret_cast<const char*>(data), size);
  perception::Options options{{"temperature", text}, {"maxTokens", text}};
  (void)perception::option_f64(options, "temperature");
  (void)perception::option_u32(options, "maxTokens");
  // The token count an engine gets never passes the bound of ours.
  if (auto n = perception::option_max_tokens(options); n && *n > bounds::kMaxTokens) __builtin_trap();
  (void)perception::is_audio_format(text);
  (void)synthesis::init_image_file_name("fuzz", text);
  (void)url_without_query(text);
  return 0;
}
