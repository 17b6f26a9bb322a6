#pragma once
// Where the platform lives: the compiled-in API base address (a build setting), which the
// environment variable ORVANTA_API_BASE overrides at run time (tests, staging).
#include <string>
#include <string_view>

namespace orvanta::auth {

// The API base address, e.g. "https://api.example.com/orv", without a trailing "/".
std::string api_base();
// api_base() followed by path (which starts with "/").
std::string api_url(std::string_view path);
// The node link address: "wss" for an https base ("ws" for http), the same host and port,
// path "/ws/node", no query.
std::string ws_url();

// The WebSocket address derived from a given API base (exposed for tests).
std::string ws_url_for(std::string_view base);

}  // namespace orvanta::auth
