#pragma once
// Transfers to an address the platform chose (a task's media, a catalog's voice files). The
// platform names these addresses, so such a transfer connects only outward: to public
// addresses that are none of this machine's own, judged on each connection after name
// resolution and on every redirect hop, never through a proxy. The one exception is the API
// base's own address and port when the API base gives its host as an address (a platform, or a
// test's fake, that is itself on an inward address): a name exempts nothing, since the
// platform's DNS may point it anywhere. Every such transfer starts from chosen_url_request, and
// its caller caps the body it keeps.
#include <chrono>
#include <string>
#include <string_view>

#include "util/http.hpp"

namespace orvanta::auth {

// The text of a transfer refused for its address, before any connection was made.
inline constexpr std::string_view kInwardRefused = "媒体地址指向本机或内网，已拒绝";

// A request of `method` to `url` under the rule above, the whole exchange within `limit`.
util::HttpRequest chosen_url_request(std::string method, std::string url, std::chrono::milliseconds limit);

// The text of such a transfer that ended without a usable answer: kInwardRefused when its
// address was refused, the transfer's own text otherwise.
std::string chosen_url_failure(util::HttpError e);

}  // namespace orvanta::auth
