// The engine package policy reader, over any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine_pkg/install.hpp"
#include "engine_pkg/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = orvanta::engine_pkg::parse_policy(text);
  if (p.ok()) (void)orvanta::engine_pkg::check_policy_names(p.value());
  return 0;
}
