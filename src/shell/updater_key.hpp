#pragma once
// The minisign public key self-updates are verified against (base64 of the key file's text),
// compiled into the program from a build setting; empty when the build has none, and then no
// update is ever installed. Defined by the executable, never read from the environment.
namespace orvanta::shell::updater {
extern const char* const kTrustedPublicKey;
// The program's package kind, "bin" or "deb" (the build setting ORVANTA_BUNDLE_TYPE).
extern const char* const kProgramBundleType;
}
