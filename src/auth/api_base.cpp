/*
 * Builds the platform's HTTP and WebSocket addresses from one base string, which is worked out
 * again on every call, so nothing is cached here.
 */
#include "auth/api_base.hpp"

#include <cstdlib>

#ifndef ORVANTA_API_BASE_DEFAULT
#define ORVANTA_API_BASE_DEFAULT "https://api.orvanta.example/orv"
#endif

namespace orvanta::auth {

std::string api_base() {
  std::string base = ORVANTA_API_BASE_DEFAULT;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("ORVANTA_API_BASE"); env && *env) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string api_url(std::string_view path) {
  std::string url = api_base();
  url.append(path);
  return url;
}

std::string ws_url_for(std::string_view base) {
  std::string_view scheme = "wss";
  std::string_view rest = base;
  if (auto p = base.find("://"); p != std::string_view::npos) {
    std::string_view given = base.substr(0, p);
    if (given == "http" || given == "HTTP" || given == "ws") scheme = "ws";
    rest = base.substr(p + 3);
  }
  // The authority ends at the first "/", "?" or "#".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string out(scheme);
  out += "://";
  out += authority;
  out += "/ws/node";
  return out;
}

std::string ws_url() { return ws_url_for(api_base()); }

}  // namespace orvanta::auth
