#include "engine/media_engines.hpp"

#include "engine/run_once.hpp"

namespace orvanta::engine {

void end_media_children() { run_once::end_request_children(); }

}  // namespace orvanta::engine
