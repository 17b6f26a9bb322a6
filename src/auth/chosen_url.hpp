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
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::auth {

// The text of a transfer refused for its address, before any connection was made.
inline constexpr std::string_view kInwardRefused = "媒体地址指向本机或内网，已拒绝";

// A request of `method` to `url` under the rule above, the whole exchange within `limit`.
util::HttpRequest chosen_url_request(std::string method, std::string url, std::chrono::milliseconds limit);

// The text of such a transfer that ended without a usable answer: kInwardRefused when its
// address was refused, the transfer's own text otherwise.
std::string chosen_url_failure(util::HttpError e);

// The texts of an address refused for the desktop's browser.
inline constexpr std::string_view kOpenInwardRefused = "该地址指向本机或内网，已拒绝打开";
inline constexpr std::string_view kOpenUnknownRefused = "无法确认该地址的去向，已拒绝打开";

// Whether an address may be handed to the desktop's browser, which connects to it on the word of
// whoever named it. An http or https address is judged as a transfer's address is judged before
// its connection: its host is resolved and every address it resolves to must be outward
// (util::judge_connection, and not the router's own address after the hop-limit probe,
// util::first_hop), or be the API base's own address and port as above. A host that does not
// resolve, and an address whose host a browser may read otherwise than this client does (with
// user information, or a backslash before its query), are refused too. A "mailto:" or "tel:"
// address names no host to connect to and passes. The resolution and the routes are read on the
// blocking pool. Ok, or the text for the user.
util::Task<Status<std::string>> judge_address_to_open(std::string url);

}  // namespace orvanta::auth
