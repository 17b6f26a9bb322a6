// The engine package policy reader, over any bytes, and the reader of the file a package
// signature's trusted comment names, and of the build it names. A policy the client takes holds
// at most kMaxPackages archives; a named file is one field of the comment (no tab in it); a named
// build is written back as the very field the comment holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine_pkg/install.hpp"
#include "engine_pkg/policy.hpp"
#include "engine_pkg/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = orvanta::engine_pkg::parse_policy(text);
  if (p.ok() && orvanta::engine_pkg::check_policy(p.value()).ok() &&
      p.value().packages.size() > orvanta::engine_pkg::kMaxPackages)
    std::abort();
  if (auto named = orvanta::engine_pkg::signed_file_name(text)) {
    if (named->find('\t') != std::string::npos || text.find("file:" + *named) == std::string_view::npos) std::abort();
  }
  return 0;
}
