#pragma once
// The signature regime of engine packages: the archives are code the client runs, so a build
// with an engine key (the CMake setting ORVANTA_ENGINE_PUBKEY, the base64 of a minisign
// public-key file, as for self-updates) installs only archives whose minisign signature (the
// policy's `signature`: the base64 of the .minisig) verifies over the downloaded file under
// that key, and whose trusted comment names the package's file and its build, as tab-separated
// fields: "file:<fileName>" (minisign's own) and "build:<buildNo>". So an old archive signed for
// its own build cannot be offered as another build, and a program's signature ("orvanta
// <version>") never stands for an engine. A build without a key checks what the policy's sha256
// allows and says so in the log. The key is compiled in, never read from the environment.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine_pkg/policy.hpp"
#include "util/result.hpp"

namespace orvanta::engine_pkg {

// The build's key: the base64 text of ORVANTA_ENGINE_PUBKEY, empty without one.
extern const char* const kBuiltInEngineKey;

// The key packages are held to: the build's, unless a test put one of its own in its place
// (nullopt: the build's again; an empty text: no key).
std::string engine_key_setting();
void set_engine_key_for_tests(std::optional<std::string> base64);

// Checks one downloaded archive against the key setting (reads the whole file: run it on the
// blocking pool). Without a key: nothing to check. With one: refused, in Chinese, when the
// key cannot be read, the package carries no signature or one that cannot be read, was signed
// by another key, does not match the file, or its trusted comment names another file or
// another build than `build_no` (the policy's), or none.
Status<> check_package_signature(const std::filesystem::path& archive, const EnginePackageFile& file,
                                 std::int64_t build_no, std::string_view key_setting);

// The file a trusted comment names (minisign's "file:<name>" field among its tab-separated
// fields), none when it names none.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);
// The build a trusted comment names ("build:<buildNo>", the number as decimal digits with a
// "-" before a negative one and no leading zero), none when it names none or no such number.
std::optional<std::int64_t> signed_build_no(std::string_view trusted_comment);

}  // namespace orvanta::engine_pkg
