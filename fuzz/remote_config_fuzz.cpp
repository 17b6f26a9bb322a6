// The remote configuration and the concurrency profile: read, then turned into what the client
// stores and shows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/envelope.hpp"
#include "auth/remote_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto c = auth::decode_envelope<auth::RemoteConfig>(body); c.ok() && c.value().data)
    (void)json::dump(c.value().data->to_json());
  if (auto p = auth::decode_envelope<auth::ConcurrencyConfig>(body); p.ok() && p.value().data)
    (void)p.value().data->to_limits();
  return 0;
}
