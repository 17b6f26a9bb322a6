// A call posted by the page: read against a fixed token. A message is accepted only when it
// starts with the token, and what it is read as, written back in the posted form, reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  static const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Half of the inputs carry the token, so that the reading behind it is reached.
  const std::string message = size > 0 && data[0] % 2 == 0 ? token + std::string(input.substr(1)) : std::string(input);
  auto call = shell::parse_bridge_message(message, token);
  if (!call.ok()) return 0;
  if (message.substr(0, token.size()) != token) __builtin_trap();  // never without the token
  json::json again{{"cmd", call.value().cmd}, {"args", call.value().args}};
  auto reread = shell::parse_bridge_message(token + json::dump(again), token);
  if (!reread.ok() || reread.value().cmd != call.value().cmd || reread.value().args != call.value().args)
    __builtin_trap();
  return 0;
}
