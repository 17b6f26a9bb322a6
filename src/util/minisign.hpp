#pragma once
// minisign signatures, verified with OpenSSL (Ed25519, BLAKE2b-512).
//
// A public key is the text of a minisign public-key file:
//   untrusted comment: <anything>
//   <base64 of "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes)>
// A signature is the text of a .minisig file:
//   untrusted comment: <anything>
//   <base64 of "Ed" or "ED" | key id (8 bytes) | Ed25519 signature (64 bytes)>
//   trusted comment: <text>
//   <base64 of the global signature (64 bytes)>
// "Ed" signs the file itself (legacy), "ED" signs the file's BLAKE2b-512 hash (pre-hashed). The
// global signature signs the file signature followed by the trusted comment's text, so the
// trusted comment cannot be changed without the secret key.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvanta::util::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature is of the BLAKE2b-512 hash of the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The verdicts of a signature that was read but does not hold.
inline constexpr std::string_view kMismatchText = "the signature does not match the file";
inline constexpr std::string_view kCommentText = "the signature's trusted comment is not signed by the trusted key";

// The key id as minisign prints it: the little-endian number in upper-case hex, without leading
// zeros (a key whose id starts with a zero digit prints 15 digits or fewer).
std::string key_id_text(const KeyId& id);

// The public-key file's text; `encoded`: that text in base64 (the form a setting holds it in).
Result<PublicKey> parse_public_key(std::string_view text);
Result<PublicKey> parse_public_key_base64(std::string_view encoded);
// The .minisig file's text; `encoded`: that text in base64.
Result<Signature> parse_signature(std::string_view text);
Result<Signature> parse_signature_base64(std::string_view encoded);

// Verifies a message given in pieces. Nothing is accepted before finish() has returned ok.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& sig);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  void update(std::string_view piece);
  // Checks, in order: the key id, the signature of the message, the global signature over the
  // trusted comment. The first failure is the error text.
  Status<> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Status<> verify(const PublicKey& key, const Signature& sig, std::string_view message);
// Never holds the whole file in memory: a pre-hashed signature reads the file in pieces, a legacy
// one maps it.
Status<> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace orvanta::util::minisign
