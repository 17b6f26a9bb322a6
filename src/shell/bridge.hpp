#pragma once
// The page side of the bridge: the script injected into the page at document start, the form
// of a call as it arrives, the form of an answer, and the origin rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::shell {

// The name of the script message handler the injected script posts to.
inline constexpr std::string_view kMessageHandler = "orvanta";

// True for a URL of the page's own origin ("orvanta-ui://localhost" and below).
bool is_page_url(std::string_view url);

// The URLs of the deep-link scheme among a launch's arguments, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// A fresh random token (32 hex digits) that only the injected script knows.
std::string make_bridge_token();

// The injected script: defines window.__ORVANTA__ with
//   invoke(cmd, args) -> Promise (resolves with the result, rejects with the error value)
//   listen(event, handler) -> unlisten function; handler receives {event, id, payload}
std::string bridge_script(std::string_view token);

// The script the shell runs to hand an event to the page's listeners; it is called as a
// function body with the arguments `name` and `payload` (payload as JSON text).
inline constexpr std::string_view kDispatchBody =
    "if (window.__ORVANTA__ && window.__ORVANTA__.__emit) window.__ORVANTA__.__emit(name, JSON.parse(payload));";

// An event as the shell hands it on: the value for native listeners, and the JSON text for the
// page, written from the payload as given (an ordered record keeps its keys in its own order).
struct EventPayload {
  json::json value;
  std::string text;
};
EventPayload event_payload(const json::ordered_json& payload);

struct BridgeCall {
  std::string cmd;
  std::string args;  // JSON text of the argument object
};
// Reads a posted message (as JSON text): {"token", "cmd", "args"}; fails with the refusal text
// when it is malformed or the token is not the expected one.
Result<BridgeCall> parse_bridge_message(std::string_view message_json, std::string_view token);

// The answer as the injected script reads it: "1" + JSON for a success, "0" + JSON for an error.
std::string encode_answer(const core::IpcAnswer& answer);

}  // namespace orvanta::shell
