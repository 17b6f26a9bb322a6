// The program's trusted update key and its package kind, in a file of its own so that programs
// built from the same objects can differ in these alone.
#include "shell/updater_key.hpp"

#ifndef ORVANTA_UPDATER_PUBKEY
#define ORVANTA_UPDATER_PUBKEY ""
#endif
#ifndef ORVANTA_BUNDLE_TYPE
#define ORVANTA_BUNDLE_TYPE "bin"
#endif

namespace orvanta::shell::updater {
const char* const kTrustedPublicKey = ORVANTA_UPDATER_PUBKEY;
const char* const kProgramBundleType = ORVANTA_BUNDLE_TYPE;
}
