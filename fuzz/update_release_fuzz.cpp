// The update endpoint's answer: the release record and what it offers this build.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::shell::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto rel = parse_release(body);
  if (rel.ok()) (void)resolve_update(rel.value(), build_placeholders());
  (void)is_newer_version("0.4.9", body);
  (void)fill_endpoint(body, build_placeholders());
  return 0;
}
