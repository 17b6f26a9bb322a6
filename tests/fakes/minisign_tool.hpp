#pragma once
// Keys and signatures made by the minisign program itself (scripts/setup installs Debian's
// package), so the verifier is checked against the real format, not against our own writer.
//
//   testing::MinisignTool signer;                 // a fresh key pair in a folder of the test
//   std::string sig = signer.sign(bytes, "trusted text");            // pre-hashed ("ED")
//   std::string old = signer.sign(bytes, "trusted text", /*legacy=*/true);  // "Ed"
//   signer.public_key_setting();                  // base64 of the .pub file, as a build sets it
#include <string>
#include <string_view>

#include "fakes/temp_dir.hpp"

namespace orvanta::testing {

class MinisignTool {
 public:
  // Generates a key pair; a missing or failing minisign program fails the current test.
  MinisignTool();

  bool ok() const { return ok_; }
  // The .pub file's text ("untrusted comment: minisign public key <ID>\n<base64>\n").
  const std::string& public_key_text() const { return public_key_; }
  std::string public_key_setting() const;
  // The key id as the .pub file's comment names it.
  std::string key_id_text() const;

  // The .minisig text of `data`; empty (and the test failed) when minisign fails.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string public_key_;
};

}  // namespace orvanta::testing
