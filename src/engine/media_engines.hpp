#pragma once
// The constructors of the media engines (sd-cli, crispasr, the speech and OCR sidecars) as the
// instance builder reaches them, and the exit handling of their per-request children.
#include <memory>

#include "engine/hooks.hpp"

namespace orvanta::engine {

// Fills the media engines' constructors of the record (sd-cli, crispasr, the speech and OCR
// sidecars), as the application's wiring hands them in.
void add_media_engines(Hooks& h);
// Kills the children of sd-cli and crispasr requests still running (exit).
void end_media_children();

}  // namespace orvanta::engine
