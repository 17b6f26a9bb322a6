// auth.json as found on disk: read, and a readable one written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  auto a = auth::parse_auth_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a.ok()) return 0;
  auto again = auth::parse_auth_file(auth::auth_file_text(a.value()));
  if (!again.ok() || !(again.value() == a.value())) __builtin_trap();
  return 0;
}
