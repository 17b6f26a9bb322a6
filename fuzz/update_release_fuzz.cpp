// The update endpoint's answer: the release record and what it offers this build; and the trusted
// comment of a signature. Property: a version a comment names is a valid version, and the comment
// is exactly "orvanta <version>".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::shell::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto rel = parse_release(body);
  if (rel.ok()) (void)resolve_update(rel.value(), build_placeholders());
  (void)is_newer_version("0.4.9", body);
  (void)fill_endpoint(body, build_placeholders());
  if (auto v = signed_version(body)) {
    auto same = is_newer_version(*v, *v);
    if (!same.ok() || same.value() || body != "orvanta " + *v) __builtin_trap();
  }
  return 0;
}
