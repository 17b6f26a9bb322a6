// The build's engine package key, in a file of its own so that a change of the setting
// compiles this file alone.
#include "engine_pkg/signature.hpp"

#ifndef ORVANTA_ENGINE_PUBKEY
#define ORVANTA_ENGINE_PUBKEY ""
#endif

namespace orvanta::engine_pkg {
const char* const kBuiltInEngineKey = ORVANTA_ENGINE_PUBKEY;
}
