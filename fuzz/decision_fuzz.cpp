// The questions of a decision task as the platform sends them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/capabilities.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  auto q = engine::read_questions(v.value());
  if (q.ok())
    for (const auto& [name, question] : q.value()) (void)name.size(), (void)question.type.size();
  return 0;
}
