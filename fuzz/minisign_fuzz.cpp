// A signature from the update endpoint (and a public key) as the updater reads them, then the
// verification of a message against what was read. Property: a message given in pieces gets the
// verdict the whole message gets (the two take different ways for a legacy signature).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::util::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line of the input doubles as a message to verify.
  const std::string_view message = text.substr(0, text.find('\n'));
  auto sig = parse_signature(text);
  auto sig64 = parse_signature_base64(text);
  (void)parse_public_key(text);
  auto key = parse_public_key_base64(text);
  PublicKey any_key;
  any_key.key_id = sig.ok() ? sig.value().key_id : KeyId{};
  if (sig.ok()) {
    const bool whole = verify(any_key, sig.value(), message).ok();
    Verifier v(any_key, sig.value());
    v.update(message.substr(0, message.size() / 2));
    v.update(message.substr(message.size() / 2));
    if (v.finish().ok() != whole) __builtin_trap();
  }
  if (sig64.ok()) (void)verify(key.ok() ? key.value() : any_key, sig64.value(), message);
  return 0;
}
