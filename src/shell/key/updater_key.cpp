// The program's trusted update key, in a file of its own so that programs built from the same
// objects can differ in this key alone.
#include "shell/updater_key.hpp"

#ifndef ORVANTA_UPDATER_PUBKEY
#define ORVANTA_UPDATER_PUBKEY ""
#endif

namespace orvanta::shell::updater {
const char* const kTrustedPublicKey = ORVANTA_UPDATER_PUBKEY;
}
