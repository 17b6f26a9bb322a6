#pragma once
// The page side of the bridge: the script injected into the page at document start, the form
// of a call as it arrives, the form of an answer, and the origin rules.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::shell {

// The name of the script message handler the bridge posts to, and the script world it lives in:
// a world of the bridge's own, apart from the page's, so that nothing the page's scripts post
// reaches the handler (or WebKit's conversion of the posted value) but through the bridge.
inline constexpr std::string_view kMessageHandler = "orvanta";
inline constexpr std::string_view kBridgeWorld = "orvanta-bridge";

// The DOM events that carry a call from the page's world to the bridge's world, and its answer
// back: each one string, the call's number, a space, then the message or the answer.
inline constexpr std::string_view kCallEvent = "orvanta-bridge-call";
inline constexpr std::string_view kAnswerEvent = "orvanta-bridge-answer";

// True for a URL of the page's own origin ("orvanta-ui://localhost" and below).
bool is_page_url(std::string_view url);

// The URLs of the deep-link scheme among a launch's arguments, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// A fresh random token (32 hex digits) that only the injected script knows.
std::string make_bridge_token();

// The script injected into the page's world: defines window.__ORVANTA__ with
//   invoke(cmd, args) -> Promise (resolves with the result, rejects with the error value)
//   listen(event, handler) -> unlisten function; handler receives {event, id, payload}
// It knows neither the token nor the message handler: a call goes to the bridge's world.
std::string bridge_script();

// The script injected into the bridge's world: the one holder of the token, and the one script
// that reaches the message handler. It posts each call it gets from the page's world as one
// string (refusing one over kMaxMessageChars with kMessageTooLarge itself) and hands the answer
// back.
std::string bridge_channel_script(std::string_view token);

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

// A call is posted as one string: the token, then the JSON text {"cmd": name, "args": JSON text
// of the argument object}. A string is handed over cheaply; its length is checked before it is
// copied out of the script engine, and the token before anything is parsed.
inline constexpr std::size_t kMaxMessageChars = 1 << 20;  // UTF-16 code units, as the page counts

// Refusal texts of the transport.
inline constexpr std::string_view kMalformedMessage = "malformed ipc message";
inline constexpr std::string_view kUnknownCaller = "ipc call refused: unknown caller";
inline constexpr std::string_view kMessageTooLarge = "调用被拒绝：消息过大";

struct BridgeCall {
  std::string cmd;
  std::string args;  // JSON text of the argument object
};
// Reads a posted message: fails with kUnknownCaller unless it starts with the token (compared
// before anything is parsed), with kMalformedMessage when the rest is not the JSON object above.
Result<BridgeCall> parse_bridge_message(std::string_view message, std::string_view token);

// The answer as the injected script reads it: "1" + JSON for a success, "0" + JSON for an error.
std::string encode_answer(const core::IpcAnswer& answer);

}  // namespace orvanta::shell
