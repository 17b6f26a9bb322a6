// The client's web process module: WebKit loads it into the web process before the page, from the
// folder the client names (see place_web_process_module), and calls the function below. It only
// sets the pace of the web process's allocator (allocator_pace.hpp); it links nothing of the
// client but that.
#include "shell/web_process/allocator_pace.hpp"

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(void* /*extension*/) {
  orvanta::shell::pace_own_allocator();
}
