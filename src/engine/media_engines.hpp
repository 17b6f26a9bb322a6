#pragma once
// The exit handling of the media engines' per-request children.

namespace orvanta::engine {

// Kills the children of sd-cli and crispasr requests still running (exit).
void end_media_children();

}  // namespace orvanta::engine
